/*
 * Checks the conversions between Lua values and JSON text, together with the helpers that push C++
 * data as Lua tables and that turn a printed pair list into Lua source. Most tests register the
 * functions in a fresh Lua state and call them from script text, so that arguments, results and
 * errors cross the real Lua boundary. A few call lua_to_jsvalue, the pushers or the text reader
 * and writer directly to look at stack balance and exact number forms. The last test goes through
 * the shared function registry instead, because timing lines in the log come with that way of
 * installing.
 */
#include "scripting/lua_json.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "scripting/lua_values.h"
#include "scripting/run_levels.h"
#include "scripting/script_functions.h"
#include "tests/support/json_compare.h"
#include "tests/support/lua_test_state.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using quorvel::testing::TestLuaState;
using namespace lua;

class LuaJsonTest : public ::testing::Test {
 protected:
  // The two converters work on the Lua stack themselves and go in raw, while parse_table_string is
  // an ordinary string function that needs the import wrapper to fetch its argument and push its
  // result. Registering straight into L keeps these tests free of a ScriptTestEnv.
  void SetUp() override {
    register_raw_lua_function(L, "json_to_table", &json_to_table);
    register_raw_lua_function(L, "table_to_json", &table_to_json);
    registerImportedFunction(L, "parse_table_string", std::function<std::string(std::string)>(&parse_table_string));
  }

  // table_to_json of a Lua expression; failures give "error: ..." (the
  // "lua error in" line is swallowed).
  std::string toJson(const std::string& expression) {
    ::testing::internal::CaptureStdout();
    // The expression is pasted in as Lua source, so "nil" passes one nil argument rather than
    // none. Concatenating 'error: ' works only while the error value is a text or a number; a
    // table raised as an error would make the helper itself fail.
    std::string out = L.eval("(function() local ok, v = pcall(table_to_json, " + expression +
                             ") if ok then return v else return 'error: ' .. v end end)()");
    ::testing::internal::GetCapturedStdout();
    return out;
  }

  TestLuaState L;
};

// A table with a value at index 1 becomes an array that ends before the first missing index, and
// its other keys are dropped: {[1]='a', [3]='c'} gives ["a"]. Without index 1 it becomes an object
// whose number keys are written as text, and an empty table is written as []. A scalar at the top
// is wrapped in a one-element array. Fractions use an exponent below 0.1 and from ten million up,
// so 0.05 is 5.0e-2, while whole numbers keep all their digits.
TEST_F(LuaJsonTest, TableToJsonCases) {
  struct Case {
    const char* lua;
    const char* json;
  };
  const Case cases[] = {
      {"{1, 2, 3}", "[1,2,3]"},
      {"{a = 1}", "{\"a\":1}"},
      {"{}", "[]"},
      {"{x = {}}", "{\"x\":[]}"},
      {"{1, 2, x = 3}", "[1,2]"},
      {"{[2] = 'b'}", "{\"2\":\"b\"}"},
      {"{[1.5] = 'b'}", "{\"1.5\":\"b\"}"},
      {"{[1] = 'a', [3] = 'c'}", "[\"a\"]"},
      {"{true, false}", "[true,false]"},
      {"'s'", "[\"s\"]"},
      {"5", "[5]"},
      {"2.5", "[2.5]"},
      {"0.1", "[0.1]"},
      {"1e-3", "[1.0e-3]"},
      {"0.05", "[5.0e-2]"},
      {"12345678.5", "[1.23456785e7]"},
      {"1234.25", "[1234.25]"},
      {"-0.5", "[-0.5]"},
      {"1e20", "[100000000000000000000]"},
      {"-0", "[0]"},
      {"-3", "[-3]"},
      {"2^53", "[9007199254740992]"},
      {"true", "[true]"},
      {"nil", "[null]"},
      {"{{1, {2}}, {}}", "[[1,[2]],[]]"},
      {"{s = 'q\"\\\\\\n\\1'}", "{\"s\":\"q\\\"\\\\\\n\\u0001\"}"},
      {"{f = print}", "error: user error (Unhandled type for lua_to_jsvalue: TFUNCTION)"},
      {"{coroutine.create(function() end)}", "error: user error (Unhandled type for lua_to_jsvalue: TTHREAD)"},
      {"{[true] = 1}", "error: user error (Unhandled type for lua_to_jsvalue: TBOOLEAN)"},
      {"table_to_json", "error: user error (Unhandled type for lua_to_jsvalue: TUSERDATA)"},
      {"1/0", "error: user error (A number that is not finite has no JSON form: inf)"},
  };
  for (const Case& c : cases) EXPECT_EQ(toJson(c.lua), c.json) << c.lua;
  // No argument differs from a nil argument: nil converts to [null] in the cases above, but here
  // there is no stack value to read and the type reported is TNONE.
  EXPECT_EQ(L.eval("select(2, pcall(table_to_json))"), "user error (Unhandled type for lua_to_jsvalue: TNONE)");
}

