#include "scripting/gamedata_functions.h"

#include "base/script_ids.h"
#include "client/records.h"
#include "client/text_logs.h"
#include "gamedata/choice_spoilers.h"
#include "gamedata/faxbot_list.h"
#include "gamedata/pulverize_groups.h"
#include "gamedata/recipes_file.h"
#include "gamedata/semirares.h"
#include "scripting/lua_api.h"
#include "scripting/lua_import.h"
#include "scripting/lua_json.h"
#include "scripting/run_levels.h"

namespace quorvel {

std::shared_ptr<const ItemTables> load_item_tables(const RefType& ref) {
  auto& cell = *ref.session_data().item_data_cache;
  if (std::shared_ptr<const ItemTables> tables = cell.get()) return tables;
  // No lock: two first calls may both load; their tables are equal.
  auto tables = std::make_shared<const ItemTables>(readItemTables());
  cell.set(tables);
  return tables;
}

int get_faxbot_monsterlist(lua_State* L) {
  const std::vector<Pairs> records = read_faxbot_monsterlist();
  lua::lua_createtable(L, static_cast<int>(records.size()), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    push_string_pairs_table(L, records[i]);
    lua::lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

int get_pulverize_groups(lua_State* L) {
  const std::vector<PulverizeGroup> groups = read_pulverize_groups();
  lua::lua_createtable(L, static_cast<int>(groups.size()), 0);
  for (std::size_t i = 0; i < groups.size(); ++i) {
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
  // Read whole before anything is pushed: a bad record fails the call.
  const std::vector<ChoiceSpoiler> records = read_choice_spoilers();
  lua::lua_newtable(L);
  for (const ChoiceSpoiler& record : records) {
    lua::lua_pushinteger(L, static_cast<lua::LuaInteger>(record.choice_number));
    push_string_list_table(L, record.spoilers);
    lua::lua_rawset(L, -3);
  }
  return 1;
}

int get_semirare_encounters(lua_State* L) {
  push_string_list_table(L, read_semirares());
  return 1;
}

int get_item_data_by_name(lua_State* L, const RefType& ref) {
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
  const auto id = static_cast<std::int64_t>(number);  // toward zero, as lua_tointeger
  std::optional<Pairs> record = load_item_tables(ref)->findById(id);
  if (!record) return 0;
  push_string_pairs_table(L, *record);
  return 1;
}

std::string get_recipes() { return read_recipes_text(); }

void addGameDataScriptFunctions(ScriptFunctionRegistry& registry) {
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
  registry.add("get_recipes", {}, [](lua_State* L, const std::string& name, const RefType& ref) {
    lua::registerImportedFunction(L, name, std::function<std::string()>([ref] {
                                    return log_timed_action(ref, "get_recipes", [] { return get_recipes(); });
                                  }));
  });
}

}  // namespace quorvel
