// The page road's request line: browser requests run one at a time, in the
// order they came. A request that finds the road idle and nothing queued
// runs on its own browser thread; otherwise it queues, and the road's one
// worker thread runs it when its turn comes. Either way no request
// overtakes another and no two run at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "server/server_context.h"

namespace quorvel {

class RequestRoad {
 public:
  // `run` runs one claimed item and puts its outcome; it should not throw.
  explicit RequestRoad(std::function<void(QueueItem&)> run) : run_(std::move(run)) {}
  RequestRoad(const RequestRoad&) = delete;
  RequestRoad& operator=(const RequestRoad&) = delete;

  // Runs `item` on the calling thread when the road is idle, else queues it
  // for the worker. Returns once it has run or is queued.
  void submit(QueueItem item);
  // The worker's loop: never returns.
  void work();

 private:
  // Claims and runs one item; the road is marked idle again afterwards,
  // even when the run throws.
  void runClaimed(QueueItem& item);

  std::function<void(QueueItem&)> run_;
  std::mutex mutex_;
  std::condition_variable ready_;  // the worker waits: something queued and the road idle
  std::deque<QueueItem> queue_;
  bool busy_ = false;
};

}  // namespace quorvel
