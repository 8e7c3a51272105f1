/*
 * Turns rows of item descriptions into records and stores them in the item cache file. A row is
 * first cut down to its number and name; the save step then joins it with three consumption
 * tables, checks the result for two known names and decides whether the file on disk may be
 * replaced. A failed name check leaves the file alone, and so does an empty consumption table once
 * a file exists.
 */
#include "gamedata/items_file.h"

#include <filesystem>
#include <system_error>

#include "base/console_line.h"
#include "base/script_ids.h"
#include "gamedata/cache_file.h"

namespace quorvel {

namespace {

// The error_code overload does not throw: a path that cannot be examined counts as no previous
// file.
bool previousFileExists(const char* path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::optional<ItemRow> parse_item_desc_row(const TsvRow& row) {
  if (row.size() < 4) return std::nullopt;
  const ScriptIdReading number = readScriptId(row[0]);
  // This only prints; the next test does the rejecting, and it drops other unreadable ids
  // silently.
  if (number.kind == ScriptIdReading::Kind::TooLarge) printLine(droppedIdLine("item", row[0]));
  if (number.kind != ScriptIdReading::Kind::Exact) return std::nullopt;
  return ItemRow{number.value, row[3]};
}

ItemRecord make_item_record(const ConsumptionTable& fullness, const ConsumptionTable& drunkenness,
                            const ConsumptionTable& spleen, const ItemRow& row) {
  ItemRecord record{{"name", row.name}, {"id", show(row.number)}};
  const std::string key = lowerCaseName(row.name);
  const std::pair<const char*, const ConsumptionTable*> fields[] = {
      {"fullness", &fullness}, {"drunkenness", &drunkenness}, {"spleen", &spleen}};
  for (const auto& [field, table] : fields) {
    // An item absent from a table gets no field rather than a zero, so one found only in the
    // drunkenness table has just name, id and drunkenness. The look-up uses the lower-cased name
    // while the record keeps its own spelling.
    if (auto amount = lookupConsumption(*table, key)) record.emplace_back(field, show(*amount));
  }
  return record;
}

bool item_names_ok(const std::vector<ItemRecord>& table) {
  auto named = [&](const std::string& wanted) {
    for (const ItemRecord& record : table) {
      for (const auto& [field, value] : record) {
        if (field == "name" && value == wanted) return true;
      }
    }
    return false;
  };
  return named("Boris's Helm") && named("Orcish Frat House blueprints");
}

void save_item_table(const ConsumptionTable& fullness, const ConsumptionTable& drunkenness,
                     const ConsumptionTable& spleen, const std::vector<ItemRow>& rows) {
  std::vector<ItemRecord> table;
  table.reserve(rows.size());
  for (const ItemRow& row : rows) table.push_back(make_item_record(fullness, drunkenness, spleen, row));
  if (item_names_ok(table)) {
    // A consumption file that gave no row at all was an error page or a
    // changed format, not a game without such items: the table built from
    // it would lack that field on every item, so a previous table stays
    // whole. A first table is still written, without the field.
    bool keep_previous = false;
    if (previousFileExists(kItemsFile)) {
      const std::pair<const char*, const ConsumptionTable*> sources[] = {
          {"fullness.txt", &fullness}, {"inebriety.txt", &drunkenness}, {"spleenhit.txt", &spleen}};
      for (const auto& [file, consumption] : sources) {
        // No early exit after an empty table, so each one gets its own line.
        if (!consumption->empty()) continue;
        printLine(std::string("No data for ") + kItemsFile + " in " + file + "; keeping the previous file.");
        keep_previous = true;
      }
    }
    if (!keep_previous) writeCacheFile(kItemsFile, show(table));
    return;
  }
  printLine("  ---   ");
  printLine("Error parsing item names!");
  printLine("  ---   ");
  printLine("  " + std::to_string(table.size()) + " items, data:");
  // Nothing was written on this path, so the console gets the whole table.
  printLine("      " + show(table));
  printLine("  ---   ");
  printLine("Error parsing item names!");
  printLine("  ---   ");
}

std::vector<ItemRecord> read_item_table() { return read_data_file<std::vector<ItemRecord>>(kItemsFile); }

}  // namespace quorvel
