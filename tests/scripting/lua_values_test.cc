/*
 * Covers the thin typed layer over the Lua C API: the enums for value types and collector
 * commands, and the templates that push C++ values and peek at stack slots. A push adds one value
 * and a peek leaves it in place, giving an empty optional when the slot does not hold something
 * suitable. Most tests push a few values and then address them by absolute index, so the order of
 * the pushes matters.
 */
#include "scripting/lua_values.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/lua_test_state.h"

namespace quorvel::lua {
namespace {

using quorvel::testing::TestLuaState;

// Each type has two names, the constant's own and the one Lua shows to scripts. They are not
// interchangeable: light and full userdata are separate constants but share the Lua name
// "userdata".
TEST(LuaValuesTest, LtypeCodesNamesAndLuaNames) {
  struct Case {
    LTYPE type;
    int code;
    const char* name;
    const char* lua_name;
  };
  const Case cases[] = {
      {LTYPE::TNONE, -1, "TNONE", "no value"},        {LTYPE::TNIL, 0, "TNIL", "nil"},
      {LTYPE::TBOOLEAN, 1, "TBOOLEAN", "boolean"},    {LTYPE::TLIGHTUSERDATA, 2, "TLIGHTUSERDATA", "userdata"},
      {LTYPE::TNUMBER, 3, "TNUMBER", "number"},       {LTYPE::TSTRING, 4, "TSTRING", "string"},
      {LTYPE::TTABLE, 5, "TTABLE", "table"},          {LTYPE::TFUNCTION, 6, "TFUNCTION", "function"},
      {LTYPE::TUSERDATA, 7, "TUSERDATA", "userdata"}, {LTYPE::TTHREAD, 8, "TTHREAD", "thread"},
  };
  TestLuaState L;
  for (const Case& c : cases) {
    EXPECT_EQ(ltypeCode(c.type), c.code);
    EXPECT_EQ(ltypeFromCode(c.code), c.type);
    EXPECT_EQ(show(c.type), c.name);
    EXPECT_EQ(lua_typename(L, c.type), c.lua_name);
  }
  EXPECT_LT(LTYPE::TNONE, LTYPE::TNIL);
  EXPECT_LT(LTYPE::TUSERDATA, LTYPE::TTHREAD);
  // Valid codes run from -1 to 8, so these two inputs lie just outside either end.
  EXPECT_THROW(ltypeFromCode(9), InternalError);
  EXPECT_THROW(ltypeFromCode(-2), InternalError);
}

TEST(LuaValuesTest, GccontrolCodes) {
  EXPECT_EQ(gccontrolCode(GCCONTROL::GCSTOP), 0);
  EXPECT_EQ(gccontrolCode(GCCONTROL::GCSETSTEPMUL), 7);
  EXPECT_EQ(gccontrolFromCode(2), GCCONTROL::GCCOLLECT);
  EXPECT_EQ(show(GCCONTROL::GCCOUNTB), "GCCOUNTB");
  EXPECT_THROW(gccontrolFromCode(8), InternalError);
  TestLuaState L;
  // The amount of memory in use depends on the Lua build, so the check asks only for a plausible,
  // non-negative answer.
  EXPECT_GE(lua_gc(L, GCCONTROL::GCCOUNT, 0), 0);
}

TEST(LuaValuesTest, TypeQueries) {
  TestLuaState L;
  L.run("");
  lua_pushnil(L);
  lua_newtable(L);
  lua_pushboolean(L, false);
  EXPECT_TRUE(lua_isnil(L, 1));
  EXPECT_TRUE(lua_istable(L, 2));
  EXPECT_TRUE(lua_isboolean(L, 3));
  // Three values were pushed, so index 4 is past the top. That slot counts as TNONE, which is
  // distinct from a nil that is really there.
  EXPECT_EQ(lua_type(L, 4), LTYPE::TNONE);
  EXPECT_EQ(lua_typename(L, lua_type(L, 4)), "no value");
  EXPECT_FALSE(lua_isnil(L, 4));
  lua_getglobal(L, "print");
  EXPECT_TRUE(lua_isfunction(L, -1));
}

// The bytes a Lua string holds survive both ways, NULs and bytes above 127
// included; no encoding conversion happens.
TEST(LuaValuesTest, TextsAreBytesBothWays) {
  TestLuaState L;
  // The length is given explicitly because building the string from the literal alone would stop
  // at the NUL and keep just the first byte.
  const std::string bytes("a\0\xe9\xff\x01z", 6);
  pushValue(L, bytes);
  lua_setglobal(L, "s");
  EXPECT_EQ(L.eval("#s"), "6");
  EXPECT_EQ(L.eval("table.concat({s:byte(1, -1)}, ',')"), "97,0,233,255,1,122");

  // The opposite direction: Lua creates the bytes from its own escapes, and C++ must read all
  // four, including those after the NUL.
  ASSERT_EQ(luaL_loadstring(L, "return 'x\\0\\233y'"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  EXPECT_EQ(peekValue<std::string>(L, -1), std::string("x\0\xe9y", 4));
  lua_pop(L, 1);

  pushValue(L, "\xc3\xa9");  // é in UTF-8 stays its two bytes
  EXPECT_EQ(peekValue<std::string>(L, -1)->size(), 2u);
}

TEST(LuaValuesTest, TextPeek) {
  TestLuaState L;
  lua_pushinteger(L, 12);
  EXPECT_EQ(peekValue<std::string>(L, 1), "12");
  // Reading a number as text changes the slot itself, as lua_tolstring does. For this reason a key
  // must not be peeked as a string during a lua_next traversal, which would then lose its place.
  EXPECT_EQ(lua_type(L, 1), LTYPE::TSTRING);  // converted in its slot
  lua_pushboolean(L, true);
  EXPECT_EQ(peekValue<std::string>(L, 2), std::nullopt);
  EXPECT_EQ(peekValue<std::string>(L, 3), std::nullopt);  // no value
  // The two failed peeks neither pushed nor removed anything.
  EXPECT_EQ(lua_gettop(L), 2);
}

TEST(LuaValuesTest, NumberPeeks) {
  TestLuaState L;
  pushValue(L, "42");
  pushValue(L, 2.75);
  pushValue(L, "x");
  EXPECT_EQ(peekValue<int>(L, 1), 42);  // a numeric string reads as a number
  EXPECT_EQ(peekValue<double>(L, 2), 2.75);
  // How 2.75 becomes an integer is left to Lua, so the expectation is taken from lua_tointeger
  // instead of a fixed number.
  EXPECT_EQ(peekValue<int>(L, 2), static_cast<int>(lua_tointeger(L, 2)));
  EXPECT_EQ(peekValue<int>(L, 3), std::nullopt);
  EXPECT_EQ(peekValue<LuaInteger>(L, 1), 42);
  pushValue(L, -7);
  EXPECT_EQ(peekValue<int>(L, -1), -7);
}

TEST(LuaValuesTest, ValueTypesAreConstants) {
  EXPECT_EQ(valueType<int>(), LTYPE::TNUMBER);
  EXPECT_EQ(valueType<double>(), LTYPE::TNUMBER);
  EXPECT_EQ(valueType<LuaInteger>(), LTYPE::TNUMBER);
  EXPECT_EQ(valueType<std::string>(), LTYPE::TSTRING);
  // References and const are ignored, so a parameter type can be passed in as it is declared.
  EXPECT_EQ(valueType<const std::string&>(), LTYPE::TSTRING);
  EXPECT_EQ(valueType<RawPointer>(), LTYPE::TUSERDATA);
  EXPECT_EQ(valueType<NoValue>(), LTYPE::TNIL);
  EXPECT_EQ(valueType<bool>(), LTYPE::TBOOLEAN);
  EXPECT_EQ(valueType<CFunction>(), LTYPE::TFUNCTION);
  EXPECT_EQ(valueType<std::optional<std::string>>(), LTYPE::TSTRING);
}

TEST(LuaValuesTest, NoValueRawPointerAndOptional) {
  TestLuaState L;
  pushValue(L, NoValue{});
  EXPECT_TRUE(lua_isnil(L, 1));
  EXPECT_TRUE(peekValue<NoValue>(L, 1).has_value());
  // Slot 2 is still empty at this point, and the peek must tell that apart from the nil in slot 1.
  EXPECT_FALSE(peekValue<NoValue>(L, 2).has_value());  // no value is not nil

  int target = 0;
  pushValue(L, RawPointer{&target});
  // Pushing gives a light userdata although valueType names TUSERDATA for RawPointer. Peeking
  // accepts both kinds, and for a full userdata it returns the address of its block.
  EXPECT_EQ(lua_type(L, 2), LTYPE::TLIGHTUSERDATA);
  EXPECT_EQ(peekValue<RawPointer>(L, 2)->ptr, &target);
  void* full = lua_newuserdata(L, 4);
  EXPECT_EQ(peekValue<RawPointer>(L, 3)->ptr, full);

  pushValue(L, std::optional<std::string>());
  pushValue(L, std::optional<std::string>("v"));
  EXPECT_TRUE(lua_isnil(L, 4));
  // The outer optional says whether the slot could be read and the inner one whether it held a
  // value. Nil is readable but empty, so the outer must be engaged around an empty inner, which is
  // what in_place builds; a plain nullopt would mean a failed read, as for the userdata below.
  EXPECT_EQ(peekValue<std::optional<std::string>>(L, 4), std::optional<std::optional<std::string>>(std::in_place));
  EXPECT_EQ(peekValue<std::optional<std::string>>(L, 5), std::optional<std::optional<std::string>>("v"));
  EXPECT_EQ(peekValue<std::optional<std::string>>(L, 3), std::nullopt);  // userdata is no text
}

TEST(LuaValuesTest, ArgumentTypeMessage) {
  TestLuaState L;
  lua_newtable(L);
  EXPECT_EQ(argumentTypeMessage(L, LTYPE::TSTRING, 1), "string expected, got table");
  // Only one value is on the stack, so asking about position 2 describes a missing argument, not a
  // nil one.
  EXPECT_EQ(argumentTypeMessage(L, LTYPE::TSTRING, 2), "string expected, got no value");
}

}  // namespace
}  // namespace quorvel::lua
