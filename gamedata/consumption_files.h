// The consumption tables (fullness, drunkenness, spleen) and the plain copies
// of the equipment and modifier lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gamedata/data_download.h"

namespace quorvel {

// (item name in lower case, amount) in file order; a name may occur twice,
// and a lookup takes the first.
using ConsumptionTable = std::vector<std::pair<std::string, std::int64_t>>;

// The lookup form of an item name: each character (byte) mapped by the
// Unicode simple lower-case mapping of its code, A-Z and the Latin-1 capitals.
std::string lowerCaseName(std::string_view name);

// (lower-cased first field, second field as an integer); nothing when there
// are fewer than two fields or the second does not read as an integer (a
// trailing blank or carriage return included).
std::optional<std::pair<std::string, std::int64_t>> parse_consumption_row(const TsvRow& row);

// read_tsv_data_file of "fullness.txt", "inebriety.txt" or "spleenhit.txt".
ConsumptionTable read_consumption_table(std::string_view file_name);

// The amount of the first pair whose key equals `key` exactly.
std::optional<std::int64_t> lookupConsumption(const ConsumptionTable& table, std::string_view key);

// The plain copies of "modifiers.txt" and "equipment.txt", written for the
// scripts; this program never reads them.
inline constexpr const char* kModifiersCopy = "cache/files/modifiers.txt";
inline constexpr const char* kEquipmentCopy = "cache/files/equipment.txt";

// Fetches a data-directory file and writes its text unchanged to `target`,
// keeping the previous copy when the download is empty or only white space.
void copy_plain_data_file(std::string_view file_name, const std::string& target);

}  // namespace quorvel
