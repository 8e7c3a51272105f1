/*
 * Gives scripts the contents of the data files under cache/data, mostly as Lua tables. The list
 * functions call read_data_file anew each time, while the two item lookups share indexes by id and
 * by name that load_item_tables builds on first use and keeps in the session's cache cell. The
 * functions taking a lua_State work on its stack directly and return how many results they pushed;
 * get_recipes hands back the file's text unparsed. addGameDataScriptFunctions registers them all,
 * wrapped in log_timed_action.
 */
#include "scripting/gamedata_functions.h"

#include <cerrno>
#include <system_error>

#include "base/console_line.h"
#include "client/records.h"
#include "base/script_ids.h"
#include "base/os_helpers.h"
#include "base/system_error.h"
#include "client/text_logs.h"
#include "scripting/lua_api.h"
#include "scripting/lua_import.h"
#include "scripting/lua_json.h"
#include "scripting/run_levels.h"

namespace quorvel {

namespace {

constexpr const char* kItems = "cache/data/items";
constexpr const char* kFaxbot = "cache/data/faxbot-monsterlist";
constexpr const char* kPulverize = "cache/data/pulverize-groups";
constexpr const char* kChoiceSpoilers = "cache/data/choice-spoilers";
constexpr const char* kSemirares = "cache/data/semirares";
constexpr const char* kRecipes = "cache/data/recipes";

// The pointer leads into `record` and is good for as long as that lives; null means no such field.
const std::string* firstField(const Pairs& record, const std::string& field) {
  for (const auto& [name, value] : record) {
    if (name == field) return &value;
  }
  return nullptr;
}

// The variant holds either the index or the text of what broke it. The failure is raised at
// lookup, so a broken name index does not stop lookups by id.
template <class Map>
std::optional<Pairs> findIn(const std::variant<Map, std::string>& index, const typename Map::key_type& key) {
  if (const std::string* failure = std::get_if<std::string>(&index)) throw InternalError(*failure);
  const Map& map = std::get<Map>(index);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string readWholeDataFile(const std::string& path) {
  if (std::optional<std::string> text = readFileIfPresent(path)) return std::move(*text);
  throwSystemError(ENOENT, path + ": openFile");
}

// The console gets the full text, the exception just the path.
void failDataFileRead(const std::string& path, const std::string& text) {
  printLine("=== ERROR ===\nError reading data file: " + path + "\n" + text + "\n=== ERROR ===");
  throw InternalError("Failed to read data file: " + path);
}

ItemTables ItemTables::fromRecords(const std::vector<Pairs>& records) {
  ItemTables tables;
  std::map<std::int64_t, Pairs> by_id;
  std::map<std::string, Pairs> by_name;
  std::optional<std::string> id_failure;
  std::optional<std::string> name_failure;
  for (const Pairs& record : records) {
    // After its first failure an index takes no more records, so the error names the first bad
    // record; the other index goes on filling.
    if (!id_failure) {
      const std::string* id_text = firstField(record, "id");
      const ScriptIdReading id = id_text ? readScriptId(*id_text) : ScriptIdReading{};
      if (id.kind == ScriptIdReading::Kind::Exact) {
        // A later record with the same id replaces the earlier one.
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
  // One bad record gives up the whole index: with ids 1 and 2 and a third that is not an integer,
  // findById raises the failure even for 1, while findByName still answers.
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

std::shared_ptr<const ItemTables> load_item_tables(const RefType& ref) {
  auto& cell = *ref.session_data().item_data_cache;
  if (std::shared_ptr<const ItemTables> tables = cell.get()) return tables;
  // No lock: two first calls may both load; their tables are equal.
  auto tables = std::make_shared<const ItemTables>(ItemTables::fromRecords(read_data_file<std::vector<Pairs>>(kItems)));
  // Set after the load, so a file that fails to read leaves the cell empty and the next call tries
  // again. A failed index does not throw here and is cached along with its failure.
  cell.set(tables);
  return tables;
}

int get_faxbot_monsterlist(lua_State* L) {
  const auto records = read_data_file<std::vector<Pairs>>(kFaxbot);
  lua::lua_createtable(L, static_cast<int>(records.size()), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    push_string_pairs_table(L, records[i]);
    // The record's table is on top of the stack and the list just below it at -2; Lua lists count
    // from 1, hence i + 1.
    lua::lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

int get_pulverize_groups(lua_State* L) {
  const auto groups = read_data_file<std::vector<std::pair<std::string, std::vector<std::int64_t>>>>(kPulverize);
  lua::lua_createtable(L, static_cast<int>(groups.size()), 0);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Each group becomes {label = ..., items = {[id] = true}}, so a script tests membership with
    // items[id] instead of searching a list.
    lua::lua_createtable(L, 0, 2);
    lua::lua_pushbytes(L, groups[i].first);
    lua::lua_setfield(L, -2, "label");
    lua::lua_newtable(L);
    for (std::int64_t id : groups[i].second) {
      if (id > kMaxExactScriptInteger || id < -kMaxExactScriptInteger) continue;  // no key a script could use
      lua::lua_pushinteger(L, static_cast<lua::LuaInteger>(id));
      lua::lua_pushboolean(L, true);
      lua::lua_rawset(L, -3);
    }
    lua::lua_setfield(L, -2, "items");
    lua::lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

int get_fallback_choicespoilers(lua_State* L) {
  const auto records = read_data_file<std::vector<Pairs>>(kChoiceSpoilers);
  lua::lua_newtable(L);
  for (const Pairs& record : records) {
    const std::string* number_text = firstField(record, "choice number");
    const std::string* spoilers_text = firstField(record, "spoilers");
    const ScriptIdReading number = number_text ? readScriptId(*number_text) : ScriptIdReading{};
    // A number no script can name exactly leaves out only its own record.
    if (number.kind == ScriptIdReading::Kind::TooLarge) continue;
    std::optional<std::vector<std::string>> spoilers =
        spoilers_text ? safeRead<std::vector<std::string>>(*spoilers_text) : std::nullopt;
    // Other faults in a record end the whole call. A record with a too large number was skipped
    // above, so its spoilers are never checked.
    if (number.kind != ScriptIdReading::Kind::Exact || !spoilers) {
      throw InternalError("Invalid choice spoiler, id: " + show(record));
    }
    // Keyed by the choice number, not by position, so of two records with the same number the
    // later one stays.
    lua::lua_pushinteger(L, static_cast<lua::LuaInteger>(number.value));
    push_string_list_table(L, *spoilers);
    lua::lua_rawset(L, -3);
  }
  return 1;
}

int get_semirare_encounters(lua_State* L) {
  push_string_list_table(L, read_data_file<std::vector<std::string>>(kSemirares));
  return 1;
}

int get_item_data_by_name(lua_State* L, const RefType& ref) {
  // lua_isstring is true for numbers too. Returning no results, which a script sees as nil, stands
  // for a bad argument as well as for an unknown name.
  if (lua::lua_gettop(L) < 1 || !lua::lua_isstring(L, 1)) return 0;
  const std::string name = lua::lua_tobytes(L, 1);
  std::optional<Pairs> record = load_item_tables(ref)->findByName(name);
  if (!record) return 0;
  push_string_pairs_table(L, *record);
  return 1;
}

int get_item_data_by_id(lua_State* L, const RefType& ref) {
  if (lua::lua_gettop(L) < 1 || !lua::lua_isnumber(L, 1)) return 0;
  // Beyond 2^53 no id is held exactly, and converting a larger double to an
  // integer is undefined: such an argument names no item.
  const double number = lua::lua_tonumber(L, 1);
  if (!isWithinScriptIdRange(number)) return 0;
  // A fraction is dropped, so 12.9 looks up item 12.
  const auto id = static_cast<std::int64_t>(number);  // toward zero, as lua_tointeger
  std::optional<Pairs> record = load_item_tables(ref)->findById(id);
  if (!record) return 0;
  push_string_pairs_table(L, *record);
  return 1;
}

std::string get_recipes() { return readWholeDataFile(kRecipes); }

void addGameDataScriptFunctions(ScriptFunctionRegistry& registry) {
  // `name` and `fn` are captured by value because the returned closure outlives this call; the
  // names passed below are string literals, so the pointer stays valid.
  auto timed = [](const char* name, int (*fn)(lua_State*)) {
    return [name, fn](lua_State* L, const RefType& ref) { return log_timed_action(ref, name, [&] { return fn(L); }); };
  };
  auto timedWithRef = [](const char* name, int (*fn)(lua_State*, const RefType&)) {
    return [name, fn](lua_State* L, const RefType& ref) {
      return log_timed_action(ref, name, [&] { return fn(L, ref); });
    };
  };
  registry.addRaw("get_semirare_encounters", {}, timed("get_semirare_encounters", &get_semirare_encounters));
  registry.addRaw("get_item_data_by_id", {}, timedWithRef("get_item_data_by_id", &get_item_data_by_id));
  registry.addRaw("get_item_data_by_name", {}, timedWithRef("get_item_data_by_name", &get_item_data_by_name));
  registry.addRaw("get_fallback_choicespoilers", {},
                  timed("get_fallback_choicespoilers", &get_fallback_choicespoilers));
  registry.addRaw("get_pulverize_groups", {}, timed("get_pulverize_groups", &get_pulverize_groups));
  registry.addRaw("get_faxbot_monsterlist", {}, timed("get_faxbot_monsterlist", &get_faxbot_monsterlist));
  // Registered with add, not addRaw: registerImportedFunction turns the returned string into a Lua
  // result, and the timing runs at each call rather than at registration.
  registry.add("get_recipes", {}, [](lua_State* L, const std::string& name, const RefType& ref) {
    lua::registerImportedFunction(L, name, std::function<std::string()>([ref] {
                                    return log_timed_action(ref, "get_recipes", [] { return get_recipes(); });
                                  }));
  });
}

}  // namespace quorvel
