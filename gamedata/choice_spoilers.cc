/*
 * Turns a downloaded script into records of a choice number and its spoilers, stores them as one
 * printed value and reads them back as typed entries. The spoiler list is itself printed text
 * inside its record, so reading parses twice: the records first, then each list. Parsing drops
 * every number that is not an exact script id, while reading skips only numbers that are too large
 * and throws on other bad records.
 */
#include "gamedata/choice_spoilers.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/script_ids.h"
#include "base/posix_regex.h"
#include "gamedata/pattern_scans.h"
#include "gamedata/cache_file.h"
#include "gamedata/source_lines.h"

namespace quorvel {

namespace {

std::vector<Pairs> withoutUnusableNumbers(std::vector<Pairs> records) {
  // Needs the number as the first pair, the order in which parse_choice_spoilers builds a record;
  // front() on an empty record would be undefined.
  std::erase_if(records, [](const Pairs& record) {
    const std::string& number = record.front().second;
    if (readScriptId(number).kind == ScriptIdReading::Kind::Exact) return false;
    printLine(droppedIdLine("choice", number));
    return true;
  });
  return records;
}

}  // namespace

std::vector<Pairs> parse_choice_spoilers(std::string_view script) {
  // Never freed: a loader thread may still run while the program exits.
  static const PosixPattern& kStart = *new PosixPattern("var advOptions", PosixPattern::Mode::LineSensitive);
  static const PosixPattern& kEnd = *new PosixPattern("};", PosixPattern::Mode::LineSensitive);
  std::vector<Pairs> records;
  forBlockLines(TextLines(script), kStart, kEnd, [&](std::string_view line) {
    if (line.find(":[") == std::string_view::npos) return;  // holds no entry
    for (const auto& groups : scanChoiceEntries(line)) {
      // For 7:["T","x","y"], group 0 is 7 and group 1 the bracketed list; the first text is left
      // out, so x and y are stored. A list holding only "T" gives a record with no spoilers.
      auto texts = safeRead<std::vector<std::string>>(groups.at(1));
      if (!texts || texts->empty()) continue;
      std::vector<std::string> spoilers(texts->begin() + 1, texts->end());
      records.push_back(Pairs{{"choice number", groups.at(0)}, {"spoilers", show(spoilers)}});
    }
  });
  return withoutUnusableNumbers(std::move(records));
}

void save_choice_spoilers(const std::vector<Pairs>& records) {
  writeCacheFileUnlessEmpty(kChoiceSpoilersFile, show(records), !records.empty());
}

std::vector<ChoiceSpoiler> read_choice_spoilers() {
  std::vector<ChoiceSpoiler> out;
  for (const Pairs& record : read_data_file<std::vector<Pairs>>(kChoiceSpoilersFile)) {
    const std::string* number_text = firstField(record, "choice number");
    const std::string* spoilers_text = firstField(record, "spoilers");
    const ScriptIdReading number = number_text ? readScriptId(*number_text) : ScriptIdReading{};
    // A number no script can name exactly leaves out only its own record.
    if (number.kind == ScriptIdReading::Kind::TooLarge) continue;
    std::optional<std::vector<std::string>> spoilers =
        spoilers_text ? safeRead<std::vector<std::string>>(*spoilers_text) : std::nullopt;
    // Comes after the too-large check, so such a record is skipped even when its spoilers are
    // unreadable. Any other bad record fails the whole read.
    if (number.kind != ScriptIdReading::Kind::Exact || !spoilers) {
      throw InternalError("Invalid choice spoiler, id: " + show(record));
    }
    out.push_back({number.value, std::move(*spoilers)});
  }
  return out;
}

}  // namespace quorvel
