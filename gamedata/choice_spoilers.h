// The fallback choice spoilers, cache/data/choice-spoilers, cut out of the
// "var advOptions" object of a user script (the script is never run).
#pragma once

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

}  // namespace quorvel
