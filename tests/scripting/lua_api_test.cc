#include "scripting/lua_api.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "scripting/lua_import.h"
#include "tests/support/lua_test_state.h"

namespace quorvel::lua {
namespace {

using quorvel::testing::TestLuaState;

TEST(LuaApiTest, PopRemovesExactlyN) {
  TestLuaState L;
  lua_pushinteger(L, 1);
  lua_pushinteger(L, 2);
  lua_pushinteger(L, 3);
  lua_pop(L, 0);
  EXPECT_EQ(lua_gettop(L), 3);
  lua_pop(L, 1);
  EXPECT_EQ(lua_gettop(L), 2);
  EXPECT_EQ(lua_tointeger(L, -1), 2);
  lua_pop(L, 2);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST(LuaApiTest, GlobalsAndFields) {
  TestLuaState L;
  lua_getglobal(L, "no_such_global");
  EXPECT_EQ(lua_typecode(L, -1), 0);  // nil
  lua_pop(L, 1);

  lua_pushbytes(L, "v");
  lua_setglobal(L, "g");
  EXPECT_EQ(L.eval("g"), "v");

  lua_newtable(L);
  lua_pushinteger(L, 7);
  lua_setfield(L, -2, "seven");
  lua_getfield(L, -1, "seven");
  EXPECT_EQ(lua_tointeger(L, -1), 7);
  lua_pop(L, 2);
}

TEST(LuaApiTest, ToStringCutsAtNulToBytesKeepsAll) {
  TestLuaState L;
  const std::string bytes("ab\0cd\xff\x80", 7);
  lua_pushbytes(L, bytes);
  EXPECT_EQ(lua_tostring(L, -1), "ab");
  EXPECT_EQ(lua_tobytes(L, -1), bytes);
  lua_pop(L, 1);
}

TEST(LuaApiTest, NumbersReadAsTextAreConvertedInTheirSlot) {
  TestLuaState L;
  lua_pushinteger(L, 3);
  EXPECT_EQ(lua_tostring(L, -1), "3");
  EXPECT_EQ(lua_typecode(L, -1), 4);  // now a string
  lua_pushnumber(L, 1.5);
  EXPECT_EQ(lua_tobytes(L, -1), "1.5");
  lua_pop(L, 2);
}

TEST(LuaApiTest, NonStringValuesReadAsEmptyText) {
  TestLuaState L;
  lua_pushnil(L);
  lua_pushboolean(L, true);
  lua_newtable(L);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(lua_tobytes(L, i), "");
    EXPECT_EQ(lua_tostring(L, i), "");
  }
  EXPECT_EQ(lua_tostring(L, 10), "");  // no value at all
  EXPECT_EQ(lua_gettop(L), 3);
}

TEST(LuaApiTest, NextOnEmptyTablePushesNothing) {
  TestLuaState L;
  lua_newtable(L);
  lua_pushnil(L);
  EXPECT_FALSE(lua_next(L, 1));
  EXPECT_EQ(lua_gettop(L), 1);
}

TEST(LuaApiTest, LoadStringStopsAtNulLoadBufferDoesNot) {
  TestLuaState L;
  ASSERT_EQ(luaL_loadstring(L, std::string("x = 1\0 x = 2", 12)), 0);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0);
  EXPECT_EQ(L.eval("x"), "1");

  ASSERT_EQ(luaL_loadbuffer(L, std::string("s = 'a\0b'", 9), "chunk"), 0) << lua_tobytes(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0);
  EXPECT_EQ(L.eval("#s"), "3");

  EXPECT_EQ(luaL_loadstring(L, "this is not lua"), LUA_ERRSYNTAX);
  lua_pop(L, 1);
}

TEST(LuaApiTest, TestUdataChecksTheMetatable) {
  TestLuaState L;
  void* block = lua_newuserdata(L, 8);
  EXPECT_EQ(luaL_testudata(L, -1, "SomeKind"), nullptr);  // no metatable
  luaL_newmetatable(L, "SomeKind");
  lua_setmetatable(L, -2);
  EXPECT_EQ(luaL_testudata(L, -1, "SomeKind"), block);
  EXPECT_EQ(luaL_testudata(L, -1, "OtherKind"), nullptr);
  lua_pushinteger(L, 1);
  EXPECT_EQ(luaL_testudata(L, -1, "SomeKind"), nullptr);
  EXPECT_EQ(lua_gettop(L), 2);
}

// The C++ build raises Lua errors as exceptions; handlers in code Lua calls
// must recognise and rethrow them.
TEST(LuaApiTest, RecognisesLuaErrorsAmongExceptions) {
  TestLuaState L;
  bool saw_lua_error = false;
  pushImportedFunction(L, "probe", [&](lua_State* S) -> int {
    try {
      lua_getglobal(S, "error");
      lua_pushbytes(S, "from lua");
      lua_call(S, 1, 0);
    } catch (...) {
      saw_lua_error = currentExceptionIsLuaError();
      throw;
    }
    return 0;
  });
  lua_setglobal(L, "probe");
  EXPECT_EQ(L.run("probe()"), "error: from lua");
  EXPECT_TRUE(saw_lua_error);

  try {
    throw std::runtime_error("plain");
  } catch (...) {
    EXPECT_FALSE(currentExceptionIsLuaError());
  }
}

}  // namespace
}  // namespace quorvel::lua
