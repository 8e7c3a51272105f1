// Program functions callable from Lua.
//
// A program function reaches a script as a full userdata holding one handle
// to it, with the state's shared metatable "DravikImportedFunction" whose
// "__call" runs it and whose "__gc" releases the handle.
//
// Scripts can reach that metatable, give it to any userdata, call its
// handlers with anything, replace it in the registry or take "__gc" away.
// So the handlers know the state's own blocks by what no script can forge:
// the state's program data (lua_stateData, out of Lua's reach) keeps every
// live block with its handle, and a block also carries that data's address
// and its own serial, which only program code can write. Anything else is
// "called value is not a program function" and is never read as a handle.
// Closing the state releases every handle still alive, exactly once, also
// those whose "__gc" a script took away. A registry entry that is not the
// program's own metatable is replaced by a new one at the next push.
//
// The failure rule: program code never raises a Lua error itself. A function
// reports failure by pushing the error value (a string) and returning -1; the
// C function installed as "__call" (importedFunctionCallTrampoline) raises it
// after our code has returned. An exception derived from std::exception that
// escapes a raw function becomes the Lua error value what() (its shown
// text). A Lua error raised by Lua code that a raw function called back into
// passes on unchanged.
//
// Typed functions: registerImportedFunction(L, name, fn) with any callable
// whose parameters and result are stack values (lua_values.h); void results
// give the script one nil. Arguments are read from stack position 1 upward; a
// missing or unfitting one gives Lua's argument error
// "bad argument #n to '?' (string expected, got no value)" and fn does not
// run. Extra arguments are ignored.
//
// Thread-safety: handles are made and released on whichever thread runs the
// state; each handle is a separate heap object, so states on different
// threads do not interfere.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "scripting/lua_api.h"
#include "scripting/lua_values.h"

namespace quorvel::lua {

// Reads its arguments from stack positions 1 upward (the called value is no
// longer on the stack), pushes its results and returns their number, or
// returns -1 after pushing the error value.
using RawLuaFunction = std::function<int(lua_State*)>;

inline constexpr const char* kImportedFunctionMetatable = "DravikImportedFunction";

// Pushes one imported-function userdata owning `fn`. The name does not change
// what is pushed. Re-entrant: may run inside a call from Lua.
void pushImportedFunction(lua_State* L, const std::string& name, RawLuaFunction fn);

// The number of function handles alive in the whole process, in every build:
// each state's handles leave it at the latest when the state is closed.
std::size_t liveFunctionHandles();

extern "C" {
// The "__call" handler's body: removes the called value and runs the raw
// function; returns its result count (negative: error value on top).
int callImportedFunction(lua_State* L);
// "__gc": releases the handle of the collected userdata; always 0.
int releaseImportedFunction(lua_State* L);
// Installed as "__call": raises the error value when the function failed.
int importedFunctionCallTrampoline(lua_State* L);
}

// Leaves Lua's argument-error text for position `index` on top of the stack
// (raised and caught inside lua_cpcall) and returns -1.
int importArgError(int index, const std::string& message, lua_State* L);

// Pushes the shown text of the exception being handled; returns -1. Rethrows
// a Lua error instead (it must not be swallowed). Call only inside a catch.
int pushCurrentFailure(lua_State* L);

// The typed function interface: read arguments from `index` upward, run,
// push the one result.
template <typename Sig>
struct LuaImport;

template <typename R, typename... Args>
struct LuaImport<R(Args...)> {
  using Function = std::function<R(Args...)>;

  static int importCall(int index, const Function& fn, lua_State* L) {
    std::tuple<std::optional<std::remove_cvref_t<Args>>...> values;
    int failed = 0;
    readArgs(L, index, values, failed, std::index_sequence_for<Args...>{});
    if (failed != 0) {
      return importArgError(failed, argumentTypeMessage(L, expectedType(failed - index), failed), L);
    }
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... v) { fn(std::move(*v)...); }, values);
      pushValue(L, NoValue{});
    } else {
      pushValue(L, std::apply([&](auto&... v) -> R { return fn(std::move(*v)...); }, values));
    }
    return 1;
  }

 private:
  template <typename Tuple, std::size_t... I>
  static void readArgs([[maybe_unused]] lua_State* L, [[maybe_unused]] int index, [[maybe_unused]] Tuple& values,
                       [[maybe_unused]] int& failed, std::index_sequence<I...>) {
    // Stop at the first argument that does not read, in order.
    (void)((readOne<I>(L, index + static_cast<int>(I), values, failed)) && ...);
  }
  template <std::size_t I, typename Tuple>
  static bool readOne(lua_State* L, int at, Tuple& values, int& failed) {
    using A = std::remove_cvref_t<std::tuple_element_t<I, std::tuple<Args...>>>;
    std::get<I>(values) = peekValue<A>(L, at);
    if (!std::get<I>(values)) {
      failed = at;
      return false;
    }
    return true;
  }
  static LTYPE expectedType(int position) {
    static constexpr LTYPE kTypes[] = {valueType<Args>()..., LTYPE::TNONE};
    return kTypes[position];
  }
};

// Runs fn under a catch of every failure other than a Lua error: a failure
// pushes its shown text and gives -1. Prints nothing.
template <typename R, typename... Args>
int safeImportCall(const std::function<R(Args...)>& fn, lua_State* L) {
  try {
    return LuaImport<R(Args...)>::importCall(1, fn, L);
  } catch (...) {
    return pushCurrentFailure(L);
  }
}

// Stores fn, wrapped by safeImportCall, as the global `name` (replacing any
// earlier one); the stack is left as it was.
template <typename R, typename... Args>
void registerImportedFunction(lua_State* L, const std::string& name, std::function<R(Args...)> fn) {
  pushImportedFunction(L, name, [fn = std::move(fn)](lua_State* S) { return safeImportCall(fn, S); });
  lua_rawsetglobal(L, name);  // registration runs before any script code
}

template <typename F>
requires requires(F f) { std::function(f); }
void registerImportedFunction(lua_State* L, const std::string& name, F fn) {
  registerImportedFunction(L, name, std::function(std::move(fn)));
}

}  // namespace quorvel::lua
