// Progress and diagnostic lines of the data-file steps on standard output.
#pragma once

#include <string_view>

namespace quorvel {

// Writes `text` and one line feed as one piece and flushes, so lines of
// concurrent updates do not interleave within a line. Safe for concurrent use.
void printLine(std::string_view text);

}  // namespace quorvel
