// Progress and diagnostic lines on standard output.
#pragma once

#include <string_view>

namespace quorvel {

// Writes `text` and one line feed as one piece and flushes, so lines of
// concurrent writers do not interleave within a line. Safe for concurrent use.
// Every standard-output line of the program goes through here; a `text` that
// holds line feeds is a block that stays whole in the same way.
void printLine(std::string_view text);

}  // namespace quorvel
