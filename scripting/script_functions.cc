/*
 * Turns C++ callables into Lua functions whose exceptions become Lua errors, and reads the
 * arguments such functions take. Registration wraps the callable first and then pops the wrapped
 * value into a global. The argument readers report bad input by throwing UserError, which the
 * wrapper prints and hands to the script as text, so a wrapped function can call them without
 * handling failures itself.
 */
#include "scripting/script_functions.h"

#include <utility>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "scripting/lua_values.h"

namespace quorvel {

using namespace lua;

namespace {

// One write per line, so lines of concurrent scripts do not mix.
void printFailureLine(const std::string& line) { printLine(line); }

// Turns a top-relative index into one that stays right after further pushes: with five values on
// the stack, -1 becomes 5 + (-1) + 1 = 5. Positive indices, and pseudo-indices at or below
// LUA_REGISTRYINDEX, come back unchanged.
int absoluteIndex(lua_State* L, int index) {
  return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(L) + index + 1 : index;
}

}  // namespace

void wrap_raw_lua_function(lua_State* L, RawLuaFunction fn, const std::string& name) {
  pushImportedFunction(L, name, [fn = std::move(fn), name](lua_State* S) -> int {
    try {
      return fn(S);
    } catch (...) {
      // A Lua error from Lua code that fn called back into is already the
      // script's error; it passes on with its own value.
      if (currentExceptionIsLuaError()) throw;
      const std::string shown = displayCurrentException();
      printFailureLine("lua error in " + name + ": " + shown);
      lua_pushbytes(S, shown);
      // The negative count marks the text just pushed as the error value rather than a result.
      return -1;
    }
  });
}

void register_raw_lua_function(lua_State* L, const std::string& name, RawLuaFunction fn) {
  wrap_raw_lua_function(L, std::move(fn), name);
  lua_rawsetglobal(L, name);  // registration runs before any script code
}

Params read_params_table(lua_State* L, int index) {
  index = absoluteIndex(L, index);
  const int top = lua_gettop(L);
  Params pairs;
  try {
    for (LuaInteger i = 1;; ++i) {
      lua_pushinteger(L, i);
      lua_gettable(L, index);
      const LTYPE element = lua_type(L, -1);
      if (element == LTYPE::TNIL) break;
      if (element != LTYPE::TTABLE) throw UserError("Wrong types for params table");
      const int entry = lua_gettop(L);
      std::optional<std::string> key;
      std::optional<std::string> value;
      lua_pushnil(L);
      while (lua_next(L, entry)) {
        const LTYPE kt = lua_type(L, -2);
        const LTYPE vt = lua_type(L, -1);
        if (kt != LTYPE::TSTRING || vt != LTYPE::TSTRING) {
          throw UserError("Table keys/values are not strings: " + show(std::pair(Name{show(kt)}, Name{show(vt)})));
        }
        // Both are strings, so reading them leaves the key as lua_next needs it.
        const std::string field = lua_tobytes(L, -2);
        // Other field names are ignored, but the type check above still applies to them: an extra
        // note = 5 fails the whole table.
        if (field == "key") {
          key = lua_tobytes(L, -1);
        } else if (field == "value") {
          value = lua_tobytes(L, -1);
        }
        // Drops the value only; the key must stay on top, because the next lua_next call continues
        // from it.
        lua_pop(L, 1);
      }
      if (!key || !value) throw UserError("key or value missing from param table");
      lua_pop(L, 1);
      pairs.emplace_back(std::move(*key), std::move(*value));
    }
  } catch (const std::exception&) {
    lua_settop(L, top);
    throw;
  }
  // The nil that ended the loop is still on the stack and goes here.
  lua_settop(L, top);
  return pairs;
}

std::vector<std::string> readRequiredTextArgs(lua_State* L, const std::string& function, int count) {
  if (lua_gettop(L) < count) throw UserError("Not enough parameters to " + function);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    std::optional<std::string> text = peekValue<std::string>(L, i);
    if (!text) throw UserError("Wrong parameters to " + function);
    args.push_back(std::move(*text));
  }
  return args;
}

std::optional<Params> readOptionalParamsTable(lua_State* L, const std::string& function, int k) {
  if (lua_gettop(L) < k || lua_isnil(L, k)) return std::nullopt;
  if (!lua_istable(L, k)) throw UserError(function + " parameter " + std::to_string(k) + " is not a table");
  return read_params_table(L, k);
}

}  // namespace quorvel
