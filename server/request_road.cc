#include "server/request_road.h"

namespace quorvel {

void RequestRoad::runClaimed(QueueItem& item) {
  struct Idle {
    RequestRoad& road;
    ~Idle() {
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(road.mutex_);
        road.busy_ = false;
        wake = !road.queue_.empty();
      }
      if (wake) road.ready_.notify_one();
    }
  } idle{*this};
  // Its browser gave up on it before it started: it never runs.
  if (item.claim(QueueItem::started)) run_(item);
}

void RequestRoad::submit(QueueItem item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ || !queue_.empty()) {
      queue_.push_back(std::move(item));
      ready_.notify_one();
      return;
    }
    busy_ = true;
  }
  // Nothing ahead of it: run here, saving the hand-off to the worker and the
  // one back.
  runClaimed(item);
}

void RequestRoad::work() {
  for (;;) {
    QueueItem item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return !busy_ && !queue_.empty(); });
      item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    runClaimed(item);
  }
}

}  // namespace quorvel
