// POSIX extended regular expressions (leftmost-longest), on byte texts that
// may hold NUL bytes. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Every non-overlapping match of an extended POSIX pattern (leftmost-longest,
// newline an ordinary character), each as its capture groups without the
// whole match. Works on texts holding NUL bytes.
std::vector<std::vector<std::string>> regexGroups(std::string_view pattern, std::string_view text);
// The newline-sensitive plain match test used by the data files and the
// browser-agent rule.
bool regexMatches(std::string_view pattern, std::string_view text);

}  // namespace quorvel
