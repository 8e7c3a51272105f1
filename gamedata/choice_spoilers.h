// The fallback choice spoilers, cache/data/choice-spoilers, cut out of the
// "var advOptions" object of a user script (the script is never run).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/printed_value.h"

namespace quorvel {

inline constexpr const char* kChoiceSpoilersFile = "cache/data/choice-spoilers";

// One record per entry line "<digits>:[<quoted texts>],": ("choice number",
// the digits as written) and ("spoilers", the shown list without its first
// text). Lines that do not fit are skipped; a choice number beyond 2^53,
// which scripts could not hold exactly, is dropped with a printed line.
std::vector<Pairs> parse_choice_spoilers(std::string_view script);

// Writes cache/data/choice-spoilers; no records keeps the previous file.
void save_choice_spoilers(const std::vector<Pairs>& records);

// One record of the file as scripts get it.
struct ChoiceSpoiler {
  std::int64_t choice_number = 0;
  std::vector<std::string> spoilers;
  bool operator==(const ChoiceSpoiler&) const = default;
};

// The records of cache/data/choice-spoilers in file order, each read from its
// first "choice number" (an integer) and its first "spoilers" (a printed
// text list), both under the whole-text rule. A record whose number is
// beyond 2^53, which no script could name exactly, is left out. A missing or
// malformed file throws as read_data_file does; a record that lacks either
// field or whose field does not read throws InternalError
// "Invalid choice spoiler, id: <printed record>".
std::vector<ChoiceSpoiler> read_choice_spoilers();

}  // namespace quorvel
