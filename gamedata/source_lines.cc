#include "gamedata/source_lines.h"

#include "base/posix_regex.h"

namespace quorvel {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string> selectBlock(const std::vector<std::string>& lines, std::string_view start_pattern,
                                     std::string_view end_pattern) {
  std::vector<std::string> block;
  std::size_t i = 0;
  while (i < lines.size() && !regexMatches(start_pattern, lines[i])) ++i;
  for (; i < lines.size() && !regexMatches(end_pattern, lines[i]); ++i) block.push_back(lines[i]);
  return block;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

}  // namespace quorvel
