// Small concurrency primitives shared by the whole process.
//
//   SharedCell<T>  a value read and replaced whole, atomically; no lock is held
//                  between a read and a later write, so the last write wins.
//   LockedCell<T>  holds at most one value: take() blocks while empty, put()
//                  blocks while full.
//   Channel<T>     an unbounded FIFO queue for any number of writers and
//                  readers.
//
// All three are safe for concurrent use. Records hold them through
// shared_ptr so that every copy of a record shares the same cell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

// A value read and replaced whole under a lock; the last write wins.
template <typename T>
class SharedCell {
 public:
  SharedCell() = default;
  explicit SharedCell(T value) : value_(std::move(value)) {}
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  // `f`'s result from the value, under the lock: for a reader that needs a
  // part of a large value. `f` must not use the cell.
  template <typename F>
  auto read(F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(static_cast<const T&>(value_));
  }
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  // Atomic read-modify-write; only for cells whose Part asks for one (the
  // interval depth).
  template <typename F>
  T update(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = f(value_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A slot of at most one value: take() waits while it is empty, put() while full.
template <typename T>
class LockedCell {
 public:
  LockedCell() = default;
  explicit LockedCell(T value) : value_(std::move(value)), ever_filled_(true) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  void put(T value) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [&] { return !value_.has_value(); });
    value_ = std::move(value);
    ever_filled_ = true;
    not_empty_.notify_all();
  }
  T take() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return value_.has_value(); });
    return take_locked();
  }
  // take() with a time limit; absent when nothing arrived in time.
  template <typename Rep, typename Period>
  std::optional<T> take_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!not_empty_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
    return take_locked();
  }
  // Waits for a value and hands back a copy, leaving the cell full.
  T read() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  // Waits until a value has been put since the cell was made, even when it
  // has been taken again; takes nothing and copies nothing.
  void wait_filled_once() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return ever_filled_; });
  }
  // wait_filled_once() with a time limit; false when it ran out.
  template <typename Rep, typename Period>
  bool wait_filled_once_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return not_empty_.wait_for(lock, limit, [&] { return ever_filled_; });
  }
  bool try_put(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_.has_value()) return false;
    value_ = std::move(value);
    ever_filled_ = true;
    not_empty_.notify_all();
    return true;
  }
  std::optional<T> try_take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_.has_value()) return std::nullopt;
    return take_locked();
  }

 private:
  T take_locked() {
    T out = std::move(*value_);
    value_.reset();
    not_full_.notify_all();
    return out;
  }
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::optional<T> value_;
  bool ever_filled_ = false;
};

// An unbounded FIFO queue; read() waits while it is empty.
// A writer wakes a reader only when more readers wait than values are queued
// ahead of its own, so a burst of writes to a busy reader costs no wake-up
// each; a reader that takes everything at once (read_all) sees a whole burst
// at one wake.
template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void write(T value) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = waiting_ > queue_.size();
      queue_.push_back(std::move(value));
    }
    if (wake) ready_.notify_one();
  }
  T read() {
    std::unique_lock<std::mutex> lock(mutex_);
    waitLocked(lock);
    return popLocked();
  }
  // Waits for at least one value and takes every value queued, in order.
  std::deque<T> read_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    waitLocked(lock);
    std::deque<T> out;
    out.swap(queue_);
    return out;
  }
  template <typename Rep, typename Period>
  std::optional<T> read_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    const bool got = ready_.wait_for(lock, limit, [&] { return !queue_.empty(); });
    --waiting_;
    if (!got) return std::nullopt;
    return popLocked();
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  void waitLocked(std::unique_lock<std::mutex>& lock) {
    if (!queue_.empty()) return;
    ++waiting_;
    ready_.wait(lock, [&] { return !queue_.empty(); });
    --waiting_;
  }
  T popLocked() {
    T out = std::move(queue_.front());
    queue_.pop_front();
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  std::size_t waiting_ = 0;  // readers inside a wait
};

template <typename T>
using SharedCellPtr = std::shared_ptr<SharedCell<T>>;
template <typename T>
using LockedCellPtr = std::shared_ptr<LockedCell<T>>;
template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace quorvel
