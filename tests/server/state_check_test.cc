#include "server/state_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/exceptions.h"
#include <thread>

namespace quorvel {
namespace {

// A context whose only game server is a counting status answer.
struct StatusFixture {
  std::atomic<int> status_requests{0};
  RefType ref;

  StatusFixture() {
    ref.global_stuff = std::make_shared<GlobalRefStuff>();
    auto session = std::make_shared<SessionDataType>();
    session->status_slot_cell = std::make_shared<SharedCell<StatusSlotPtr>>(std::make_shared<StatusSlot>(StatusValue{}));
    session->last_api_status = std::make_shared<SharedCell<std::optional<std::string>>>();
    ref.other_stuff.session_data = session;
    auto ops = std::make_shared<ProcessingRefStuff>();
    ops->status_getter = pageStatusGetter;
    ops->http_request = [this](const RefType&, const Uri& uri, const std::optional<Params>&, bool) {
      int n = ++status_requests;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      FetchedPage page{"{\"status\":{\"n\":" + std::to_string(n) + "}}", uri, {}};
      FetchWaiter fetch = [page] { return page; };
      StatusSlotWaiter slot = [] { return StatusSlotPtr(); };
      return std::pair<FetchWaiter, StatusSlotWaiter>{fetch, slot};
    };
    ref.processing_stuff = ops;
  }
  void newPage() { ref.session_data().status_slot_cell->set(std::make_shared<StatusSlot>(StatusValue{})); }
};

TEST(StatusGetter, ConcurrentReadersOfOnePageFetchOnce) {
  StatusFixture f;
  auto first = pageStatusGetter(f.ref, "first");
  auto second = pageStatusGetter(f.ref, "second");
  std::pair<std::string, std::string> a, b;
  std::thread t([&] { a = first(); });
  b = second();
  t.join();
  EXPECT_EQ(f.status_requests.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.first, "{\"status\":{\"n\":1}}");
  EXPECT_TRUE(a.second == "first" || a.second == "second");
  EXPECT_EQ(f.ref.session_data().last_api_status->get(), a.first);
}

TEST(StatusGetter, ReaderKeepsTheSlotItTookBeforeANewPage) {
  StatusFixture f;
  EXPECT_EQ(pageStatusGetter(f.ref, "a")().first, "{\"status\":{\"n\":1}}");
  auto old_page = pageStatusGetter(f.ref, "old");
  f.newPage();
  EXPECT_EQ(pageStatusGetter(f.ref, "new")().first, "{\"status\":{\"n\":2}}");
  EXPECT_EQ(old_page().first, "{\"status\":{\"n\":1}}");
  EXPECT_EQ(old_page().second, "a");
}

TEST(StatusGetter, AFailedFetchStandsForEveryLaterReaderOfItsPage) {
  StatusFixture f;
  auto ops = std::make_shared<ProcessingRefStuff>(*f.ref.processing_stuff);
  auto tries = std::make_shared<std::atomic<int>>(0);
  ops->http_request = [tries](const RefType&, const Uri&, const std::optional<Params>&, bool)
      -> std::pair<FetchWaiter, StatusSlotWaiter> {
    ++*tries;
    throw std::runtime_error("unreachable");
  };
  f.ref.processing_stuff = ops;
  EXPECT_THROW(pageStatusGetter(f.ref, "x")(), std::runtime_error);
  // The slot is back and empty, and the next reader fails at once with the
  // first failure instead of asking the server again. Checked through a
  // named value: g++ 12 with -fsanitize=thread warns (-Wmaybe-uninitialized,
  // a false positive) on the destructor of an optional temporary here.
  try {
    pageStatusGetter(f.ref, "y")();
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("unreachable"), std::string::npos) << e.what();
  }
  EXPECT_EQ(tries->load(), 1);
  const std::optional<StatusValue> taken = f.ref.session_data().status_slot_cell->get()->try_take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, StatusValue{});
  // A new page's slot is fetched afresh.
  f.newPage();
  EXPECT_THROW(pageStatusGetter(f.ref, "z")(), std::runtime_error);
  EXPECT_EQ(tries->load(), 2);
}

TEST(StatusGetter, AnUnfilledSlotFailsOnceItsDueTimeHasPassed) {
  // A page whose status nothing fills: the state check gives up at the
  // slot's due time and a margin, reports the state unreadable and goes on.
  StatusFixture f;
  auto slot = std::make_shared<StatusSlot>();
  slot->setDueBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  f.ref.session_data().status_slot_cell->set(slot);
  const auto t0 = std::chrono::steady_clock::now();
  RefType checked = stateCheck(f.ref);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(checked.state_valid);
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_LT(took, std::chrono::milliseconds(1800));
  EXPECT_EQ(f.status_requests.load(), 0);
  // The wait that ran out stands for the page's later readers.
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stateCheck(f.ref).state_valid);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace quorvel
