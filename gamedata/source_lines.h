// Line and block handling shared by the readers of downloaded sources. The
// sources are never run or given to a full parser: they are cut into lines
// and blocks, and values are taken out with POSIX patterns. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Lines split at each line feed. A carriage return stays at the end of its
// line; text after the last line feed is a line; a final line feed adds no
// empty line, so the empty text has no lines.
std::vector<std::string> splitLines(std::string_view text);

// From the first line in which `start_pattern` matches (that line included),
// every line up to, not including, the first one in which `end_pattern`
// matches; the start line is itself tested against the end pattern. No start
// line gives no lines; no end line runs the block to the last line. Patterns
// are matched newline-sensitively anywhere in a line.
std::vector<std::string> selectBlock(const std::vector<std::string>& lines, std::string_view start_pattern,
                                     std::string_view end_pattern);

// The lines run together with nothing between them.
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace quorvel
