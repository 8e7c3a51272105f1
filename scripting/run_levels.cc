/*
 * Collects the script functions of all units in one registry and installs the right ones into a
 * new Lua state. The first call of scriptFunctionRegistry runs the adders in list order, and each
 * adds entries that name their levels. register_level_functions then walks those entries for one
 * state, common ones first, and runs their installers.
 */
#include "scripting/run_levels.h"

#include <algorithm>
#include <utility>

#include "base/exceptions.h"
#include "client/records.h"
#include "scripting/chat_state_functions.h"
#include "scripting/gamedata_functions.h"
#include "scripting/info_functions.h"
#include "scripting/lua_cache.h"
#include "scripting/lua_json.h"
#include "scripting/script_functions.h"
#include "scripting/state_functions.h"
#include "scripting/submit_page.h"

namespace quorvel {

namespace {

using UnitAdder = void (*)(ScriptFunctionRegistry&);

// Every unit that offers functions to scripts, in registration order. Append
// your unit's adder here once its functions exist.
constexpr UnitAdder kScriptFunctionUnits[] = {
    &addStateScriptFunctions,  // set_state and get_state come before the page functions
    &addSubmitPageScriptFunctions,
    &addJsonScriptFunctions,
    &addGameDataScriptFunctions,
    &addInfoScriptFunctions,  // before chat: get_character_name and get_player_id come first
    &addChatStateScriptFunctions,  // keep last: after get_character_name and get_player_id
};

// False for an empty list, so common entries are not installed again in the level pass.
bool offeredAt(const std::vector<std::string>& levels, const std::string& level) {
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

}  // namespace

bool isRunLevel(std::string_view level) {
  return std::find(kRunLevels.begin(), kRunLevels.end(), level) != kRunLevels.end();
}

void ScriptFunctionRegistry::add(const std::string& name, std::vector<std::string> levels,
                                 ScriptFunctionInstaller install) {
  // Names must be unique across all levels, even where the level sets don't overlap. Both checks
  // run before the push_back, so a refused entry leaves the registry unchanged.
  for (const Entry& e : entries_) {
    if (e.name == name) throw InternalError("Script function registered twice: " + name);
  }
  for (const std::string& level : levels) {
    if (!isRunLevel(level)) throw InternalError("Invalid Lua run level: " + level);
  }
  entries_.push_back(Entry{name, std::move(levels), std::move(install)});
}

void ScriptFunctionRegistry::addRaw(const std::string& name, std::vector<std::string> levels, BoundRawFunction fn) {
  add(name, std::move(levels), [fn = std::move(fn)](lua_State* state, const std::string& global, const RefType& ref) {
    // The outer function runs once per state, this inner one at each script call. It holds its own
    // copies of fn and ref, and asks servedRequestContext anew each time so that a reused state
    // sees the request being served.
    register_raw_lua_function(state, global, [fn, ref](lua_State* s) { return fn(s, servedRequestContext(ref)); });
  });
}

void ScriptFunctionRegistry::installInto(lua_State* state, const std::string& level, const RefType& ref) const {
  // Two passes put common functions first whatever the order of adding: a level entry A added
  // before a common entry B is installed after it.
  for (const Entry& e : entries_) {
    if (e.levels.empty()) e.install(state, e.name, ref);
  }
  if (!isRunLevel(level)) throw InternalError("Invalid Lua run level: " + level);
  for (const Entry& e : entries_) {
    if (offeredAt(e.levels, level)) e.install(state, e.name, ref);
  }
}

// Must follow the same two passes as installInto to report the true order; unlike it, an unknown
// level doesn't throw and yields just the common names.
std::vector<std::string> ScriptFunctionRegistry::namesFor(const std::string& level) const {
  std::vector<std::string> names;
  for (const Entry& e : entries_) {
    if (e.levels.empty()) names.push_back(e.name);
  }
  for (const Entry& e : entries_) {
    if (offeredAt(e.levels, level)) names.push_back(e.name);
  }
  return names;
}

const ScriptFunctionRegistry& scriptFunctionRegistry() {
  // Built in a local and then kept as const, so no caller sees a half-filled registry. If an adder
  // throws, the exception reaches the caller and the next call builds again from scratch.
  static const ScriptFunctionRegistry registry = [] {
    ScriptFunctionRegistry r;
    for (UnitAdder adder : kScriptFunctionUnits) adder(r);
    return r;
  }();
  return registry;
}

void register_level_functions(lua_State* state, const std::string& level, const RefType& ref) {
  scriptFunctionRegistry().installInto(state, level, ref);
}

}  // namespace quorvel
