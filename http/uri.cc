/*
 * Splits a URI reference into its parts, puts them together again and resolves one against
 * another. uriparser decides what is valid and does the resolving, while parse() cuts the text by
 * hand so that nothing is normalised. The delimiters "?" and "#" stay in the stored parts and "//"
 * is kept as a flag, which lets text() rebuild the input by joining. Resolving goes through text
 * in both directions: text() feeds uriparser, and its output goes through parse() again.
 */
#include "http/uri.h"

#include <uriparser/Uri.h>

#include <memory>

#include "base/exceptions.h"

namespace quorvel {
namespace {

// RAII for uriparser's parsed form.
// The parsed form points into its text, so the text lives here with it.
struct ParsedUri {
  std::string text;
  UriUriA uri{};
  bool ok = false;
  explicit ParsedUri(std::string source) : text(std::move(source)) {
    const char* error_pos = nullptr;
    ok = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error_pos) == URI_SUCCESS;
  }
  ~ParsedUri() { uriFreeUriMembersA(&uri); }
  // A copy's `uri` would still point into the text of the first object and free the same memory
  // twice, so copying is off.
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
};

}  // namespace

std::optional<Uri> Uri::parse(std::string_view text_view) {
  std::string text(text_view);
  {
    ParsedUri check(text);
    if (!check.ok) return std::nullopt;
  }
  // The reference is valid; split it by the grammar's own component rule so
  // that every part stays exactly as written.
  Uri out;
  std::size_t pos = 0;
  // A colon ends a scheme only when it comes before any "/", "?" or "#": in "a/b:c" the first hit
  // is the slash, so the whole text is path.
  std::size_t colon = text.find_first_of(":/?#");
  if (colon != std::string::npos && colon > 0 && text[colon] == ':') {
    out.scheme_ = text.substr(0, colon);
    pos = colon + 1;
  }
  if (text.compare(pos, 2, "//") == 0) {
    out.has_authority_ = true;
    std::size_t end = text.find_first_of("/?#", pos + 2);
    if (end == std::string::npos) end = text.size();
    out.authority_ = text.substr(pos + 2, end - pos - 2);
    pos = end;
  }
  std::size_t path_end = text.find_first_of("?#", pos);
  if (path_end == std::string::npos) path_end = text.size();
  out.path_ = text.substr(pos, path_end - pos);
  pos = path_end;
  if (pos < text.size() && text[pos] == '?') {
    std::size_t end = text.find('#', pos);
    if (end == std::string::npos) end = text.size();
    out.query_ = text.substr(pos, end - pos);
    pos = end;
  }
  if (pos < text.size()) out.fragment_ = text.substr(pos);
  return out;
}

std::string Uri::userInfo() const {
  std::size_t at = authority_.rfind('@');
  return at == std::string::npos ? std::string() : authority_.substr(0, at);
}

// Brackets of an IPv6 address stay: "[::1]:80" gives "[::1]". They are handled first because the
// address itself contains colons.
std::string Uri::host() const {
  std::size_t at = authority_.rfind('@');
  std::string hostport = at == std::string::npos ? authority_ : authority_.substr(at + 1);
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    return close == std::string::npos ? hostport : hostport.substr(0, close + 1);
  }
  std::size_t colon = hostport.rfind(':');
  return colon == std::string::npos ? hostport : hostport.substr(0, colon);
}

std::string Uri::port() const {
  std::size_t at = authority_.rfind('@');
  std::string hostport = at == std::string::npos ? authority_ : authority_.substr(at + 1);
  std::size_t close = hostport.rfind(']');
  std::size_t colon = hostport.rfind(':');
  // A colon before the "]" belongs to the address: in "[::1]" the last colon is at 2 and the
  // bracket at 4, so there is no port.
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return "";
  return hostport.substr(colon + 1);
}

std::string Uri::text() const {
  std::string out;
  if (!scheme_.empty()) out += scheme_ + ":";
  if (has_authority_) out += "//" + authority_;
  out += path_ + query_ + fragment_;
  return out;
}

Uri Uri::resolvedAgainst(const Uri& base) const {
  ParsedUri ref(text());
  ParsedUri abs(base.text());
  if (!ref.ok || !abs.ok) throw InternalError("Cannot resolve URI " + text());
  // The result may point into the texts of `ref` and `abs`, so both must live until it has been
  // written out.
  UriUriA result{};
  if (uriAddBaseUriA(&result, &ref.uri, &abs.uri) != URI_SUCCESS) {
    uriFreeUriMembersA(&result);
    throw InternalError("Cannot resolve URI " + text() + " against " + base.text());
  }
  int chars = 0;
  std::string out;
  if (uriToStringCharsRequiredA(&result, &chars) == URI_SUCCESS) {
    // The required count leaves out the terminating zero, which uriToStringA writes too: room for
    // one more is made, then cut off again.
    out.resize(static_cast<std::size_t>(chars) + 1);
    uriToStringA(out.data(), &result, chars + 1, nullptr);
    out.resize(static_cast<std::size_t>(chars));
  }
  uriFreeUriMembersA(&result);
  auto parsed = Uri::parse(out);
  if (!parsed) throw InternalError("Cannot resolve URI " + text() + " against " + base.text());
  return *parsed;
}

Uri Uri::withQuery(std::string query) const {
  Uri copy = *this;
  // The text is stored unchecked and must bring its own "?"; an empty one removes the query.
  copy.query_ = std::move(query);
  return copy;
}

Uri Uri::withFragment(std::string fragment) const {
  Uri copy = *this;
  copy.fragment_ = std::move(fragment);
  return copy;
}

std::string show(const Uri& uri) {
  std::string user = uri.userInfo();
  std::size_t colon = user.find(':');
  if (colon == std::string::npos || colon + 1 == user.size()) return uri.text();
  std::string hidden;
  if (!uri.scheme().empty()) hidden += uri.scheme() + ":";
  std::string authority = uri.authority();
  // A password implies an authority, so "//" needs no test. Skipping user.size() characters leaves
  // the rest from the "@" on.
  hidden += "//" + user.substr(0, colon) + ":..." + authority.substr(user.size());
  hidden += uri.path() + uri.query() + uri.fragment();
  return hidden;
}

Uri pathToUri(std::string_view text) {
  auto uri = Uri::parse(text);
  if (!uri) throw InternalError("Invalid URI: " + std::string(text));
  return *uri;
}

std::optional<Params> decodeUriParams(const Uri& uri) {
  const std::string& query = uri.query();
  if (query.empty()) return std::nullopt;
  // Drops the leading "?", which a non-empty query is expected to have.
  return decodeFormText(std::string_view(query).substr(1));
}


}  // namespace quorvel
