#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, at most a few seconds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(StartThread, EveryTaskRunsAtOnceEvenWhileOthersStall) {
  // Twenty tasks that each wait for the gate: none can finish before all have
  // started, so each must have a thread of its own at the same time.
  constexpr int kTasks = 20;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    startThread("stalling task", [&, open] {
      ++started;
      open.wait();
      ++finished;
    });
  }
  EXPECT_TRUE(eventually([&] { return started == kTasks; }));
  EXPECT_EQ(finished, 0);
  gate.set_value();
  EXPECT_TRUE(eventually([&] { return finished == kTasks; }));
}

TEST(StartThread, AnIdleWorkerTakesTheNextTask) {
  std::promise<void> first;
  startThread("first", [&] { first.set_value(); });
  first.get_future().wait();
  ASSERT_TRUE(eventually([] { return idleThreadCount() >= 1; }));
  const std::size_t idle_before = idleThreadCount();
  // While the next task runs, one idle worker fewer waits: it took the task,
  // and no new thread was started for it.
  std::promise<void> release;
  std::promise<void> running;
  startThread("next", [&] {
    running.set_value();
    release.get_future().wait();
  });
  running.get_future().wait();
  EXPECT_EQ(idleThreadCount(), idle_before - 1);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return idleThreadCount() == idle_before; }));
}

TEST(StartThread, AFailureEndsOnlyItsTaskAndIsPrinted) {
  ::testing::internal::CaptureStderr();
  std::atomic<bool> throwing{false};
  startThread("failing task", [&] {
    throwing = true;
    throw std::runtime_error("it broke");
  });
  ASSERT_TRUE(eventually([&] { return throwing.load(); }));
  // The worker that failed serves the next task again.
  std::this_thread::sleep_for(100ms);
  const std::size_t idle = idleThreadCount();
  EXPECT_GE(idle, 1u);
  std::promise<void> after;
  startThread("later task", [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("failing task: it broke\n"), std::string::npos) << printed;
}

TEST(StartThread, TheBodyIsDestroyedBeforeTheThreadWaitsAgain) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  std::promise<void> ran;
  startThread("holder", [token = std::move(token), &ran] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace quorvel
