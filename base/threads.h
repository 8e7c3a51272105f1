// Lightweight threads that nobody joins.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace quorvel {

// Runs `body` on a thread of its own at once: an idle worker thread when one
// is waiting, else a new detached thread. A body that stalls never delays
// another, since no two bodies ever share a thread at the same time. A
// failure that escapes `body` is reported on standard error as
// "<what>: <failure>" and ends that task alone; no exception ever ends the
// process. The body (and what it captured) is destroyed before its thread
// takes another task. Fails with std::system_error only when no thread can be
// started. Safe for concurrent use.
void startThread(std::string what, std::function<void()> body);

// How long a worker waits for a next task before its thread ends.
constexpr std::chrono::seconds kIdleThreadLifetime{10};

// Workers waiting for a task right now (for tests and figures).
std::size_t idleThreadCount();

}  // namespace quorvel
