/*
 * Gives scripts named values kept in the state tables. Both get_state and set_state first ask
 * canReadState, then let mapStateset turn the script's stateset and name into a table and key, and
 * only then touch the tables; a refusal at either step is a UserError. The registration at the end
 * binds these two functions and a fight reset to global names at their run levels.
 */
#include "scripting/state_functions.h"

#include <functional>
#include <optional>
#include <utility>

#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/records.h"
#include "persistence/state_tables.h"
#include "scripting/lua_cache.h"
#include "scripting/lua_import.h"
#include "scripting/run_levels.h"

namespace quorvel {

namespace {

// (table type, key) of a stateset and name; absent for a stateset that
// scripts may not use that way.
std::optional<std::pair<std::string, std::string>> mapStateset(const std::string& stateset,
                                                               const std::string& name, bool writing) {
  // Fight values live in the day table under a prefix: ("fight", "round") becomes ("day",
  // "fight.round"), so stateset "day" with the name "fight.round" reaches the same entry.
  if (stateset == "fight") return std::make_pair(std::string("day"), "fight." + name);
  // "character" can be read but not written: with `writing` true it falls through to nullopt,
  // which set_state reports as an error.
  if (stateset == "session" || stateset == "day" || stateset == "ascension" ||
      (!writing && stateset == "character"))
    return std::make_pair(stateset, name);
  return std::nullopt;
}

}  // namespace

std::string get_state(const RefType& ref, const std::string& stateset, const std::string& name) {
  if (!canReadState(ref))
    throw UserError("Error: Trying to get state \"" + name + "\" before state is available.");
  auto target = mapStateset(stateset, name, false);
  if (!target) throw UserError("cannot read stateset " + showText(stateset));
  // A script cannot tell a missing entry from an empty one, which matches set_state, where writing
  // the empty text removes the entry.
  return getState(ref, target->first, target->second).value_or("");
}

void set_state(const RefType& ref, const std::string& stateset, const std::string& name, const std::string& value) {
  if (!canReadState(ref))
    throw UserError("Error: Trying to set state \"" + name + "\" before state is available.");
  auto target = mapStateset(stateset, name, true);
  if (!target) throw UserError("cannot write to stateset " + showText(stateset));
  if (value.empty()) {
    unsetState(ref, target->first, target->second);
  } else {
    setState(ref, target->first, target->second, value);
  }
}

void addStateScriptFunctions(ScriptFunctionRegistry& registry) {
  registry.add("set_state", {"automate", "intercept", "process"},
               [](lua_State* state, const std::string& global, const RefType& ref) {
                 lua::registerImportedFunction(
                     state, global,
                     std::function<void(std::string, std::string, std::string)>(
                         [ref](std::string stateset, std::string name, std::string value) {
                           // servedRequestContext is applied at each call, not at registration: a
                           // cached state can serve later requests, while the captured ref is the
                           // one given when the function was registered.
                           set_state(servedRequestContext(ref), stateset, name, value);
                         }));
               });
  registry.add("get_state", {"automate", "intercept", "printer", "process"},
               [](lua_State* state, const std::string& global, const RefType& ref) {
                 lua::registerImportedFunction(
                     state, global,
                     std::function<std::string(std::string, std::string)>(
                         [ref](std::string stateset, std::string name) { return get_state(servedRequestContext(ref), stateset, name); }));
               });
  registry.add("reset_fight_state", {"printer", "process"},
               [](lua_State* state, const std::string& global, const RefType& ref) {
                 lua::registerImportedFunction(state, global,
                                               std::function<void()>([ref] { uglyhack_resetFightState(servedRequestContext(ref)); }));
               });
}

}  // namespace quorvel
