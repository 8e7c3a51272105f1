// A task run at most once, by whichever thread needs it first.
//
// A caller of get() that finds the task not started runs it on its own
// thread instead of waiting for another thread to do it (one hand-off less
// on the way to the result); a backup thread calling runUnlessStarted()
// makes sure the task runs even when nobody asks for it. The result, or the
// failure the task raised, stays in place: get() may be called any number
// of times from any thread, each call giving the same answer.
//
// Safe for concurrent use. The reference get() returns stays valid as long as
// the task lives. The work function is released once it has run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel {

template <typename T>
class LazyTask {
 public:
  explicit LazyTask(std::function<T()> work) : work_(std::move(work)) {}
  LazyTask(const LazyTask&) = delete;
  LazyTask& operator=(const LazyTask&) = delete;

  // The task's result; runs the task first when nobody has started it,
  // otherwise waits for it to finish. Raises the task's failure.
  const T& get() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stage_ == Stage::waiting) {
      runLocked(lock);
    } else {
      done_.wait(lock, [&] { return stage_ == Stage::done; });
    }
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }

  // get(), but a wait for another thread's run ends after `limit`: then
  // null. A run of its own is not cut short (the work keeps its own limits).
  template <typename Rep, typename Period>
  const T* getWithin(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stage_ == Stage::waiting) {
      runLocked(lock);
    } else if (!done_.wait_for(lock, limit, [&] { return stage_ == Stage::done; })) {
      return nullptr;
    }
    if (failure_) std::rethrow_exception(failure_);
    return &*value_;
  }

  // Whether somebody has started the task (it may have finished).
  bool started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stage_ != Stage::waiting;
  }

  // Runs the task when nobody has started it; otherwise returns at once.
  void runUnlessStarted() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stage_ == Stage::waiting) runLocked(lock);
  }

 private:
  enum class Stage { waiting, running, done };

  // Runs the work without the lock; a failure becomes the stored outcome.
  void runLocked(std::unique_lock<std::mutex>& lock) {
    stage_ = Stage::running;
    std::function<T()> work = std::move(work_);
    lock.unlock();
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
    work = nullptr;  // what the work holds goes before anyone is woken
    lock.lock();
    value_ = std::move(value);
    failure_ = std::move(failure);
    stage_ = Stage::done;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  Stage stage_ = Stage::waiting;
  std::function<T()> work_;
  std::optional<T> value_;
  std::exception_ptr failure_;
};

}  // namespace quorvel
