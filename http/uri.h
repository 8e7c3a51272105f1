// A parsed RFC 3986 URI reference that keeps each part exactly as written.
// Values are immutable and safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace quorvel {

// A parsed URI reference (RFC 3986) with its components as text; a plain value type.
class Uri {
 public:
  Uri() = default;

  // Absent when the text is not a valid URI reference.
  static std::optional<Uri> parse(std::string_view text);

  // The scheme without its ":" (empty for a relative reference).
  const std::string& scheme() const { return scheme_; }
  bool hasAuthority() const { return has_authority_; }
  // The authority without "//": user information with "@", host, ":" port.
  const std::string& authority() const { return authority_; }
  std::string userInfo() const;  // without the "@"; empty when none
  std::string host() const;
  std::string port() const;  // empty when none
  const std::string& path() const { return path_; }
  // The query with its leading "?", or empty when the reference has none.
  const std::string& query() const { return query_; }
  // The fragment with its leading "#", or empty.
  const std::string& fragment() const { return fragment_; }

  bool isAbsolute() const { return !scheme_.empty(); }
  // The exact text of the reference, password included.
  std::string text() const;
  // This reference resolved against `base` by RFC 3986 section 5.2.
  Uri resolvedAgainst(const Uri& base) const;
  // Copies with one part replaced; `query` and `fragment` keep their marks.
  Uri withQuery(std::string query) const;
  Uri withFragment(std::string fragment) const;

  bool operator==(const Uri& other) const { return text() == other.text(); }

 private:
  std::string scheme_;
  bool has_authority_ = false;
  std::string authority_;
  std::string path_;
  std::string query_;
  std::string fragment_;
};

// The printed form: the exact text, but a non-empty password in the user
// information is written as "...", so it never reaches a log.
std::string show(const Uri& uri);

// Parses a URI reference; a text that is not one fails with InternalError.
Uri pathToUri(std::string_view text);

// Absent when the URI has no query; "?" alone gives the empty list.
std::optional<Params> decodeUriParams(const Uri& uri);

}  // namespace quorvel
