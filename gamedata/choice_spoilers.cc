#include "gamedata/choice_spoilers.h"

#include "core/util.h"
#include "gamedata/cache_writes.h"
#include "gamedata/pattern_scans.h"
#include "gamedata/source_lines.h"

namespace quorvel {

std::vector<Pairs> parse_choice_spoilers(std::string_view script) {
  std::vector<Pairs> records;
  for (const std::string& line : selectBlock(splitLines(script), "var advOptions", "};")) {
    for (const auto& groups : scanChoiceEntries(line)) {
      auto texts = safeRead<std::vector<std::string>>(groups.at(1));
      if (!texts || texts->empty()) continue;
      std::vector<std::string> spoilers(texts->begin() + 1, texts->end());
      records.push_back(Pairs{{"choice number", groups.at(0)}, {"spoilers", show(spoilers)}});
    }
  }
  return records;
}

void save_choice_spoilers(const std::vector<Pairs>& records) {
  writeCacheFileUnlessEmpty(kChoiceSpoilersFile, show(records), !records.empty());
}

}  // namespace quorvel
