// Lightweight threads that nobody joins.
#pragma once

#include <functional>
#include <string>

namespace quorvel {

// Starts `body` on a detached thread. A failure that escapes it is reported
// on standard error as "<what>: <failure>" and ends that thread alone; no
// exception ever ends the process.
void startThread(std::string what, std::function<void()> body);

}  // namespace quorvel
