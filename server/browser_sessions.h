// The local server's browser sessions: one entry per (session id, upstream
// key), created on first sight and kept for the life of the process. An idle
// session holds no thread or socket: its connection managers let them go
// after QUORVEL_SESSION_IDLE_SECONDS (60) without a request.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "client/records.h"
#include "persistence/character_db.h"

namespace quorvel {

// QUORVEL_SESSION_IDLE_SECONDS: how long a session may go without a request
// before its connection managers let their threads and sockets go (and a
// character's databases are closed). Fails with UserError when it is not a
// whole number of seconds from 1 to 86400.
std::chrono::seconds sessionIdleSetting();

using SessionKey = std::pair<std::optional<std::string>, std::string>;

// Safe for concurrent use: lookups are serialised, so a session's connection
// managers are made once.
class SessionMap {
 public:
  SessionMap(DbRunner log_runner, DbRunner state_runner)
      : log_runner_(std::move(log_runner)), state_runner_(std::move(state_runner)) {}
  SessionMap(const SessionMap&) = delete;
  SessionMap& operator=(const SessionMap&) = delete;

  // The entry for the cookie's session id and the upstream key; a new one
  // when none exists. A failure while creating it leaves the map unchanged.
  std::shared_ptr<ServerSessionType> lookup(const std::optional<std::string>& cookie, const std::string& upstream_key);

 private:
  std::mutex mutex_;
  std::map<SessionKey, std::shared_ptr<ServerSessionType>> sessions_;
  DbRunner log_runner_;
  DbRunner state_runner_;
};

}  // namespace quorvel
