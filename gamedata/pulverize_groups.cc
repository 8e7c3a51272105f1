/*
 * Cuts group names and item ids out of a script's text by pattern, and saves or loads the
 * resulting table. One pass over the lines fills two block gatherers and remembers the names line;
 * scanners then take ids and entries from the gathered text. An entry joins the group whose place
 * in the names line equals the entry's first index. A wrong count of names lines or an unreadable
 * entry throws, while an id that cannot be held exactly costs only itself.
 */
#include "gamedata/pulverize_groups.h"

#include <optional>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "base/script_ids.h"
#include "base/posix_regex.h"
#include "gamedata/pattern_scans.h"
#include "gamedata/cache_file.h"
#include "gamedata/source_lines.h"

namespace quorvel {

namespace {

// Nothing, after a printed line, for an id beyond what scripts hold exactly;
// the other entries still count.
std::optional<std::int64_t> readId(const std::string& digits) {
  const ScriptIdReading id = readScriptId(digits);
  if (id.kind == ScriptIdReading::Kind::Exact) return id.value;
  printLine(droppedIdLine("pulverize item", digits));
  return std::nullopt;
}

struct GroupListEntry {
  std::optional<std::int64_t> item;  // nothing when dropped
  std::int64_t group = 0;
};

// Splits one entry into its item and first group index: "12:[3,4]" gives item 12 and group 3, and
// the 4 is ignored. "12:[,3]" passes the entry scan but has no head match, so it throws here.
GroupListEntry readEntry(const std::string& entry_text) {
  auto matches = scanGroupListEntryHeads(entry_text);
  if (matches.size() != 1) throw InternalError("Error parsing pulverize data");
  std::optional<std::int32_t> group = safeRead<std::int32_t>(matches[0].at(1));
  // An index beyond 32 bits names no group.
  if (!group) throw InternalError("Error parsing pulverize data");
  return {readId(matches[0].at(0)), *group};
}

}  // namespace

std::vector<PulverizeGroup> parse_pulverize_groups(std::string_view script) {
  // Never freed: a loader thread may still run while the program exits.
  constexpr auto kLine = PosixPattern::Mode::LineSensitive;
  static const PosixPattern& kWorthlessStart = *new PosixPattern("var worthless", kLine);
  static const PosixPattern& kGroupListStart = *new PosixPattern("var groupList", kLine);
  static const PosixPattern& kBlockEnd = *new PosixPattern("}\\);", kLine);
  static const PosixPattern& kGroupNamesLine = *new PosixPattern("var groupNames", kLine);
  static const PosixPattern& kQuotedName = *new PosixPattern("\"([^\"]+)\"", PosixPattern::Mode::Groups);

  // One walk over the lines gathers both blocks and the names line.
  BlockGatherer worthless_block(kWorthlessStart, kBlockEnd);
  BlockGatherer group_list_block(kGroupListStart, kBlockEnd);
  std::size_t name_lines = 0;
  std::string_view names_line;
  for (std::string_view line : TextLines(script)) {
    if (line.empty()) continue;  // matches no pattern here and adds nothing to a block
    worthless_block.feed(line);
    group_list_block.feed(line);
    if (!kGroupNamesLine.matches(line)) continue;
    // Only the first names line is kept, but all are counted for the check and its error text.
    if (name_lines++ == 0) names_line = line;
  }
  std::vector<std::string> worthless;
  // For example, "7:1,8:0" yields only 7, because the scan wants a 1 after the colon.
  for (const auto& groups : scanWorthlessIds(worthless_block.text())) worthless.push_back(groups.at(0));
  std::vector<std::string> entry_texts;
  for (const auto& groups : scanGroupListEntries(group_list_block.text())) entry_texts.push_back(groups.at(0));
  if (name_lines != 1) {
    throw InternalError("Error parsing pulverize data: expected one \"var groupNames\" line, found " +
                        std::to_string(name_lines));
  }
  std::vector<std::string> names;
  for (const auto& groups : kQuotedName.groups(names_line)) names.push_back(groups.at(0));
  // Returns before any entry is read, so bad entries go unreported here; the empty result makes
  // the save keep the previous file.
  if (names.empty()) return {};

  // Ids are read once, ahead of the group loop, so a dropped id is not printed again for every
  // group.
  std::vector<GroupListEntry> entries;
  entries.reserve(entry_texts.size());
  for (const std::string& text : entry_texts) entries.push_back(readEntry(text));
  std::vector<std::optional<std::int64_t>> worthless_ids;
  for (const std::string& id : worthless) worthless_ids.push_back(readId(id));

  std::vector<PulverizeGroup> result;
  for (std::size_t k = 0; k < names.size(); ++k) {
    PulverizeGroup group{names[k], {}};
    if (names[k] == "Worthless") {
      for (const std::optional<std::int64_t>& id : worthless_ids) {
        if (id) group.second.push_back(*id);
      }
    }
    for (const GroupListEntry& entry : entries) {
      // Positions count from 0: with names "A" and "Worthless", worthless id 5 and entry
      // "12:[1,0]", "A" stays empty and "Worthless" gets 5, then 12. An index past the last name
      // matches no group.
      if (entry.item && entry.group == static_cast<std::int64_t>(k)) group.second.push_back(*entry.item);
    }
    result.push_back(std::move(group));
  }
  return result;
}

void save_pulverize_groups(const std::vector<PulverizeGroup>& groups) {
  writeCacheFileUnlessEmpty(kPulverizeGroupsFile, show(groups), !groups.empty());
}

std::vector<PulverizeGroup> read_pulverize_groups() {
  return read_data_file<std::vector<PulverizeGroup>>(kPulverizeGroupsFile);
}

}  // namespace quorvel