// The value converted is the one on top of the stack, which is the last argument; earlier
// arguments are ignored, not merged or refused.
TEST_F(LuaJsonTest, TableToJsonTakesTheLastArgument) { EXPECT_EQ(L.eval("table_to_json({1}, {2})"), "[2]"); }

// Texts cross as bytes: NULs and bytes above 127 stay (not cut, not re-encoded).
TEST_F(LuaJsonTest, StringsKeepTheirBytes) {
  // Lua's decimal escapes 233 and 255 are the bytes E9 and FF. They come out raw although they are
  // not valid UTF-8; only the NUL turns into a JSON escape.
  EXPECT_EQ(L.eval("table_to_json({'a\\0b\\233\\255'})"), std::string("[\"a\\u0000b\xe9\xff\"]"));
  // Three layers of escaping apply here. C++ leaves two backslashes, Lua leaves one, and the JSON
  // reader then sees an escaped NUL, so the string holds a, NUL and b and has length 3.
  EXPECT_EQ(L.eval("#json_to_table('[\"a\\\\u0000b\"]')[1]"), "3");
  EXPECT_EQ(L.eval("json_to_table('[\"\\195\\169\"]')[1]"), "\xc3\xa9");
  EXPECT_EQ(L.eval("json_to_table('[\"\\\\u00e9\"]')[1]"), "\xc3\xa9");
}

// Lua promises no particular order for pairs, so the expected names are collected from the same
// unmodified table instead of being written down. Key 7 does not make this an array, since index 1
// is absent, and it shows up as the name "7".
TEST_F(LuaJsonTest, ObjectMembersInTheTablesOwnOrder) {
  L.run(
      "t = {alpha = 1, beta = 2, gamma = 3, delta = 4, [7] = 5} "
      "order = {} for k in pairs(t) do order[#order + 1] = '\"' .. tostring(k) .. '\"' end");
  const std::string json = L.eval("table_to_json(t)");
  std::string expected_names = L.eval("table.concat(order, ',')");
  std::string names;
  const JsonValue value = readStrictJson(json);
  for (const auto& member : value.members()) names += (names.empty() ? "\"" : ",\"") + member.first + "\"";
  EXPECT_EQ(names, expected_names);
}

TEST_F(LuaJsonTest, JsonToTableCases) {
  EXPECT_EQ(L.run("local t = json_to_table('{\"a\":[1,null,3],\"b\":true}') "
                  "assert(t.a[1] == 1 and t.a[2] == nil and t.a[3] == 3 and t.b == true)"),
            "");
  // Members are assigned in reading order, so a repeated name keeps its last value. In the next
  // check the last value is null, and assigning nil removes the entry set before it.
  EXPECT_EQ(L.eval("json_to_table('{\"a\":1,\"a\":2}').a"), "2");
  EXPECT_EQ(L.eval("tostring(json_to_table('{\"a\":1,\"a\":null}').a)"), "nil");
  EXPECT_EQ(L.eval("tostring(next(json_to_table('[]')))"), "nil");
  EXPECT_EQ(L.eval("json_to_table('{\"n\":1.5e3}').n"), "1500");
  // Whitespace after the document is accepted, whereas whitespace before it is refused, as " {}"
  // in the list below shows.
  EXPECT_EQ(L.eval("json_to_table('[1] ')[1]"), "1");
  ::testing::internal::CaptureStdout();
  // Valid JSON scalars such as 5 and "s" are in this list because the top level must be an array
  // or an object.
  for (const char* bad : {"5", "\"s\"", " {}", "", "{", "[1] x", "nul"}) {
    // Looking for the prefix with rfind at position 0 is a starts-with test, which leaves the rest
    // of the reader's message free to differ per input.
    EXPECT_EQ(L.eval(std::string("select(2, pcall(json_to_table, '") + bad + "'))").rfind("InternalError ", 0), 0u)
        << bad;
  }
  EXPECT_EQ(L.eval("select(2, pcall(json_to_table, {}))"), "InternalError \"json_to_table: argument 1 is not a text\"");
  EXPECT_EQ(L.eval("select(2, pcall(json_to_table))"), "InternalError \"json_to_table: argument 1 is not a text\"");
  ::testing::internal::GetCapturedStdout();
}

