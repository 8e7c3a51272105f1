// Run levels and the functions each level offers to scripts.
//
// Every Lua state gets the common set, then the set of its run level, then
// "quorvel_debug_print" (added by the set-up itself). The units that supply
// script functions add them to the registry from an adder function of their
// own; run_levels.cc holds the one list of adders, in registration order.
// To offer a function: write `void addXxxScriptFunctions(ScriptFunctionRegistry&)`
// in your unit, declare it in your header, and append it to kScriptFunctionUnits
// in run_levels.cc.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scripting/lua_import.h"

struct lua_State;

namespace quorvel {

struct RefType;

// The five run levels, compared as exact texts.
inline constexpr std::array<std::string_view, 5> kRunLevels = {"automate", "intercept", "printer", "process",
                                                               "whenever"};
bool isRunLevel(std::string_view level);

// Puts one function into a state as the global `name`, bound to `ref` (the
// context of the state's set-up, kept for the state's whole life; raw
// functions get it with the Cookie and User-Agent of the request served, and
// every typed one that can reach the game asks for that itself, see
// servedRequestContext in lua_cache.h). Typed
// functions register through the binding's registerImportedFunction, raw ones
// through register_raw_lua_function.
using ScriptFunctionInstaller = std::function<void(lua_State* state, const std::string& name, const RefType& ref)>;

// A raw function bound to the set-up's context: reads its arguments from the
// stack, pushes its results and returns their number.
using BoundRawFunction = std::function<int(lua_State* state, const RefType& ref)>;

// The script functions of the run levels: each name with its levels and installer.
class ScriptFunctionRegistry {
 public:
  // Adds `name` to the sets of `levels`; the empty list means the common set
  // (every level). Fails with InternalError for a name added twice or a level
  // that is not one of the five.
  void add(const std::string& name, std::vector<std::string> levels, ScriptFunctionInstaller install);
  // A raw function, registered through register_raw_lua_function so that its
  // failures print "lua error in <name>: ..." and reach the script as Lua errors.
  void addRaw(const std::string& name, std::vector<std::string> levels, BoundRawFunction fn);
  // A typed function: `make(ref)` gives the callable bound to the set-up's
  // context (texts in, a text or nothing out), registered through
  // registerImportedFunction, e.g.
  //   r.addTyped("get_state", {"automate", ...}, [](const RefType& ref) {
  //     return [ref](std::string stateset, std::string name) { ... };
  //   });
  template <typename Make>
  void addTyped(const std::string& name, std::vector<std::string> levels, Make make) {
    add(name, std::move(levels),
        [make = std::move(make)](lua_State* state, const std::string& global, const RefType& ref) {
          lua::registerImportedFunction(state, global, make(ref));
        });
  }

  // Registers the common set, then the set of `level`, each in the order
  // added. A level that is not one of the five fails with InternalError
  // "Invalid Lua run level: " + level after the common set is registered.
  void installInto(lua_State* state, const std::string& level, const RefType& ref) const;

  // The names a state of `level` gets, in registration order (common first).
  std::vector<std::string> namesFor(const std::string& level) const;

 private:
  // One registered function.
  struct Entry {
    std::string name;
    std::vector<std::string> levels;  // empty: every level
    ScriptFunctionInstaller install;
  };
  std::vector<Entry> entries_;
};

// The process-wide registry, built on first use from the list of adders.
// Read-only afterwards; safe for concurrent use.
const ScriptFunctionRegistry& scriptFunctionRegistry();

// Step of the set-up: the common set and the set of `level`.
void register_level_functions(lua_State* state, const std::string& level, const RefType& ref);

}  // namespace quorvel
