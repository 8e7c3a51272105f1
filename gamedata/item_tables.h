// The item lookups over the records of cache/data/items: by id and by exact
// name. Built once and then shared read-only (safe for concurrent reads).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/printed_value.h"

namespace quorvel {

// The item records with an index by id and one by exact name; the later
// record wins on an equal key. An index that cannot be built (a record
// without an integer "id", or without "name") holds the reason instead, and
// every lookup through it fails with that InternalError. Ids are exact up to
// 2^53 (Lua numbers are doubles); a record whose id is larger is only left
// out of the by-id index.
struct ItemTables {
  using Index = std::variant<std::map<std::int64_t, Pairs>, std::string>;
  using NameIndex = std::variant<std::map<std::string, Pairs>, std::string>;
  Index by_id;
  NameIndex by_name;

  static ItemTables fromRecords(const std::vector<Pairs>& records);
  // Absent when no record has the key.
  std::optional<Pairs> findById(std::int64_t id) const;
  std::optional<Pairs> findByName(const std::string& name) const;
};

// The tables of cache/data/items as it is now; the failures of
// read_item_table are thrown.
ItemTables readItemTables();

}  // namespace quorvel