// JSON strings are bytes: whatever is not an escape passes unchanged both
// ways, UTF-8 or not; escapes read as UTF-8.
TEST_F(LuaJsonTest, StringBytesPassThroughUnchanged) {
  struct Case {
    std::string json;
    std::string member;  // the bytes of t.a
  };
  const std::vector<Case> cases = {
      {"{\"a\":\"\xE9\"}", "\xE9"},
      {"{\"a\":\"\xC3\x28\xFF\x80\"}", "\xC3\x28\xFF\x80"},
      {"{\"a\":\"\xED\xA0\x80\x7F\"}", "\xED\xA0\x80\x7F"},  // an encoded surrogate, DEL
      {"{\"a\":\"caf\xC3\xA9\"}", "caf\xC3\xA9"},
      {std::string("{\"a\":\"x\\u0000y\"}"), std::string("x\0y", 3)},
  };
  // Each text travels through a global set with lua_pushbytes instead of being pasted into script
  // source, so neither Lua's quoting nor its escapes can touch the bytes under test. The value
  // read back is popped before the next push to keep the stack level across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    lua_pushbytes(L, c.json);
    lua_setglobal(L, "text");
    L.run("got = json_to_table(text).a");
    lua_getglobal(L, "got");
    EXPECT_EQ(lua_tobytes(L, -1), c.member);
    lua_pop(L, 1);
    lua_pushbytes(L, c.member);
    lua_setglobal(L, "bytes");
    EXPECT_EQ(L.eval("table_to_json({a = bytes})"), c.member.find('\0') == std::string::npos
                                                         ? c.json
                                                         : std::string("{\"a\":\"x\\u0000y\"}"));
  }
  // The member name is the lone byte E9, which must be found again under Lua's '\233'. The value
  // joins a simple escape, giving C3 A9, with the surrogate pair D83D DE00, which combines to
  // U+1F600 and gives the single four-byte sequence F0 9F 98 80, or 240 159 152 128 in decimal.
  lua_pushbytes(L, "{\"\xE9\":1,\"b\":\"\\u00e9\\ud83d\\ude00\"}");
  lua_setglobal(L, "text");
  EXPECT_EQ(L.eval("json_to_table(text)['\\233']"), "1");
  EXPECT_EQ(L.eval("tostring(json_to_table(text).b == '\\195\\169\\240\\159\\152\\128')"), "true");
}

