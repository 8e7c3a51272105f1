// The program's version and agent, its settings (environment variables) and
// the typed data directories. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

const std::string& currentVersion();
const std::string& userAgent();

std::optional<std::string> getEnvSetting(const char* name);

// The one check of every setting with a range, so that start-up can refuse a
// bad value before anything runs on it. `text` must be one whole number (as
// safeRead reads it: an optional final line feed) from `low` to `high`;
// otherwise InternalError "<what> must be a whole number from <low> to
// <high>, not <text>".
std::int64_t wholeNumberInRange(std::string_view what, std::string_view text, std::int64_t low, std::int64_t high);
// The setting `name` checked that way; absent when it is unset or empty.
std::optional<std::int64_t> rangedSetting(const char* name, std::int64_t low, std::int64_t high);

// The data directory, "/"-terminated: $QUORVEL_DIRECTORY (when set and not
// empty) or $HOME/.quorvel.
std::string dataDirectory();
// "state", "log", "sqlite3 log" or "detailed log"; created (mode 0700) when missing.
std::string directoryFor(std::string_view path_type);
std::string filePathFor(std::string_view path_type, std::string_view file_name);

}  // namespace quorvel
