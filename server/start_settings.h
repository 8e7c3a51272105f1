// The range-checked whole-number settings the server reads once at start, so
// that a bad value ends start-up with a message naming the setting instead of
// failing requests later.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

// The value of setting `name`: `fallback` when unset or empty. A value that
// is not a whole number from `min` to `max` raises UserError "NAME must be a
// whole number of UNIT from MIN to MAX, not TEXT".
std::int64_t wholeNumberSetting(const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max,
                                const char* unit);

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