// The text layer keeps member order, arrays vs objects and number forms.
TEST(LuaJsonTextTest, ReadAndWriteKeepOrderAndForms) {
  // These texts are already in the writer's own form, so reading and writing must reproduce them
  // exactly. The first holds both [] and {}, a difference JsonValue keeps but a Lua table cannot.
  for (const char* text : {
           "{\"z\":1,\"a\":2,\"m\":{\"y\":[],\"b\":{}}}",
           "[1,-2,0.5,1.0e-3,100000000000000000000,\"x\",true,false,null]",
           "{\"k\":[{\"b\":1,\"a\":2}]}",
       }) {
    EXPECT_EQ(writeStrictJson(readStrictJson(text)), text);
  }
  EXPECT_EQ(writeStrictJson(readStrictJson("{ \"a\" : [ 1 , 2 ] }")), "{\"a\":[1,2]}");
  EXPECT_EQ(writeStrictJson(JsonValue("s")), "[\"s\"]");
  EXPECT_EQ(writeStrictJson(JsonValue(nullptr)), "[null]");
  EXPECT_EQ(writeJsonNumber(3.0), "3");
  // A double this large is a whole number, so it is written without an exponent: one leading digit
  // and 300 more make 301 characters.
  EXPECT_EQ(writeJsonNumber(1e300).size(), 301u);
  EXPECT_EQ(writeJsonNumber(1e-300), "1.0e-300");
  // This value and the next sit on either side of ten million, where fractions switch from plain
  // decimals to an exponent.
  EXPECT_EQ(writeJsonNumber(9999999.5), "9999999.5");
  EXPECT_EQ(writeJsonNumber(10000000.5), "1.00000005e7");
  // The sum is not exactly 0.3, and the writer must give enough digits for the same double to be
  // read back.
  EXPECT_EQ(writeJsonNumber(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(writeJsonNumber(-0.05), "-5.0e-2");
}

TEST_F(LuaJsonTest, ConversionRoundTripThroughLua) {
  // The sample avoids what a Lua table cannot carry: an empty object would come back as [], and a
  // null member would vanish.
  const std::string text = "{\"list\":[1,2.5,\"three\",[4]],\"obj\":{\"k\":\"v\"},\"empty\":[]}";
  lua_pushbytes(L, text);
  lua_setglobal(L, "text");
  // Member order of a Lua table is its own; compare as values.
  EXPECT_EQ(testing::unorderedJson(L.eval("table_to_json(json_to_table(text))")), testing::unorderedJson(text));
}

TEST_F(LuaJsonTest, DepthAndCycleGuards) {
  // nest(n) builds n tables counting the outermost, because the loop starts at 2. That puts
  // nest(100) exactly on the limit and nest(101) one past it.
  L.run("function nest(n) local t = {} local top = t for i = 2, n do t[1] = {} t = t[1] end return top end");
  EXPECT_EQ(toJson("nest(100)").substr(0, 4), "[[[[");
  EXPECT_EQ(toJson("nest(101)"), "error: user error (lua_to_jsvalue: table nested deeper than 100 levels)");
  EXPECT_EQ(toJson("(function() local t = {} t.self = t return t end)()"),
            "error: user error (lua_to_jsvalue: table contains itself)");
  // Here the cycle runs through two tables, a to b and back to a, so comparing a table only with
  // its direct parent would not find it.
  EXPECT_EQ(toJson("(function() local a = {} local b = {a} a[1] = b return {x = a} end)()"),
            "error: user error (lua_to_jsvalue: table contains itself)");
  // A table met twice, but not inside itself, is fine.
  EXPECT_EQ(toJson("(function() local s = {1} return {s, s} end)()"), "[[1],[1]]");

  // Deeper than a script may take, and deeper than the reader reads.
  L.run("deep = string.rep('[', 512) .. string.rep(']', 512)");
  // The two inputs hit different guards. The reader accepts 512 levels, and push_json_value then
  // refuses them with a user error; 100000 levels are stopped in the reader itself, which reports
  // an InternalError.
  const std::string deep(100000, '[');
  lua_pushbytes(L, deep + std::string(100000, ']'));
  lua_setglobal(L, "deeper");
  ::testing::internal::CaptureStdout();
  const std::string too_deep = L.eval("select(2, pcall(json_to_table, deep))");
  const std::string unreadable = L.eval("select(2, pcall(json_to_table, deeper))");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(too_deep, "user error (push_json_value: JSON value nested deeper than 100 levels)");
  EXPECT_EQ(unreadable.rfind("InternalError \"Error decoding JSON: nested too deeply", 0), 0u) << unreadable;
  // Neither failure may leave half-built tables behind on the stack.
  EXPECT_EQ(lua_gettop(L), 0);
  // Exactly 100 levels must still pass, which fixes the limit in this direction at the same number
  // as in the other.
  L.run("ok100 = json_to_table(string.rep('[', 100) .. string.rep(']', 100))");
  EXPECT_EQ(L.eval("type(ok100[1][1])"), "table");
}

// A Lua error raised by a metamethod while a table is read leaves the
// conversion as that Lua error; the program's frames are unwound.
TEST_F(LuaJsonTest, MetamethodErrorDuringConversion) {
  ::testing::internal::CaptureStdout();
  // The failing table is the second element, so the error strikes when {1, 2} has already been
  // converted and C++ frames are open. Level 0 in the script's error call keeps Lua from putting a
  // position before the message, hence the exact comparison.
  EXPECT_EQ(L.eval("select(2, pcall(table_to_json, {{1, 2}, setmetatable({}, {__index = function() "
                   "error('no index', 0) end})}))"),
            "no index");
  // No "lua error in" line is expected, since that line belongs to failures raised by the C++
  // function and not to an error passing through it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Elements are read with metamethods honoured: the table itself is empty, but __index answers 1
  // and 2 and then nil at 3, which ends the array.
  EXPECT_EQ(L.eval("table_to_json(setmetatable({}, {__index = function(t, k) if k < 3 then return k end end}))"),
            "[1,2]");
}

TEST_F(LuaJsonTest, LuaToJsvalueConsumesTheTopValue) {
  // This integer sits below everything that follows as a marker; the last check finds it untouched
  // in slot 1.
  lua_pushinteger(L, 9);
  L.run("");
  lua_newtable(L);
  EXPECT_EQ(lua_to_jsvalue(L), JsonValue::array());
  EXPECT_EQ(lua_gettop(L), 1);
  lua_getglobal(L, "print");
  EXPECT_THROW(lua_to_jsvalue(L), UserError);
  // The value is consumed on failure too, so a caller that catches UserError has nothing to pop.
  EXPECT_EQ(lua_gettop(L), 1);
  // The function is hidden one table down, so the throw happens with the outer table and its
  // element still in progress. The depth must return to 1 all the same.
  L.run("bad = {1, {2, print}}");
  lua_getglobal(L, "bad");
  EXPECT_THROW(lua_to_jsvalue(L), UserError);
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(lua_tointeger(L, 1), 9);
}

TEST_F(LuaJsonTest, Pushers) {
  // The later pair wins for a repeated key, and keys as well as values keep NULs and high bytes.
  push_string_pairs_table(L, {{"k", "1"}, {"k", "2"}, {std::string("n\0ul", 4), "\xff"}});
  lua_setglobal(L, "pairs_t");
  EXPECT_EQ(L.eval("pairs_t.k"), "2");
  EXPECT_EQ(L.eval("pairs_t['n\\0ul']"), "\xff");

  push_string_list_table(L, {"a", "b", ""});
  lua_setglobal(L, "list_t");
  // The empty string counts as an element, so the length is 3 even though only a and b add visible
  // text.
  EXPECT_EQ(L.eval("#list_t .. list_t[1] .. list_t[2]"), "3ab");

  push_integer_pairs_table(L, {{5, 1}, {7, 2}, {5, 3}});
  lua_setglobal(L, "int_t");
  // Key 5 is given twice and ends as 3; adding the 2 at key 7 makes 5.
  EXPECT_EQ(L.eval("int_t[5] + int_t[7]"), "5");
  // In Lua 5.1 math.type is nil, so the expression falls through to the type of a key. The keys
  // must be numbers, since int_t["5"] and int_t[5] are different entries.
  EXPECT_EQ(L.eval("math.type and 'x' or type(next(int_t))"), "number");

  push_json_value(L, readStrictJson("{\"a\":null,\"b\":[null,2]}"));
  lua_setglobal(L, "js");
  // A null inside an array leaves a hole but does not shift its neighbours, so 2 stays at index 2.
  EXPECT_EQ(L.eval("tostring(js.a) .. tostring(js.b[1]) .. js.b[2]"), "nilnil2");
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaJsonTest, ParseTableString) {
  EXPECT_EQ(parse_table_string("[(\"a\",\"1\"),(\"b\",\"2\")]"),
            "return { [1] = { key = \"a\", value = \"1\" }, [2] = { key = \"b\", value = \"2\" } }");
  // The two spaces are the one after the opening brace and the one before the closing brace, with
  // no entries between them.
  EXPECT_EQ(parse_table_string("[]"), "return {  }");
  EXPECT_EQ(parse_table_string("[(\"q\",\"say \\\"hi\\\"\")]"),
            "return { [1] = { key = \"q\", value = \"say \\\"hi\\\"\" } }");
  ::testing::internal::CaptureStdout();
  // The whole input must match the printed list form. One trailing space is enough to refuse it,
  // and the refusal is an empty result plus a printed line, not an exception.
  EXPECT_EQ(parse_table_string("[] "), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "parse_table_string error: \"[] \"\n");

  // The script loads the text back as the parameter table.
  EXPECT_EQ(L.eval("loadstring(parse_table_string('[(\"a\",\"1\"),(\"b\",\"x\\\\\\\\y\")]'))()[2].value"), "x\\y");
}

// Offered at every level; each successful raw call adds one timing line.
TEST(LuaJsonScriptFunctionsTest, CommonSetWithTimingLines) {
  quorvel::testing::ScriptTestEnv env;
  for (const char* name : {"json_to_table", "table_to_json", "parse_table_string"}) {
    for (const std::string_view level : kRunLevels) {
      const std::vector<std::string> names = scriptFunctionRegistry().namesFor(std::string(level));
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " at " << level;
    }
  }
  TestLuaState L;
  // "whenever" is enough here because the loop above has shown the three functions to be offered
  // at every level.
  scriptFunctionRegistry().installInto(L, "whenever", env.ref());
  EXPECT_EQ(L.eval("table_to_json(json_to_table('{\"a\":[1]}'))"), "{\"a\":[1]}");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(L.run("table_to_json(print)"), "error: user error (Unhandled type for lua_to_jsvalue: TFUNCTION)");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "lua error in table_to_json: user error (Unhandled type for lua_to_jsvalue: TFUNCTION)\n");
  EXPECT_EQ(L.eval("parse_table_string('[]')"), "return {  }");
  L.close();  // the registered functions hold the environment's context
  const std::vector<std::string> lines = env.luaLog();
  // Of the four kinds of call made above, only the two successful raw ones are logged: the failing
  // table_to_json and the imported parse_table_string add nothing. json_to_table comes first
  // because it is the inner call and finishes before table_to_json starts.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[") && lines[0].ends_with("ms] json_to_table")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("ms] table_to_json")) << lines[1];
}

}  // namespace
}  // namespace quorvel
