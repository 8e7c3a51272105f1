// POSIX extended regular expressions (leftmost-longest), on byte texts that
// may hold NUL bytes. Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One pattern compiled once and used many times: readers that test every
// line of a download must not compile per line. A pattern that is a plain
// literal (no operator, escaped operators allowed) is matched by a plain
// search with the same result. Safe for concurrent use; an invalid pattern
// throws InternalError from the constructor.
class PosixPattern {
 public:
  enum class Mode {
    Groups,         // regexGroups: newline an ordinary character
    LineSensitive,  // regexMatches: newline-sensitive plain match test
  };
  PosixPattern(std::string_view pattern, Mode mode);
  ~PosixPattern();
  PosixPattern(const PosixPattern&) = delete;
  PosixPattern& operator=(const PosixPattern&) = delete;

  // Every non-overlapping match, each as its capture groups (Groups mode).
  std::vector<std::vector<std::string>> groups(std::string_view text) const;
  // Whether the pattern matches anywhere in the text (LineSensitive mode).
  bool matches(std::string_view text) const {
    if (literal_) return text.find(*literal_) != std::string_view::npos;
    return matchesCompiled(text);
  }

 private:
  bool matchesCompiled(std::string_view text) const;

  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
  std::optional<std::string> literal_;
};

// Every non-overlapping match of an extended POSIX pattern (leftmost-longest,
// newline an ordinary character), each as its capture groups without the
// whole match. Works on texts holding NUL bytes.
std::vector<std::vector<std::string>> regexGroups(std::string_view pattern, std::string_view text);
// The newline-sensitive plain match test used by the data files and the
// browser-agent rule.
bool regexMatches(std::string_view pattern, std::string_view text);

}  // namespace quorvel
