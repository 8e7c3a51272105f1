/*
 * Gives owning copies on top of the header's view-based line walk, so results outlive the source
 * text.
 */
#include "gamedata/source_lines.h"

namespace quorvel {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : TextLines(text)) lines.emplace_back(line);
  return lines;
}

std::vector<std::string> selectBlock(const std::vector<std::string>& lines, std::string_view start_pattern,
                                     std::string_view end_pattern) {
  const PosixPattern start(start_pattern, PosixPattern::Mode::LineSensitive);
  const PosixPattern end(end_pattern, PosixPattern::Mode::LineSensitive);
  std::vector<std::string> block;
  forBlockLines(lines, start, end, [&](std::string_view line) { block.emplace_back(line); });
  return block;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  // The split dropped the line feeds, so "ab" and "cd" give "abcd": the end of one line touches
  // the start of the next.
  for (const auto& line : lines) out += line;
  return out;
}

}  // namespace quorvel
