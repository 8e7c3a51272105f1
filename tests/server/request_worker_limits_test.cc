// The real quorvel binary: one request or one stalled game server never
// holds the request worker, and every limit of the page road holds.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>
#include <string>

#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/test_files.h"

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the proxy reads and copies a big form several times
// slower: the margins around a limit grow with it (the limit itself does not).
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif

const std::string kCookie = "Cookie: PHPSESSID=abc123\r\n";
const std::string kOtherCookie = "Cookie: PHPSESSID=def456\r\n";

class RequestWorkerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.copyShippedScripts();
    dir_.markDataFilesFresh();
    game_.addCharacter("def456", "Other", 1, 1, 10, "fedcba9876543210fedcba9876543210");
  }

  ProxyProcess& start(std::map<std::string, std::string> extra = {}) {
    proxy_ = std::make_unique<ProxyProcess>(dir_, offlineEnv(game_.baseUrl(), extra));
    EXPECT_TRUE(proxy_->waitUntilServing()) << proxy_->output() << proxy_->errors();
    return *proxy_;
  }

  WorkDir dir_;
  FakeGameServer game_;
  std::unique_ptr<ProxyProcess> proxy_;
};

// A target that cannot be resolved fails its own request only; the pages
// after it, of its session and of another, are served at once. Such a
// target from the browser is now refused at the door (it names no page of
// the game); the page request's own handling of it is held by
// PageRequestTest.AStatusRetrievalThatCannotStartLeavesTheSlotFullAndEmpty.
TEST_F(RequestWorkerLimits, UnresolvableTargetDoesNotHoldLaterPages) {
  ProxyProcess& p = start();
  for (const std::string& cookie : {std::string(), kCookie}) {
    SCOPED_TRACE(cookie);
    HttpAnswer bad = rawExchange(p.port(), "GET http:/.//x:abc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n",
                                 std::chrono::seconds(10));
    EXPECT_EQ(bad.code, 400) << bad.raw;
    const auto t0 = Clock::now();
    for (const std::string& c : {cookie, kCookie, kOtherCookie}) {
      HttpAnswer a = rawExchange(p.port(), "GET /main.php HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c + "\r\n",
                                 std::chrono::seconds(10));
      EXPECT_EQ(a.code, 200) << c << a.raw;
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  }
  EXPECT_EQ(game_.requestsMatching("x:abc").size(), 0u);
}

// A status API that never answers costs each page at most one reply limit:
// a page's failed status is used at once by every later reader. Once the
// API answers again, pages are quick again.
TEST_F(RequestWorkerLimits, HungStatusCostsEachPageOneLimitAtMost) {
  constexpr auto kLimit = std::chrono::seconds(1);
  constexpr auto kMargin = std::chrono::milliseconds(600);
  game_.setDelay("/api.php", std::chrono::seconds(60));
  ProxyProcess& p = start({{"QUORVEL_GAME_REPLY_SECONDS", "1"}});
  auto timedPage = [&](const std::string& path) {
    const auto t0 = Clock::now();
    HttpAnswer a = httpGet(p.port(), path, kCookie);
    EXPECT_EQ(a.code, 200) << path << a.raw;
    return Clock::now() - t0;
  };
  // The first page also waits for the session's first status.
  EXPECT_LT(timedPage("/main.php"), 2 * kLimit + kMargin);
  for (const char* path : {"/a.php", "/b.php"}) {
    EXPECT_LT(timedPage(path), kLimit + kMargin) << path;
  }
  // The first page after the recovery still meets the last status request
  // that was not answered; the next ones wait for nothing.
  game_.setDelay("/api.php", std::chrono::milliseconds(0));
  EXPECT_LT(timedPage("/d.php"), kLimit + kMargin);
  EXPECT_LT(timedPage("/e.php"), kMargin);
  EXPECT_LT(timedPage("/f.php"), kMargin);
}

// A browser whose request waits behind a busy worker past its limit gets a
// 503 and its request is taken off the queue unrun; the request that kept
// the worker busy had started, so it is waited for and served.
TEST_F(RequestWorkerLimits, RequestNotStartedInTimeIsWithdrawnWithA503) {
  dir_.write("scripts/intercept.lua",
             "return function(input)\n"
             "  if input.requestpath == '/long.php' then\n"
             "    for i = 1, 7 do submit_page('GET', '/slow.php') end\n"
             "  end\n"
             "  return submit_page('GET', input.requestpath)\n"
             "end\n");
  game_.setDelay("/slow.php", std::chrono::milliseconds(850));
  ProxyProcess& p = start({{"QUORVEL_GAME_REPLY_SECONDS", "1"}});
  auto long_page = std::async(std::launch::async, [&] { return httpGet(p.port(), "/long.php", kCookie); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = Clock::now();
  HttpAnswer waiting = httpGet(p.port(), "/waiting.php", kOtherCookie);
  const auto waited = Clock::now() - t0;
  EXPECT_EQ(waiting.code, 503) << waiting.raw;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::milliseconds(5800));
  HttpAnswer served = long_page.get();
  EXPECT_EQ(served.code, 200) << served.raw;
  EXPECT_NE(served.body.find("page /long.php"), std::string::npos) << served.raw;
  EXPECT_TRUE(game_.requestsMatching("/waiting.php").empty());
  // The session whose request was withdrawn is served next time.
  EXPECT_EQ(httpGet(p.port(), "/waiting.php", kOtherCookie).code, 200);
}

// A game server that takes a big form at a trickle, or not at all: the page
// fails at the write limit (one deadline from the write's start) and a page
// of another session is served right after it.
TEST_F(RequestWorkerLimits, StalledWriteEndsAtItsLimitAndOtherSessionsGoOn) {
  ProxyProcess& p = start({{"QUORVEL_GAME_REPLY_SECONDS", "1"}});
  const std::string body = "data=" + std::string(15 << 20, 'd');
  struct Case {
    const char* name;
    std::size_t chunk;
  } cases[] = {{"trickle", 128}, {"never reads", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/stall-") + (c.chunk ? "t" : "n") + ".php";
    game_.server().setReadPace(path, c.chunk, std::chrono::milliseconds(5));
    // Without a cookie, so that no script copies the form first.
    auto stalled = std::async(std::launch::async, [&] { return httpPost(p.port(), path, body); });
    // The write starts when the game server sees the request's first bytes.
    const auto give_up = Clock::now() + kSlowdown * std::chrono::seconds(10);
    while (game_.server().receivedAll().find(path) == std::string::npos) {
      ASSERT_LT(Clock::now(), give_up);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto writing = Clock::now();
    HttpAnswer other = httpGet(p.port(), "/other.php", kOtherCookie);
    const auto other_done = Clock::now();
    HttpAnswer failed = stalled.get();
    const auto failed_at = Clock::now();
    EXPECT_NE(failed.body.find("did not end within 1000 ms"), std::string::npos) << failed.raw.substr(0, 600);
    // The limit and a margin for handling a 15 MB form under a sanitizer.
    EXPECT_LT(failed_at - writing, std::chrono::milliseconds(1000 + kSlowdown * 1500));
    EXPECT_EQ(other.code, 200) << other.raw;
    EXPECT_LT(other_done - writing, std::chrono::milliseconds(1000 + kSlowdown * 1500));
  }
}

// The turns of the status text (0 when absent).
int turnsOf(const std::string& status) {
  const std::string key = "\"turnsplayed\":";
  const std::size_t at = status.find(key);
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + key.size());
}

// A script's two pages asked for back to back: each page's row has the
// status before and after that page, never the other's, with a slow status
// that changes with every page.
TEST_F(RequestWorkerLimits, BackToBackAsyncPagesEachLogTheirOwnStatus) {
  dir_.write("scripts/intercept.lua",
             "return function(input)\n"
             "  if input.requestpath == '/pair.php' then\n"
             "    local first = async_submit_page('GET', '/adv1.php')\n"
             "    local second = async_submit_page('GET', '/adv2.php')\n"
             "    first() second()\n"
             "  end\n"
             "  return submit_page('GET', input.requestpath)\n"
             "end\n");
  game_.spendTurnsOn("/adv");
  game_.setDelay("/api.php", std::chrono::milliseconds(10));
  ProxyProcess& p = start();
  constexpr int kRuns = 50;
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ(httpGet(p.port(), "/pair.php", kCookie).code, 200);
  const std::string db = dir_.path() + "/data/logs/raw/Tester-5.ascension-log.sqlite3";
  auto rows = [&] {
    return runCommand("sqlite3 -separator '|' '" + db +
                      "' \"SELECT requestedurl, statusbefore, statusafter FROM pageloads WHERE requestedurl LIKE "
                      "'/adv%' ORDER BY idx;\" 2>&1");
  };
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = rows();
    if (std::count(text.begin(), text.end(), '\n') >= 2 * kRuns) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::istringstream lines(text);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    const std::size_t a = line.find('|');
    const std::size_t b = line.find("}|{", a);
    ASSERT_NE(b, std::string::npos) << line;
    const int before = turnsOf(line.substr(a + 1, b + 1 - (a + 1)));
    const int after = turnsOf(line.substr(b + 2));
    EXPECT_EQ(after, before + 1) << line.substr(0, a) << " row " << checked;
    ++checked;
  }
  EXPECT_EQ(checked, 2 * kRuns);
}

// A front end that closes after every reply without saying so: the status
// request behind each page goes once more on a new connection, so every page
// gets its row with its status.
TEST_F(RequestWorkerLimits, FrontEndClosingAfterEachReplyKeepsEveryRow) {
  game_.setCloseAfterEachReply(true);
  ProxyProcess& p = start();
  const std::vector<std::string> pages{"/a.php", "/b.php", "/c.php", "/d.php"};
  for (const std::string& page : pages) {
    HttpAnswer a = httpGet(p.port(), page, kCookie);
    EXPECT_EQ(a.code, 200) << a.raw;
    EXPECT_NE(a.body.find("page " + page), std::string::npos) << a.raw;
  }
  const std::string db = dir_.path() + "/data/logs/raw/Tester-5.ascension-log.sqlite3";
  std::string rows;
  for (int i = 0; i < 60; ++i) {
    rows = runCommand("sqlite3 '" + db +
                      "' \"SELECT requestedurl FROM pageloads WHERE statusafter LIKE '%turnsplayed%' ORDER BY idx;\" 2>&1");
    if (rows == "/a.php\n/b.php\n/c.php\n/d.php\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rows, "/a.php\n/b.php\n/c.php\n/d.php\n") << p.output();
}

}  // namespace
}  // namespace quorvel::testing
