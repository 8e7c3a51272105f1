// The game data functions of scripts: the cached data files under
// cache/data/ read back, and the per-session item tables.
//
// Every function runs on the thread that runs the script holding its state.
// The item tables of a session are built once and then shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/exceptions.h"
#include "base/printed_value.h"

struct lua_State;

namespace quorvel {

struct RefType;
class ScriptFunctionRegistry;

// The whole file as text; a missing or unreadable file throws
// std::system_error naming the path.
std::string readWholeDataFile(const std::string& path);

// Prints the four lines "=== ERROR ===", "Error reading data file: <path>",
// the file text, "=== ERROR ===" and throws InternalError
// "Failed to read data file: <path>".
[[noreturn]] void failDataFileRead(const std::string& path, const std::string& text);

// The file read as one printed value of kind T (nothing or one line feed
// after it).
template <class T>
T read_data_file(const std::string& path) {
  const std::string text = readWholeDataFile(path);
  std::optional<T> value = safeRead<T>(text);
  if (!value) failDataFileRead(path, text);
  return std::move(*value);
}

// The item records of cache/data/items with an index by id and one by exact
// name; the later record wins on an equal key. An index that cannot be
// built (a record without an integer "id", or without "name") holds the
// reason instead, and every lookup through it fails with that InternalError.
// Ids are exact up to 2^53 (Lua numbers are doubles); a record whose id is
// larger is only left out of the by-id index.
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

// The session's tables, loaded from cache/data/items on first use. A failed
// load leaves the cell empty, so the next call tries again.
std::shared_ptr<const ItemTables> load_item_tables(const RefType& ref);

// The raw functions behind the Lua globals of the same names.
int get_faxbot_monsterlist(lua_State* L);
int get_pulverize_groups(lua_State* L);
int get_fallback_choicespoilers(lua_State* L);
int get_semirare_encounters(lua_State* L);
int get_item_data_by_name(lua_State* L, const RefType& ref);
int get_item_data_by_id(lua_State* L, const RefType& ref);
// The text of cache/data/recipes, unchanged.
std::string get_recipes();

// Adds the seven functions to the common set, each timed in the Lua log.
void addGameDataScriptFunctions(ScriptFunctionRegistry& registry);

}  // namespace quorvel
