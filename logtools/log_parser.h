// The log-parser run: the player's scripts/parselog.lua over the page loads
// of one ascension log, in a Lua state of its own.
//
// The script's main chunk runs once, with the standard libraries and the
// seven log-parser functions (log_parser_functions.h) as globals; its last
// return value is the parsed log, and it reports who the log belongs to
// through set_log_info.
//
// Runs on the caller's thread from start to end; the state and the cells it
// makes belong to the run alone, and the state is closed before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

class Database;

inline constexpr const char* kLogParserScript = "scripts/parselog.lua";

// What the script reported through set_log_info (the latest call wins).
struct LogInfo {
  std::int64_t player_id = 0;
  std::string character_name;
  std::int64_t ascension_number = 0;
  std::string secret_key_md5;  // 32 lower-case hexadecimal digits

  bool operator==(const LogInfo&) const = default;
};

// What a log-parsing script gave for one log.
struct ParsedLog {
  // The script's result as JSON text (always an object or an array), or the
  // empty text when the script failed to compile or raised a Lua error.
  std::string json;
  // Absent when the script never called set_log_info.
  std::optional<LogInfo> log_info;
};

// Runs `script_path` over `db`, which the caller owns and keeps open for the
// whole run; only reads are made on it, on this thread. Prints "json length:
// <n>" on success, or the four "lua error" lines (the three "luaload error"
// lines when the script does not compile). Raises when the script file
// cannot be read (before any state exists) and when the result cannot be
// turned into JSON (a function, a userdata, a thread, or no value at all:
// "the main chunk returned no value"). The state has the request scripts'
// error handler, so a script whose _G refuses new names reports its own
// error.
ParsedLog parse_log_with_script(Database& db, const std::string& script_path = kLogParserScript);

}  // namespace quorvel
