// The session map under many session ids: bounded by its cap once sessions
// go idle, never dropping one with a recent request.
#include "server/browser_sessions.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono;

class BrowserSessions : public ::testing::Test {
 protected:
  SessionMap& make(std::size_t cap) {
    SessionMapOptions options;
    // Short in real time, so the managers' threads go soon; the map's own
    // idle rule runs on the test's clock.
    options.idle = milliseconds(200);
    options.max_sessions = cap;
    options.clock = [this] { return now_; };
    map_ =
        std::make_unique<SessionMap>([](const std::string&, DbAction) {}, [](const std::string&, DbAction) {}, options);
    return *map_;
  }
  std::shared_ptr<ServerSessionType> lookup(const std::string& id) {
    return map_->lookup("PHPSESSID=" + id, "http://127.0.0.1:1/");
  }

  steady_clock::time_point now_ = steady_clock::now();
  std::unique_ptr<SessionMap> map_;
};

TEST_F(BrowserSessions, ManyIdsAreBoundedOnceIdleAndARecentSessionKeepsItsState) {
  SessionMap& map = make(100);
  auto kept = lookup("kept");
  const auto kept_data = kept->session_data;
  std::vector<std::weak_ptr<SessionDataType>> data;
  std::vector<std::weak_ptr<ConnectionManager>> managers;
  // A request still in flight holds its session's objects.
  std::shared_ptr<ServerSessionType> in_flight;
  for (int i = 0; i < 2000; ++i) {
    now_ += microseconds(1);
    auto s = lookup("id" + std::to_string(i));
    if (i == 0) in_flight = s;
    data.push_back(s->session_data);
    managers.push_back(s->page_connchan);
    managers.push_back(s->chat_connchan);
  }
  // Every session is recent: the cap is exceeded rather than one dropped.
  EXPECT_EQ(map.size(), 2001u);

  now_ += milliseconds(250);
  EXPECT_EQ(lookup("kept"), kept);  // a request within the idle time
  lookup("newcomer");
  EXPECT_EQ(map.size(), 100u);

  auto again = lookup("kept");
  EXPECT_EQ(again, kept);
  EXPECT_EQ(again->session_data, kept_data);
  EXPECT_EQ(again->session_data->lua_script_cache, kept_data->lua_script_cache);

  // The oldest went: their Lua states, caches and managers are gone, but
  // for the one a request still holds. Left: "kept", "newcomer" and the 98
  // newest.
  auto alive = [&] {
    int n = 0;
    for (const auto& d : data) n += d.expired() ? 0 : 1;
    for (const auto& m : managers) n += m.expired() ? 0 : 1;
    return n;
  };
  EXPECT_EQ(alive(), 3 * 99);
  EXPECT_FALSE(data[0].expired());
  EXPECT_TRUE(data[1].expired());
  EXPECT_FALSE(data[1999].expired());
  in_flight.reset();
  EXPECT_TRUE(data[0].expired());
  EXPECT_EQ(alive(), 3 * 98);

  // A dropped id comes back as a fresh session, whose state is loaded anew.
  auto back = lookup("id1");
  EXPECT_NE(back->session_data, nullptr);
  EXPECT_EQ(back->session_data->state_ref->get(), nullptr);
  EXPECT_EQ(map.size(), 100u);
}

TEST_F(BrowserSessions, TheSessionIdleTheLongestGoesFirst) {
  SessionMap& map = make(2);
  auto older = lookup("older");
  std::weak_ptr<SessionDataType> older_data = older->session_data;
  now_ += milliseconds(100);
  auto newer = lookup("newer");
  std::weak_ptr<SessionDataType> newer_data = newer->session_data;
  older.reset();
  newer.reset();
  now_ += milliseconds(300);  // both idle now
  lookup("third");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(older_data.expired());
  EXPECT_FALSE(newer_data.expired());
  EXPECT_EQ(lookup("newer")->session_data, newer_data.lock());
}

}  // namespace
}  // namespace quorvel
