// The game data functions of scripts: the cached data files under
// cache/data/ read back through their readers in gamedata/, and the
// per-session item tables.
//
// Every function runs on the thread that runs the script holding its state.
// The item tables of a session are built once and then shared read-only.
#pragma once

#include <memory>
#include <string>

#include "gamedata/item_tables.h"

struct lua_State;

namespace quorvel {

struct RefType;
class ScriptFunctionRegistry;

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
