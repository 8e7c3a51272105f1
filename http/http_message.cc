#include "http/http_message.h"

#include <algorithm>

namespace quorvel {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

const std::string* knownSpelling(std::string_view name) {
  for (const std::string& known : knownHeaderNames()) {
    if (equalsIgnoringCase(known, name)) return &known;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& knownHeaderNames() {
  static const std::vector<std::string> names = {
      "Cache-Control",       "Connection",       "Date",
      "Pragma",              "Transfer-Encoding", "Upgrade",
      "Via",                 "Accept",           "Accept-Charset",
      "Accept-Encoding",     "Accept-Language",  "Authorization",
      "Cookie",              "Expect",           "From",
      "Host",                "If-Modified-Since", "If-Match",
      "If-None-Match",       "If-Range",         "If-Unmodified-Since",
      "Max-Forwards",        "Proxy-Authorization", "Range",
      "Referer",             "User-Agent",       "Age",
      "Location",            "Proxy-Authenticate", "Public",
      "Retry-After",         "Server",           "Set-Cookie",
      "TE",                  "Trailer",          "Vary",
      "Warning",             "WWW-Authenticate", "Allow",
      "Content-Base",        "Content-Encoding", "Content-Language",
      "Content-Length",      "Content-Location", "Content-MD5",
      "Content-Range",       "Content-Type",     "ETag",
      "Expires",             "Last-Modified",    "Content-Transfer-Encoding",
  };
  return names;
}

std::string canonicalHeaderName(std::string_view name) {
  const std::string* known = knownSpelling(name);
  return known ? *known : std::string(name);
}

bool isKnownHeaderName(std::string_view name) { return knownSpelling(name) != nullptr; }

bool headerNamesEqual(std::string_view a, std::string_view b) {
  // Names of different lengths never share a spelling, and a name always
  // matches itself: the common cases of a header search skip the table.
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  const std::string* ka = knownSpelling(a);
  const std::string* kb = knownSpelling(b);
  if (ka || kb) return ka == kb;
  return a == b;
}

bool isSoundHeaderName(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == ':') return false;
  }
  return true;
}

std::string soundHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  auto space = [](char c) { return c == ' ' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = out.size();
  while (b < e && space(out[b])) ++b;
  while (e > b && space(out[e - 1])) --e;
  return out.substr(b, e - b);
}

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (headerNamesEqual(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool hasHeader(const Headers& headers, std::string_view name) { return findHeader(headers, name).has_value(); }

void removeHeaders(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return headerNamesEqual(h.name, name); });
}

std::string httpVersionOf(const Headers& headers) {
  return findHeader(headers, kHttpVersionHeader).value_or("HTTP/1.1");
}

}  // namespace quorvel
