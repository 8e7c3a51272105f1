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

constexpr const char* kBlockEnd = "}\\);";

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
  const std::vector<std::string> lines = splitLines(script);

  std::vector<std::string> worthless;
  for (const auto& groups : scanWorthlessIds(joinLines(selectBlock(lines, "var worthless", kBlockEnd)))) {
    worthless.push_back(groups.at(0));
  }
  std::vector<std::string> entry_texts;
  for (const auto& groups :
       scanGroupListEntries(joinLines(selectBlock(lines, "var groupList", kBlockEnd)))) {
    entry_texts.push_back(groups.at(0));
  }

  std::vector<const std::string*> name_lines;
  for (const std::string& line : lines) {
    if (regexMatches("var groupNames", line)) name_lines.push_back(&line);
  }
  if (name_lines.size() != 1) {
    throw InternalError("Error parsing pulverize data: expected one \"var groupNames\" line, found " +
                        std::to_string(name_lines.size()));
  }
  std::vector<std::string> names;
  for (const auto& groups : regexGroups("\"([^\"]+)\"", *name_lines.front())) names.push_back(groups.at(0));
  if (names.empty()) return {};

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
