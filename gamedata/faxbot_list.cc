#include "gamedata/faxbot_list.h"

#include "base/exceptions.h"
#include "base/posix_regex.h"
#include "gamedata/cache_file.h"
#include "gamedata/source_lines.h"

namespace quorvel {

namespace {

// Walks the lines, gathering the text of the lines since the last marker
// run together, and gives each chunk to `emit`. Only the gathered bytes are
// kept, so lines outside any block cost no copy each.
template <class Lines, class Emit>
void splitMonsterdata(const Lines& lines, std::string& gathered, Emit&& emit) {
  for (const auto& each : lines) {
    const std::string_view line(each);
    if (line.empty()) continue;  // neither a marker nor any text
    if (line == "</monsterdata>") {
      gathered += line;
      emit(std::string_view(gathered));
      gathered.clear();
    } else if (line == "<monsterdata>") {
      gathered.assign(line);
    } else {
      gathered += line;
    }
  }
}

}  // namespace

std::vector<std::string> split_faxbot_monsterdata(const std::vector<std::string>& lines,
                                                  std::vector<std::string> accumulator) {
  std::string gathered = joinLines(accumulator);
  std::vector<std::string> chunks;
  splitMonsterdata(lines, gathered, [&](std::string_view chunk) { chunks.emplace_back(chunk); });
  return chunks;
}

Pairs parse_faxbot_monster(std::string_view chunk) {
  struct Field {
    const char* key;
    const char* element;
    const PosixPattern* pattern;
  };
  auto elementPattern = [](const std::string& element) {
    // Never freed: a loader thread may still run while the program exits.
    return new PosixPattern("<" + element + ">([^<]*)</" + element + ">", PosixPattern::Mode::Groups);
  };
  static const Field kFields[] = {{"name", "actual_name", elementPattern("actual_name")},
                                  {"command", "command", elementPattern("command")},
                                  {"category", "category", elementPattern("category")},
                                  {"description", "name", elementPattern("name")}};
  Pairs record;
  for (const Field& field : kFields) {
    auto matches = field.pattern->groups(chunk);
    if (matches.size() != 1) {
      throw InternalError(std::string("Error parsing faxbot monster list: expected one <") + field.element +
                          "> element for \"" + field.key + "\", found " + std::to_string(matches.size()));
    }
    record.emplace_back(field.key, std::move(matches[0].at(0)));
  }
  return record;
}

std::vector<Pairs> parse_faxbot_monsterlist(std::string_view document) {
  std::vector<Pairs> monsters;
  std::string gathered;
  splitMonsterdata(TextLines(document), gathered,
                   [&](std::string_view chunk) { monsters.push_back(parse_faxbot_monster(chunk)); });
  return monsters;
}

void save_faxbot_monsterlist(const std::vector<Pairs>& monsters) {
  writeCacheFileUnlessEmpty(kFaxbotListFile, show(monsters), !monsters.empty());
}

std::vector<Pairs> read_faxbot_monsterlist() { return read_data_file<std::vector<Pairs>>(kFaxbotListFile); }

}  // namespace quorvel
