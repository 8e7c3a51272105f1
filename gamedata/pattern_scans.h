// Linear-time scanners for the fixed patterns the data-file readers use.
// glibc's search retries a pattern from every start and runs `.*` or
// `[0-9]+` to the end each time, so one long hostile line costs quadratic
// time. Each scanner here gives exactly what regexGroups (util.h) gives for
// its pattern, extended POSIX syntax with the leftmost-longest rule, in one
// pass or a few: the groups of every non-overlapping match, in order. As in
// glibc, `.` does not match a NUL byte; every other byte is one character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

using PatternMatches = std::vector<std::vector<std::string>>;

// \{ *"(.*)", *SEMIRARE *\}  — the first match only (at most one group list).
PatternMatches scanSemirareEntry(std::string_view text);

// ([0-9]+):(\[.*\]),
PatternMatches scanChoiceEntries(std::string_view text);

// ([0-9]+):1
PatternMatches scanWorthlessIds(std::string_view text);

// ([0-9]+:\[[0-9,]+\])
PatternMatches scanGroupListEntries(std::string_view text);

// ([0-9]+):\[([0-9]+)
PatternMatches scanGroupListEntryHeads(std::string_view text);

}  // namespace quorvel
