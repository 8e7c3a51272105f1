/*
 * Tests Channel as a queue between threads: no wake-up may be lost, values keep their order, and a
 * timed read gives up with nullopt. Short sleeps let readers start waiting before a write comes.
 */
#include "base/cells.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, EveryWaitingReaderIsWokenForAValueOfItsOwn) {
  // More readers than one wake-up would serve: each write must reach a
  // reader even when others are still waking.
  constexpr int kReaders = 8;
  constexpr int kRounds = 200;
  Channel<int> chan;
  std::atomic<int> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (;;) {
        const int v = chan.read();
        // A negative value tells one reader to stop; since that reader takes no more, one such
        // value per reader ends them all.
        if (v < 0) return;
        sum += v;
        ++taken;
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int r = 0; r < kReaders; ++r) chan.write(1);
    // Readers that are all busy or all waiting: both must drain the queue.
    if (round % 3 == 0) std::this_thread::sleep_for(200us);
  }
  // Waits at most 100 times 20 ms, about 2 seconds, for the 8 * 200 = 1600 values, before the stop
  // values are written.
  for (int i = 0; i < 100 && taken < kReaders * kRounds; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(taken, kReaders * kRounds);
  for (int r = 0; r < kReaders; ++r) chan.write(-1);
  for (auto& t : readers) t.join();
  EXPECT_EQ(sum, kReaders * kRounds);
  EXPECT_EQ(chan.size(), 0u);
}

TEST(Channel, ReadAllTakesEverythingInOrderAndWaitsWhenEmpty) {
  Channel<int> chan;
  for (int i = 0; i < 5; ++i) chan.write(i);
  EXPECT_EQ(chan.read_all(), (std::deque<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(chan.size(), 0u);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    chan.write(7);
  });
  EXPECT_EQ(chan.read_all(), (std::deque<int>{7}));
  later.join();
  EXPECT_EQ(chan.read_for(1ms), std::nullopt);
  chan.write(8);
  EXPECT_EQ(chan.read_for(1ms), 8);
}

TEST(Channel, ATimedReaderAndAPlainReaderBothGetTheirValues) {
  Channel<int> chan;
  std::optional<int> timed;
  int plain = 0;
  std::thread a([&] { timed = chan.read_for(5s); });
  std::thread b([&] { plain = chan.read(); });
  std::this_thread::sleep_for(20ms);
  chan.write(1);
  chan.write(2);
  a.join();
  b.join();
  ASSERT_TRUE(timed.has_value());
  // Which reader gets which value is not fixed, so the sum is checked: 1 + 2 = 3.
  EXPECT_EQ(*timed + plain, 3);
}

}  // namespace
}  // namespace quorvel
