#include "base/posix_regex.h"

#include <regex.h>

#include "base/exceptions.h"

namespace quorvel {

namespace {

constexpr std::string_view kOperators = ".[]()*+?{}|^$\\";

// The text a pattern stands for when it holds no operator (an operator
// escaped with a backslash stands for itself); nothing otherwise. A lone
// "}" is an ordinary character in an extended pattern. Bytes beyond ASCII
// and line feeds are left to the matcher.
std::optional<std::string> literalOf(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\0') return std::nullopt;
    if (c == '\\') {
      if (i + 1 >= pattern.size() || kOperators.find(pattern[i + 1]) == std::string_view::npos) return std::nullopt;
      out += pattern[++i];
    } else if (c == '}') {
      out += c;
    } else if (kOperators.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

struct PosixPattern::Compiled {
  regex_t re;
};

PosixPattern::PosixPattern(std::string_view pattern, Mode mode) : compiled_(std::make_unique<Compiled>()) {
  const std::string p(pattern);
  const int flags = REG_EXTENDED | (mode == Mode::LineSensitive ? REG_NEWLINE | REG_NOSUB : 0);
  const int rc = regcomp(&compiled_->re, p.c_str(), flags);
  if (rc != 0) {
    char buf[256];
    regerror(rc, &compiled_->re, buf, sizeof buf);
    throw InternalError("Invalid regular expression " + p + ": " + buf);
  }
  if (mode == Mode::LineSensitive) literal_ = literalOf(pattern);
}

PosixPattern::~PosixPattern() { regfree(&compiled_->re); }

std::vector<std::vector<std::string>> PosixPattern::groups(std::string_view view) const {
  // regexec gets a text that ends in a NUL, also when the view is a line in
  // the middle of a download: REG_STARTEND bounds the match, but sanitizer
  // interceptors read the text up to a NUL whatever the flags say.
  const std::string text(view);
  const regex_t* re = &compiled_->re;
  std::vector<regmatch_t> m(re->re_nsub + 1);
  std::vector<std::vector<std::string>> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    m[0].rm_so = static_cast<regoff_t>(pos);
    m[0].rm_eo = static_cast<regoff_t>(text.size());
    int flags = REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0);
    if (regexec(re, text.data(), m.size(), m.data(), flags) != 0) break;
    std::vector<std::string> groups;
    for (std::size_t g = 1; g < m.size(); ++g) {
      if (m[g].rm_so < 0) {
        groups.emplace_back();
      } else {
        groups.emplace_back(text.substr(m[g].rm_so, m[g].rm_eo - m[g].rm_so));
      }
    }
    out.push_back(std::move(groups));
    std::size_t end = static_cast<std::size_t>(m[0].rm_eo);
    // An empty match would find itself again; step past it.
    pos = end > static_cast<std::size_t>(m[0].rm_so) ? end : end + 1;
  }
  return out;
}

bool PosixPattern::matchesCompiled(std::string_view view) const {
  const std::string text(view);  // ends in a NUL, as in groups
  regmatch_t m[1];
  m[0].rm_so = 0;
  m[0].rm_eo = static_cast<regoff_t>(text.size());
  return regexec(&compiled_->re, text.data(), 1, m, REG_STARTEND) == 0;
}

std::vector<std::vector<std::string>> regexGroups(std::string_view pattern, std::string_view text) {
  return PosixPattern(pattern, PosixPattern::Mode::Groups).groups(text);
}

bool regexMatches(std::string_view pattern, std::string_view text) {
  return PosixPattern(pattern, PosixPattern::Mode::LineSensitive).matches(text);
}

}  // namespace quorvel
