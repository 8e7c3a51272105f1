// The game and program information functions of scripts: links to game
// pages, the player id and character name, game-API queries, the character
// pane, the state flag, the scripting switch, timed intervals, the shutdown
// key and the versions.
//
// Every function runs on the thread that runs the script holding its state
// and works on the context (RefType) of that state's set-up.
#pragma once

#include <optional>
#include <string>

#include "base/text.h"

struct lua_State;

namespace quorvel {

struct RefType;
class ScriptFunctionRegistry;

// The link to a game page: the url unchanged without parameters, else its
// path, "?" and the form-encoded parameters ("[" and "]" as %5B and %5D).
// Fails with UserError "make_href error: unknown url ..." for a url that
// does not parse, whose path does not begin with "/" or that has a query,
// and "make_href error: uri ... not recognized." when the built link does
// not parse.
std::string make_href(const std::string& url, const std::optional<Params>& params);

// The decimal player id of a character, "-1" when the game names none.
std::string get_player_id(const RefType& ref, const std::string& name);

// The raw functions behind the Lua globals of the same names.
int make_href_func(lua_State* L);
int get_api_itemid_info(lua_State* L, const RefType& ref);
int get_status_info(lua_State* L, const RefType& ref);
int get_inventory_counts(lua_State* L, const RefType& ref);
int block_lua_scripting(lua_State* L, const RefType& ref);
int quorvel_log_time_interval(lua_State* L, const RefType& ref);
int get_shutdown_secret_key(lua_State* L, const RefType& ref);

// Adds the functions of the common set and of their levels.
void addInfoScriptFunctions(ScriptFunctionRegistry& registry);

}  // namespace quorvel
