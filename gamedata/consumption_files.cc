/*
 * Reads name-and-amount tables into a list searched from the front, and copies other data files to
 * the cache as they are. Names are lower-cased when rows are parsed but not in lookupConsumption,
 * so callers must pass a key already in that form.
 */
#include "gamedata/consumption_files.h"

#include "base/printed_value.h"
#include "gamedata/cache_file.h"

namespace quorvel {

std::string lowerCaseName(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    // Plain char may be signed, which would make 0xC0 and above negative and fail the range tests
    // below.
    unsigned char c = static_cast<unsigned char>(ch);
    // 0xC4 becomes 0xE4; 0xD7 is the Latin-1 multiplication sign and has no lower case.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) ch = static_cast<char>(c + 0x20);
  }
  return out;
}

std::optional<std::pair<std::string, std::int64_t>> parse_consumption_row(const TsvRow& row) {
  if (row.size() < 2) return std::nullopt;
  std::optional<std::int64_t> amount = safeRead<std::int64_t>(row[1]);
  if (!amount) return std::nullopt;
  return std::make_pair(lowerCaseName(row[0]), *amount);
}

ConsumptionTable read_consumption_table(std::string_view file_name) {
  return read_tsv_data_file<std::pair<std::string, std::int64_t>>(file_name, parse_consumption_row);
}

std::optional<std::int64_t> lookupConsumption(const ConsumptionTable& table, std::string_view key) {
  for (const auto& [name, amount] : table) {
    if (name == key) return amount;
  }
  return std::nullopt;
}

void copy_plain_data_file(std::string_view file_name, const std::string& target) {
  std::string text = data_file_urls(file_name);
  writeCacheFileUnlessEmpty(target, text, !isBlankText(text));
}

}  // namespace quorvel
