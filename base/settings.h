// The program's version and agent, its settings (environment variables) and
// the typed data directories. Safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

const std::string& currentVersion();
const std::string& userAgent();

std::optional<std::string> getEnvSetting(const char* name);

// The data directory, "/"-terminated: $QUORVEL_DIRECTORY (when set and not
// empty) or $HOME/.quorvel.
std::string dataDirectory();
// "state", "log", "sqlite3 log" or "detailed log"; created (mode 0700) when missing.
std::string directoryFor(std::string_view path_type);
std::string filePathFor(std::string_view path_type, std::string_view file_name);

}  // namespace quorvel
