// The local server's browser sessions: one entry per (session id, upstream
// key), created on first sight. An idle session holds no thread or socket:
// its connection managers let them go after the idle time without a request.
// Past a cap the session idle the longest is dropped, with its Lua states,
// caches and connection managers (requests in flight keep what they hold
// until they are answered); its next request makes a fresh session, which
// loads its state from the database like any new one. A session with a
// request within the idle time is never dropped: while every session is that
// recent, the cap is exceeded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/records.h"
#include "persistence/character_db.h"

namespace quorvel {

using SessionKey = std::pair<std::optional<std::string>, std::string>;

struct SessionMapOptions {
  // QUORVEL_SESSION_IDLE_SECONDS: the connection managers' release time, and
  // how recent a request keeps a session from being dropped.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // QUORVEL_MAX_SESSIONS.
  std::size_t max_sessions = 1000;
  // The clock of the idle rule; empty means the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Safe for concurrent use: lookups are serialised, so a session's connection
// managers are made once.
class SessionMap {
 public:
  SessionMap(DbRunner log_runner, DbRunner state_runner, SessionMapOptions options = {})
      : log_runner_(std::move(log_runner)), state_runner_(std::move(state_runner)), options_(std::move(options)) {}
  SessionMap(const SessionMap&) = delete;
  SessionMap& operator=(const SessionMap&) = delete;

  // The entry for the cookie's session id and the upstream key; a new one
  // when none exists. Counts as a request of that session. A failure while
  // creating it leaves the map unchanged.
  std::shared_ptr<ServerSessionType> lookup(const std::optional<std::string>& cookie, const std::string& upstream_key);

  std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::shared_ptr<ServerSessionType> session;
    Clock::time_point last_request;
  };
  Clock::time_point now() const;
  // Takes out of the map the sessions idle the longest until one more fits
  // under the cap, sparing the recent ones. Mutex held.
  std::vector<std::shared_ptr<ServerSessionType>> takeIdleBeyondCap(Clock::time_point now);

  mutable std::mutex mutex_;
  std::map<SessionKey, Kept> sessions_;
  DbRunner log_runner_;
  DbRunner state_runner_;
  SessionMapOptions options_;
};

}  // namespace quorvel
