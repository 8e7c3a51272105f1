#include "server/start_settings.h"

#include <string>

#include "base/exceptions.h"
#include "base/printed_value.h"
#include "base/settings.h"

namespace quorvel {

std::int64_t wholeNumberSetting(const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max,
                                const char* unit) {
  std::optional<std::string> text = getEnvSetting(name);
  if (!text || text->empty()) return fallback;
  std::optional<std::int64_t> value = safeRead<std::int64_t>(*text);
  if (!value || *value < min || *value > max) {
    throw UserError(std::string(name) + " must be a whole number of " + unit + " from " + std::to_string(min) + " to " +
                    std::to_string(max) + ", not " + *text);
  }
  return *value;
}

std::chrono::seconds browserWriteLimitSetting() {
  return std::chrono::seconds(wholeNumberSetting("QUORVEL_BROWSER_WRITE_SECONDS", 60, 1, 3600, "seconds"));
}

std::chrono::seconds sessionIdleSetting() {
  return std::chrono::seconds(wholeNumberSetting("QUORVEL_SESSION_IDLE_SECONDS", 60, 1, 86400, "seconds"));
}

std::size_t maxSessionsSetting() {
  return static_cast<std::size_t>(wholeNumberSetting("QUORVEL_MAX_SESSIONS", 1000, 1, 1000000, "sessions"));
}

}  // namespace quorvel
