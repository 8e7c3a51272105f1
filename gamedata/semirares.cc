/*
 * Walks a source text line by line, takes at most one name from each line with a pattern scan, and
 * keeps the resulting list in a cache file that is read back by type.
 */
#include "gamedata/semirares.h"

#include <algorithm>

#include "base/console_line.h"
#include "base/printed_value.h"
#include "gamedata/pattern_scans.h"
#include "gamedata/cache_file.h"
#include "gamedata/source_lines.h"

namespace quorvel {

std::optional<std::string> parse_semirare_line(std::string_view line) {
  auto matches = scanSemirareEntry(line);
  if (matches.empty()) return std::nullopt;
  return matches.front().at(0);
}

std::vector<std::string> parse_semirares(std::string_view source) {
  std::vector<std::string> names;
  for (std::string_view line : TextLines(source)) {
    // This cheap test spares the pattern scan on lines without a brace.
    if (line.find('{') == std::string_view::npos) continue;  // holds no entry
    if (auto name = parse_semirare_line(line)) names.push_back(std::move(*name));
  }
  return names;
}

void save_semirares(const std::vector<std::string>& names) {
  // An empty list fails this test too, so a source that yielded nothing does not replace the
  // cache.
  if (std::find(names.begin(), names.end(), "All The Rave") != names.end()) {
    writeCacheFile(kSemiraresFile, show(names));
  } else {
    printLine("Error parsing semirares!");
  }
}

std::vector<std::string> read_semirares() { return read_data_file<std::vector<std::string>>(kSemiraresFile); }

}  // namespace quorvel
