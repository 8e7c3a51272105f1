/*
 * Builds two lookup maps from the item records in one pass, by id and by exact name. Each index
 * ends as a complete map or as a message about the first record that spoiled it, so one can fail
 * while the other still answers. A bad record does not make fromRecords throw; findIn raises the
 * stored message at lookup.
 */
#include "gamedata/item_tables.h"

#include "base/exceptions.h"
#include "base/script_ids.h"
#include "gamedata/cache_file.h"
#include "gamedata/items_file.h"

namespace quorvel {

namespace {

template <class Map>
std::optional<Pairs> findIn(const std::variant<Map, std::string>& index, const typename Map::key_type& key) {
  // The variant holds text only when building failed, so this test must come before std::get takes
  // the map.
  if (const std::string* failure = std::get_if<std::string>(&index)) throw InternalError(*failure);
  const Map& map = std::get<Map>(index);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

ItemTables ItemTables::fromRecords(const std::vector<Pairs>& records) {
  ItemTables tables;
  std::map<std::int64_t, Pairs> by_id;
  std::map<std::string, Pairs> by_name;
  std::optional<std::string> id_failure;
  std::optional<std::string> name_failure;
  for (const Pairs& record : records) {
    // Once a failure is recorded this index is given up, so the first message is kept while names
    // are still gathered.
    if (!id_failure) {
      const std::string* id_text = firstField(record, "id");
      const ScriptIdReading id = id_text ? readScriptId(*id_text) : ScriptIdReading{};
      if (id.kind == ScriptIdReading::Kind::Exact) {
        // Assignment overwrites, which lets the later of two records with the same id win; emplace
        // would keep the earlier.
        by_id[id.value] = record;
      } else if (id.kind == ScriptIdReading::Kind::NotAnInteger) {
        id_failure = "Item record without an integer \"id\": " + show(record);
      }
      // An id no script can name exactly (from a file written before the
      // loader dropped them) is only left out of this index.
    }
    if (!name_failure) {
      if (const std::string* name = firstField(record, "name")) {
        by_name[*name] = record;
      } else {
        name_failure = "Item record without a \"name\": " + show(record);
      }
    }
  }
  if (id_failure) {
    tables.by_id = *id_failure;
  } else {
    tables.by_id = std::move(by_id);
  }
  if (name_failure) {
    tables.by_name = *name_failure;
  } else {
    tables.by_name = std::move(by_name);
  }
  return tables;
}

std::optional<Pairs> ItemTables::findById(std::int64_t id) const { return findIn(by_id, id); }

std::optional<Pairs> ItemTables::findByName(const std::string& name) const { return findIn(by_name, name); }

ItemTables readItemTables() { return ItemTables::fromRecords(read_item_table()); }

}  // namespace quorvel
