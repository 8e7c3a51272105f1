// A bare Lua state for the tests of the Lua binding: the standard libraries
// and nothing else, closed by the destructor. One thread at a time.
#pragma once

#include <string>

#include "scripting/lua_api.h"

namespace quorvel::testing {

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

  // The bytes of `return <expression>`, or the run() error text.
  std::string eval(const std::string& expression) const {
    const int top = lua::lua_gettop(L_);
    std::string out;
    if (lua::luaL_loadstring(L_, "return " + expression) != 0 || lua::lua_pcall(L_, 0, 1, 0) != 0) {
      out = "error: " + lua::lua_tobytes(L_, -1);
    } else {
      out = lua::lua_tobytes(L_, -1);
    }
    lua::lua_settop(L_, top);
    return out;
  }

  void close() {
    if (L_ != nullptr) lua::lua_close(L_);
    L_ = nullptr;
  }

 private:
  lua_State* L_;
};

}  // namespace quorvel::testing
