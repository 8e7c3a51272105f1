// The faxbot's monster list, cache/data/faxbot-monsterlist, taken out of the
// faxbot's XML document by marker lines and patterns (no XML parser).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/printed_value.h"

namespace quorvel {

inline constexpr const char* kFaxbotListFile = "cache/data/faxbot-monsterlist";

// The chunks between lines exactly "<monsterdata>" and "</monsterdata>"
// (markers included), each run together without line breaks. `accumulator`
// holds the lines gathered before `lines` (empty for a whole document).
std::vector<std::string> split_faxbot_monsterdata(const std::vector<std::string>& lines,
                                                  std::vector<std::string> accumulator);

// ("name", actual_name), ("command", command), ("category", category),
// ("description", name): each element exactly once, its text unchanged.
// Throws InternalError naming the first field that is missing or repeated.
Pairs parse_faxbot_monster(std::string_view chunk);

std::vector<Pairs> parse_faxbot_monsterlist(std::string_view document);

// Writes cache/data/faxbot-monsterlist; no monsters keeps the previous file.
void save_faxbot_monsterlist(const std::vector<Pairs>& monsters);

// The records of cache/data/faxbot-monsterlist in file order, as
// read_data_file reads them (a missing or malformed file throws).
std::vector<Pairs> read_faxbot_monsterlist();

}  // namespace quorvel
