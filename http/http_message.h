// Records of the HTTP message layer, used on both sides of the proxy, and the
// rules for header names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/uri.h"

namespace quorvel {

// A header as written: a known name in its canonical spelling, a custom name
// exactly as given. Parsing canonicalises known names, so names compare as
// text; the lookup helpers below canonicalise both sides anyway, so a record
// built by hand with "content-length" still finds `Content-Length`.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// An HTTP request, to the game or from a browser: URI, method, headers in order, body bytes.
struct Request {
  Uri uri;
  std::string method = "GET";  // "GET", "POST", ... or a custom method's own text
  Headers headers;
  std::string body;
};

// An HTTP response: status code, reason phrase, headers in order, body bytes.
struct Response {
  int code = 200;  // the three digits, as a number
  std::string reason;
  Headers headers;
  std::string body;
};

// Carries a message's HTTP version when it is not "HTTP/1.1"; parsing puts it
// first, head writers take the version from it and never write it as a line.
inline constexpr std::string_view kHttpVersionHeader = "X-HTTP-Version";

// The 51 known header names in their canonical spelling.
const std::vector<std::string>& knownHeaderNames();
// The canonical spelling when `name` matches a known name case-insensitively,
// else `name` unchanged (a custom name).
std::string canonicalHeaderName(std::string_view name);
bool isKnownHeaderName(std::string_view name);
// Same known name, or custom names with exactly the same text.
bool headerNamesEqual(std::string_view a, std::string_view b);

// A name that a head writer may write: it reads back as the same name. Not
// empty, not beginning with a blank (the line would continue the one before
// it), not ending in one (lenient readers drop it, and "Content-Length :"
// would frame a message for them but not for us), without a ":" and without
// control bytes (tab, line ends, NUL..US, DEL).
bool isSoundHeaderName(std::string_view name);
// A value as the header-line rules read it back: tabs and line ends become
// blanks, white space at both ends goes.
std::string soundHeaderValue(std::string_view value);

// The value of the first header of that name; absent when there is none.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);
bool hasHeader(const Headers& headers, std::string_view name);
// Removes every header of that name.
void removeHeaders(Headers& headers, std::string_view name);

// The version of a message: its X-HTTP-Version value, else "HTTP/1.1".
std::string httpVersionOf(const Headers& headers);

}  // namespace quorvel
