// The semi-rare encounter names, cache/data/semirares, taken from the
// encounter table of another game client's source file: entries of the form
// { "name", SEMIRARE }.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr const char* kSemiraresFile = "cache/data/semirares";

// The name of the line's entry, unchanged; a line holding two entries gives
// the text from the first name to the end of the last one.
std::optional<std::string> parse_semirare_line(std::string_view line);

// The names of all lines, in line order.
std::vector<std::string> parse_semirares(std::string_view source);

// Writes cache/data/semirares when "All The Rave" is among the names;
// otherwise prints "Error parsing semirares!" and keeps the previous file.
void save_semirares(const std::vector<std::string>& names);

// The names of cache/data/semirares in file order, as read_data_file reads
// them (a missing or malformed file throws).
std::vector<std::string> read_semirares();

}  // namespace quorvel
