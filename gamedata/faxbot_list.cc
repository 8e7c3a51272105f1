#include "gamedata/faxbot_list.h"

#include "base/exceptions.h"
#include "base/posix_regex.h"
#include "gamedata/cache_file.h"
#include "gamedata/source_lines.h"

namespace quorvel {

std::vector<std::string> split_faxbot_monsterdata(const std::vector<std::string>& lines,
                                                  std::vector<std::string> accumulator) {
  std::vector<std::string> chunks;
  for (const std::string& line : lines) {
    if (line == "</monsterdata>") {
      accumulator.push_back(line);
      chunks.push_back(joinLines(accumulator));
      accumulator.clear();
    } else if (line == "<monsterdata>") {
      accumulator.assign(1, line);
    } else {
      accumulator.push_back(line);
    }
  }
  return chunks;
}

Pairs parse_faxbot_monster(std::string_view chunk) {
  struct Field {
    const char* key;
    const char* element;
  };
  static constexpr Field kFields[] = {
      {"name", "actual_name"}, {"command", "command"}, {"category", "category"}, {"description", "name"}};
  Pairs record;
  for (const Field& field : kFields) {
    const std::string element = field.element;
    auto matches = regexGroups("<" + element + ">([^<]*)</" + element + ">", chunk);
    if (matches.size() != 1) {
      throw InternalError("Error parsing faxbot monster list: expected one <" + element + "> element for \"" +
                          field.key + "\", found " + std::to_string(matches.size()));
    }
    record.emplace_back(field.key, matches[0].at(0));
  }
  return record;
}

std::vector<Pairs> parse_faxbot_monsterlist(std::string_view document) {
  std::vector<Pairs> monsters;
  for (const std::string& chunk : split_faxbot_monsterdata(splitLines(document), {})) {
    monsters.push_back(parse_faxbot_monster(chunk));
  }
  return monsters;
}

void save_faxbot_monsterlist(const std::vector<Pairs>& monsters) {
  writeCacheFileUnlessEmpty(kFaxbotListFile, show(monsters), !monsters.empty());
}

std::vector<Pairs> read_faxbot_monsterlist() { return read_data_file<std::vector<Pairs>>(kFaxbotListFile); }

}  // namespace quorvel
