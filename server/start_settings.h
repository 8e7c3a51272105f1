// The range-checked whole-number settings the server reads once at start, so
// that a bad value ends start-up with a message naming the setting instead of
// failing requests later.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvel {

// Each reads its setting through rangedSetting (base/settings): unset or
// empty gives the default, a value outside the range raises.
// QUORVEL_BROWSER_WRITE_SECONDS (60, 1..3600): how long an answer to a
// browser may go without progress before the connection is closed.
std::chrono::seconds browserWriteLimitSetting();
// QUORVEL_SESSION_IDLE_SECONDS (60, 1..86400): how long a browser session may
// go without a request before its connection managers let their threads and
// sockets go, and before it may be dropped.
std::chrono::seconds sessionIdleSetting();
// QUORVEL_MAX_SESSIONS (1000, 1..1000000): how many browser sessions are
// kept before the one idle the longest is dropped.
std::size_t maxSessionsSetting();

}  // namespace quorvel
