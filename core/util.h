// Helpers used across the system: version and agent, URIs, MD5, regular
// expression groups, the session id, settings, the typed data directories
// and query decoding. All functions are safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/uri.h"

namespace quorvel {

struct RefType;

using Params = std::vector<std::pair<std::string, std::string>>;

const std::string& currentVersion();
const std::string& userAgent();

// Parses a URI reference; a text that is not one fails with InternalError.
Uri pathToUri(std::string_view text);

std::string md5Hex(std::string_view bytes);

// Every non-overlapping match of an extended POSIX pattern (leftmost-longest,
// newline an ordinary character), each as its capture groups without the
// whole match. Works on texts holding NUL bytes.
std::vector<std::vector<std::string>> regexGroups(std::string_view pattern, std::string_view text);
// The newline-sensitive plain match test used by the data files and the
// browser-agent rule.
bool regexMatches(std::string_view pattern, std::string_view text);

std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie);

std::optional<std::string> getEnvSetting(const char* name);

// The data directory, "/"-terminated: $QUORVEL_DIRECTORY (when set and not
// empty) or $HOME/.quorvel.
std::string dataDirectory();
// "state", "log", "sqlite3 log" or "detailed log"; created (mode 0700) when missing.
std::string directoryFor(std::string_view path_type);
std::string filePathFor(std::string_view path_type, std::string_view file_name);

// The bytes of the file at `path`, or absent when it does not exist. Any
// other failure raises std::system_error "<path>: openFile" or
// "<path>: read" with the system's reason.
std::optional<std::string> readFileIfPresent(const std::string& path);

// A-Z a-z 0-9 blank _ - stay, every other byte becomes %XX (upper-case
// hexadecimal digits).
std::string percentEncodeUnlessPlain(std::string_view text);
// A character name (or any game-supplied name) made safe as part of a file
// name: encoded as percentEncodeUnlessPlain, so the name never starts with
// ".".
std::string fileNameSafe(std::string_view name);

// The text with A-Z turned into a-z; every other byte unchanged.
std::string lowerAscii(std::string_view text);

// "[" and "]" written as "%5B" and "%5D": PHP array names (ids[]=1) come
// unescaped from browsers and scripts, and RFC 3986 does not allow brackets
// there.
std::string escapeBrackets(std::string_view text);

// Absent when the URI has no query; "?" alone gives the empty list.
std::optional<Params> decodeUriParams(const Uri& uri);
// A form-encoded text (a query without its "?", or a request body): split at
// "&", name and value at the first "="; the empty text gives no pairs.
Params decodeFormText(std::string_view text);
// Decoding of one form-encoded component: "+" to blank, then %XX.
std::string formDecode(std::string_view text);

bool canReadState(const RefType& ref);

}  // namespace quorvel
