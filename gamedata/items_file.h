// The item table, cache/data/items: one record per item of "itemdescs.txt"
// with its number, its name and its consumption values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/printed_value.h"
#include "gamedata/consumption_files.h"
#include "gamedata/data_download.h"

namespace quorvel {

// One row of the items file: the item's number and its name.
struct ItemRow {
  std::int64_t number = 0;
  std::string name;
};

// ("name", name), ("id", number), then "fullness", "drunkenness" and "spleen"
// where the item has them, in that order.
using ItemRecord = Pairs;

inline constexpr const char* kItemsFile = "cache/data/items";

// (first field as an integer, fourth field); nothing for fewer than four
// fields or a first field that is not an integer. An id beyond 2^53, which
// scripts could not look up exactly, is dropped with a printed line.
std::optional<ItemRow> parse_item_desc_row(const TsvRow& row);

ItemRecord make_item_record(const ConsumptionTable& fullness, const ConsumptionTable& drunkenness,
                            const ConsumptionTable& spleen, const ItemRow& row);

// Both "Boris's Helm" and "Orcish Frat House blueprints" are named.
bool item_names_ok(const std::vector<ItemRecord>& table);

// Builds the item table; writes cache/data/items when item_names_ok holds,
// otherwise prints the diagnostic block and keeps the previous file. An
// empty consumption table also keeps a previous file whole, with one line
// "No data for cache/data/items in <file>; keeping the previous file." per
// empty table; with no previous file the table is written without it.
void save_item_table(const ConsumptionTable& fullness, const ConsumptionTable& drunkenness,
                     const ConsumptionTable& spleen, const std::vector<ItemRow>& rows);

// The records of cache/data/items in file order, as read_data_file reads
// them (a missing or malformed file throws).
std::vector<ItemRecord> read_item_table();

}  // namespace quorvel
