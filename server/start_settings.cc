/*
 * Gives the server its start-up limits as typed values: rangedSetting gets each name with its
 * bounds, and value_or supplies the default when it yields nothing.
 */
#include "server/start_settings.h"

#include "base/settings.h"

namespace quorvel {

std::chrono::seconds browserWriteLimitSetting() {
  return std::chrono::seconds(rangedSetting("QUORVEL_BROWSER_WRITE_SECONDS", 1, 3600).value_or(60));
}

std::chrono::seconds sessionIdleSetting() {
  return std::chrono::seconds(rangedSetting("QUORVEL_SESSION_IDLE_SECONDS", 1, 86400).value_or(60));
}

std::size_t maxSessionsSetting() {
  return static_cast<std::size_t>(rangedSetting("QUORVEL_MAX_SESSIONS", 1, 1000000).value_or(1000));
}

}  // namespace quorvel
