#include "base/threads.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/exceptions.h"

namespace quorvel {

namespace {

struct Task {
  std::string what;
  std::function<void()> body;
};

void runTask(Task task) {
  try {
    task.body();
  } catch (...) {
    // A thread's failure goes to standard error, apart from the standard-output lines of printLine.
    std::cerr << task.what << ": " << displayCurrentException() << std::endl;
  }
  // `task` dies here, before its thread waits for another one.
}

// Idle workers and the tasks handed to them. Invariant (under mutex_):
// unclaimed_ == workers inside the waiting section - tasks_.size(), so a task
// is queued only when a waiting worker is left to take it.
class WorkerPool {
 public:
  void start(Task task) {
    bool handed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (unclaimed_ > 0) {
        --unclaimed_;
        tasks_.push_back(std::move(task));
        handed = true;
      }
    }
    // Woken after the lock is let go, so that the worker does not wake only
    // to wait for it.
    if (handed) {
      ready_.notify_one();
      return;
    }
    std::thread([this, first = std::move(task)]() mutable { workerLoop(std::move(first)); }).detach();
  }

  std::size_t idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unclaimed_;
  }

 private:
  void workerLoop(Task first) {
    runTask(std::move(first));
    for (;;) {
      Task next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++unclaimed_;
        if (!ready_.wait_for(lock, kIdleThreadLifetime, [&] { return !tasks_.empty(); })) {
          --unclaimed_;
          return;
        }
        next = std::move(tasks_.front());
        tasks_.pop_front();
      }
      runTask(std::move(next));
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::size_t unclaimed_ = 0;
};

// Never destroyed: detached workers may still wait on it while the process
// ends.
WorkerPool& pool() {
  static WorkerPool* const instance = new WorkerPool();
  return *instance;
}

}  // namespace

void startThread(std::string what, std::function<void()> body) {
  pool().start(Task{std::move(what), std::move(body)});
}

std::size_t idleThreadCount() { return pool().idle(); }

}  // namespace quorvel
