// Lua helpers for tests: running a chunk or an expression for its one
// result, probe-script helpers, and a bare Lua state for the tests of the Lua
// binding (the standard libraries and nothing else, closed by the
// destructor; one thread at a time).
#pragma once

#include <string>

#include "scripting/lua_api.h"

namespace quorvel::testing {

// Runs `chunk` under lua_pcall for one result: its bytes, or "error: " and
// the error value's bytes. The stack is left as found.
inline std::string luaResultOf(lua_State* L, const std::string& chunk) {
  const int top = lua::lua_gettop(L);
  std::string out;
  if (lua::luaL_loadstring(L, chunk) != 0 || lua::lua_pcall(L, 0, 1, 0) != 0) {
    out = "error: " + lua::lua_tobytes(L, -1);
  } else {
    out = lua::lua_tobytes(L, -1);
  }
  lua::lua_settop(L, top);
  return out;
}

// The bytes of `return <expression>`, as luaResultOf.
inline std::string luaEval(lua_State* L, const std::string& expression) { return luaResultOf(L, "return " + expression); }

// Lua helpers for probe scripts: dump(v) writes any value with its table
// keys sorted, count(...) gives the number of its arguments.
inline constexpr const char* kLuaProbeHelpers = R"lua(
function dump(v)
  if type(v) ~= 'table' then
    if type(v) == 'string' then return string.format('%q', v) end
    return tostring(v)
  end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) < type(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    local name = type(k) == 'string' and k or '[' .. tostring(k) .. ']'
    parts[#parts + 1] = name .. '=' .. dump(v[k])
  end
  return '{' .. table.concat(parts, ',') .. '}'
end
function count(...) return select('#', ...) end
)lua";

class TestLuaState {
 public:
  TestLuaState() : L_(lua::luaL_newstate()) { lua::luaL_openlibs(L_); }
  ~TestLuaState() { close(); }
  TestLuaState(const TestLuaState&) = delete;
  TestLuaState& operator=(const TestLuaState&) = delete;

  lua_State* get() const { return L_; }
  operator lua_State*() const { return L_; }  // NOLINT: a handle, used like one

  // Runs a chunk under lua_pcall with no results. Gives the empty text on
  // success, otherwise "error: " and the error value's string form
  // ("error: <non-string>" when it has none). The stack is left as found.
  std::string run(const std::string& chunk) const {
    const int top = lua::lua_gettop(L_);
    std::string out;
    if (lua::luaL_loadstring(L_, chunk) != 0 || lua::lua_pcall(L_, 0, 0, 0) != 0) {
      out = lua::lua_isstring(L_, -1) ? "error: " + lua::lua_tobytes(L_, -1) : "error: <non-string>";
    }
    lua::lua_settop(L_, top);
    return out;
  }

  // The bytes of `return <expression>`, or "error: " and the error's bytes.
  std::string eval(const std::string& expression) const { return luaEval(L_, expression); }

  void close() {
    if (L_ != nullptr) lua::lua_close(L_);
    L_ = nullptr;
  }

 private:
  lua_State* L_;
};

}  // namespace quorvel::testing
