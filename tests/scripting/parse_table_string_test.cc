// parse_table_string's output is Lua source: loading it must give back the
// very bytes of every parameter, whatever they hold.
#include <gtest/gtest.h>

#include "base/printed_value.h"
#include "base/text.h"
#include "scripting/lua_api.h"
#include "scripting/lua_json.h"
#include "scripting/lua_values.h"
#include "tests/support/lua_test_state.h"

namespace quorvel {
namespace {

using quorvel::testing::TestLuaState;
using namespace lua;

// The (key, value) pairs that loading parse_table_string(show(pairs)) gives,
// read back with their full length; a load failure gives one pair
// ("error", message).
Params roundTrip(lua_State* L, const Params& pairs) {
  const std::string source = parse_table_string(show(pairs));
  Params out;
  if (luaL_loadstring(L, source) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    out.emplace_back("error", lua_tobytes(L, -1));
    lua_settop(L, 0);
    return out;
  }
  for (int i = 1;; ++i) {
    lua_rawgeti(L, 1, i);
    if (!lua_istable(L, -1)) break;
    lua_getfield(L, -1, "key");
    lua_getfield(L, -2, "value");
    out.emplace_back(lua_tobytes(L, -2), lua_tobytes(L, -1));
    lua_settop(L, 1);
  }
  lua_settop(L, 0);
  return out;
}

TEST(ParseTableString, EveryByteComesBackAloneBeforeADigitAndAtBothEnds) {
  TestLuaState L;
  for (int b = 0; b < 256; ++b) {
    const std::string c(1, static_cast<char>(b));
    const Params pairs{{c, c}, {c + "5", "x" + c + "0"}, {c + "a" + c, c + "12" + c}, {"k", c + c + "7"}};
    EXPECT_EQ(roundTrip(L, pairs), pairs) << "byte " << b;
  }
}

TEST(ParseTableString, BytesSeenAlteredAtTheGameComeBackExactly) {
  TestLuaState L;
  const Params pairs{{"message", "price \xE2\x82\xAC" "5"}, {"x", "caf\xC3\xA9" "1"}, {"a", "\x01"},
                     {"b", std::string("\0b", 2)},           {"c", "\x7F"},          {"q", "say \"hi\" \\ 1"}};
  EXPECT_EQ(roundTrip(L, pairs), pairs);
}

TEST(ParseTableString, WritesThreeDigitEscapesOnlyOutsidePrintableAscii) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Three digits always, so a digit that follows never joins the code.
  const Case cases[] = {
      {"plain text ~123", "\"plain text ~123\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n", "\"\\010\""},
      {"\x7F" "1", "\"\\1271\""},
      {"\xE9" "9", "\"\\2339\""},
      {std::string("\0", 1), "\"\\000\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_table_string(show(Params{{"k", c.value}})),
              "return { [1] = { key = \"k\", value = " + c.written + " } }")
        << show(c.value);
  }
}

}  // namespace
}  // namespace quorvel
