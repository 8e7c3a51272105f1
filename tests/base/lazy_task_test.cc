/*
 * Checks that a LazyTask runs its work at most once, whether get() or runUnlessStarted() comes
 * first, and that get() then gives its callers the one stored result or the same failure. The work
 * counts its runs in an atomic, so a second run would show in the count. Threads are joined before
 * the locals they capture by reference go out of scope. A LockedCell serves as the gate that holds
 * one run open, and its own wait_filled_once() is tested last.
 */
#include "base/lazy_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cells.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(LazyTask, FirstCallerRunsItOnItsOwnThreadAndLaterCallersReadTheResult) {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  LazyTask<std::string> task([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
    return std::string("page");
  });
  EXPECT_EQ(task.get(), "page");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  task.runUnlessStarted();
  std::thread other([&] { EXPECT_EQ(task.get(), "page"); });
  other.join();
  EXPECT_EQ(&task.get(), &task.get());  // the one stored result, never a copy
  EXPECT_EQ(runs.load(), 1);
}

TEST(LazyTask, BackupRunsItWhenNobodyAsksAndWaitersThenGetThatResult) {
  std::atomic<int> runs{0};
  LazyTask<int> task([&] { return ++runs; });
  std::thread backup([&] { task.runUnlessStarted(); });
  backup.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(task.get(), 1);
  EXPECT_EQ(runs.load(), 1);
}

TEST(LazyTask, FailureIsRaisedAgainToEveryCaller) {
  std::atomic<int> runs{0};
  LazyTask<int> task([&]() -> int {
    ++runs;
    throw std::runtime_error("no page");
  });
  for (int i = 0; i < 3; ++i) {
    try {
      task.get();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no page");
    }
  }
  task.runUnlessStarted();  // a failed task counts as run: no second try
  EXPECT_EQ(runs.load(), 1);
}

TEST(LazyTask, CallersDuringTheRunWaitAndTheBackupDoesNot) {
  // The work blocks in take() until the put(7) below, so the run stays open for as long as the
  // test needs.
  LockedCell<int> release;
  std::atomic<int> runs{0};
  LazyTask<int> task([&] {
    ++runs;
    return release.take();
  });
  std::thread runner([&] { EXPECT_EQ(task.get(), 7); });
  while (runs.load() == 0) std::this_thread::sleep_for(1ms);
  std::vector<std::thread> waiters;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
      EXPECT_EQ(task.get(), 7);
      ++answered;
    });
  task.runUnlessStarted();  // returns at once while the task runs elsewhere
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answered.load(), 0);
  release.put(7);
  runner.join();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(runs.load(), 1);
}

TEST(LazyTask, WorkIsReleasedOnceItHasRun) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // After this move the closure holds the only owner, so the weak pointer expires when the task
  // drops its work, here while the task object still lives.
  LazyTask<int> task([held = std::move(held)] { return *held; });
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(task.get(), 1);
  EXPECT_TRUE(watch.expired());
}

TEST(LockedCellFilledOnce, WaitEndsOnceAValueWasPutEvenWhenTakenAgain) {
  LockedCell<std::string> cell;
  std::atomic<bool> woke{false};
  std::thread watcher([&] {
    cell.wait_filled_once();
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  cell.put("reply");
  EXPECT_EQ(cell.take(), "reply");  // may be gone before the watcher looks
  watcher.join();
  EXPECT_TRUE(woke.load());
  cell.wait_filled_once();  // and stays so
  // A cell constructed with a value counts as filled without any put.
  LockedCell<int> made_full(3);
  made_full.wait_filled_once();
}

}  // namespace
}  // namespace quorvel
