/*
 * Runs small Lua scripts through run_lua_code and checks the returned values, the printed lines
 * and the log entry that a run leaves behind. A test writes its script into the environment, runs
 * it through the call helper, then compares the outcome with the captured output. Lua states are
 * cached between runs within a test, so a later run sees the globals and leftover stack values of
 * an earlier one, and several tests depend on that.
 */
#include "scripting/script_call.h"

#include <gtest/gtest.h>

#include "scripting/lua_api.h"
#include "scripting/lua_cache.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using testing::ScriptTestEnv;
using testing::splitLines;

class ScriptCallTest : public ::testing::Test {
 protected:
  // Replaces printed with the output of this run alone, so a test must look at it before calling
  // again. Only one stdout capture can be open at a time, so don't call this while a test holds
  // its own.
  ScriptOutcome<ScriptResults> call(const std::string& script, const Params& pairs = {}, const std::string& text = "",
                                    const std::string& level = "process") {
    ::testing::internal::CaptureStdout();
    auto out = run_lua_code(level, "scripts/" + script, env.ref(), pairs, text);
    printed = splitLines(::testing::internal::GetCapturedStdout());
    return out;
  }
  std::vector<std::string> luaLogLinesWith(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& line : env.luaLog())
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  ScriptTestEnv env;
  std::vector<std::string> printed;
};

TEST_F(ScriptCallTest, ResultsBecomeOptionalTexts) {
  env.writeScript("none.lua", "return function(t) end");
  auto none = call("none.lua");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());

  // Strings and numbers come back as text, while nil, tables and booleans become nullopt yet keep
  // their position, so six Lua results give six entries.
  env.writeScript("many.lua", "return function(t) return 'a\\0b', 5, nil, {}, 2.5, true end");
  auto many = call("many.lua");
  ASSERT_TRUE(many.ok());
  // The length 3 is passed because building a string from the bare literal would stop at the NUL
  // after "a".
  EXPECT_EQ(many.value(),
            (ScriptResults{std::string("a\0b", 3), "5", std::nullopt, std::nullopt, "2.5", std::nullopt}));
}

TEST_F(ScriptCallTest, InputTableHoldsPairsAndTextBytes) {
  env.writeScript("fields.lua",
                  "return function(t)\n"
                  "  local keys = {}\n"
                  "  for k, v in pairs(t) do keys[#keys + 1] = k .. '=' .. v end\n"
                  "  table.sort(keys)\n"
                  "  return table.concat(keys, '|'), #t.text\n"
                  "end");
  // Four bytes with a NUL in the middle and a non-ASCII byte at the end; the script's #t.text must
  // report 4, which shows that nothing was cut.
  const std::string page("x\0y\xff", 4);
  // When a key repeats, the later pair wins, so q ends as 2. The page text also wins over a pair
  // named "text", so "replaced" doesn't reach the script.
  auto out = call("fields.lua", {{"path", "/a.php"}, {"text", "replaced"}, {"q", "1"}, {"q", "2"}}, page);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), (ScriptResults{"path=/a.php|q=2|text=" + page, "4"}));
}

TEST_F(ScriptCallTest, LuaErrorIsAFailureAndTheStateStaysUsable) {
  // The first line runs when the chunk is loaded, not on each call, so the counter starts at 0
  // once per state and then shows whether the state was reused.
  env.writeScript("err.lua",
                  "calls = 0\n"
                  "return function(t)\n"
                  "  calls = calls + 1\n"
                  "  if t.fail == 'yes' then error('bad ' .. calls) end\n"
                  "  return tostring(calls)\n"
                  "end");
  auto failed = call("err.lua", {{"fail", "yes"}});
  ASSERT_FALSE(failed.ok());
  // Lua names the chunk by its first source line, with dots because more lines follow; the 4 is
  // the script line holding the error call.
  EXPECT_EQ(failed.failure().message, "error running code (scripts/err.lua):\n[string \"calls = 0...\"]:4: bad 1");
  EXPECT_NE(failed.failure().traceback.find("stack traceback:"), std::string::npos);
  ASSERT_GE(printed.size(), 4u);
  EXPECT_EQ(printed[0], "lua-call error!");
  EXPECT_EQ(printed[1], "lua-call error, top = 2");
  EXPECT_EQ(printed[2], "lua-call error: [string \"calls = 0...\"]:4: bad 1");
  EXPECT_EQ(printed[3], "call-traceback: " + splitLines(failed.failure().traceback)[0]);

  // Same cached state: the global survived, no stack warning.
  auto next = call("err.lua");
  ASSERT_TRUE(next.ok());
  // The failed call had already raised the counter to 1, so a reused state answers 2, where a
  // freshly loaded one would answer 1.
  EXPECT_EQ(next.value(), ScriptResults{"2"});
  EXPECT_TRUE(printed.empty());
}

TEST_F(ScriptCallTest, ExtraStackValuesAreDroppedWithAWarning) {
  env.writeScript("ok.lua", "return function(t) return 'fine' end");
  ASSERT_TRUE(call("ok.lua").ok());
  // Leave two values above the handler of the cached state.
  ::testing::internal::CaptureStdout();
  // The level and path must match those used by call, or the two integers would land in a
  // different state and the next run would find nothing to drop.
  lua_instance_cache("process", "scripts/ok.lua", env.ref(), [](lua_State* L) -> ScriptOutcome<ScriptResults> {
    lua::lua_pushinteger(L, 1);
    lua::lua_pushinteger(L, 2);
    return ScriptResults{};
  });
  ::testing::internal::GetCapturedStdout();
  auto out = call("ok.lua");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), ScriptResults{"fine"});
  ASSERT_EQ(printed.size(), 1u);
  // Three is the handler plus the two integers left above it.
  EXPECT_EQ(printed[0], "Warning: Lua top is 3");
}

TEST_F(ScriptCallTest, CallLogLine) {
  env.writeScript("ok.lua", "return function(t) return 'fine' end");
  // The logged length 11 is that of the raw_input_params text, [("a","1")], not the number of
  // parameters.
  ASSERT_TRUE(call("ok.lua", {{"path", "/x.php"}, {"raw_input_params", "[(\"a\",\"1\")]"}}).ok());
  ASSERT_TRUE(call("ok.lua").ok());
  auto lines = luaLogLinesWith("run_lua_code:");
  ASSERT_EQ(lines.size(), 2u);
  // Cuts off the log line's prefix up to the first "] ", leaving the part that doesn't vary
  // between runs.
  EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2),
            "run_lua_code:scripts/ok.lua [Just \"/x.php\", param length 11, no text]");
  EXPECT_EQ(lines[1].substr(lines[1].find("] ") + 2), "run_lua_code:scripts/ok.lua [Nothing, param length 0, no text]");
}

TEST_F(ScriptCallTest, SetupFailureIsReturnedUnchangedWithoutCallLine) {
  env.writeScript("bad.lua", "return function(");
  auto out = call("bad.lua");
  ASSERT_FALSE(out.ok());
  // A starts-with check: 3 is Lua's status for a syntax error, and the parser's own wording after
  // the line break is left open.
  EXPECT_EQ(out.failure().message.rfind("error 3 loading code (scripts/bad.lua):\n", 0), 0u);
  EXPECT_TRUE(luaLogLinesWith("run_lua_code:").empty());
}

TEST_F(ScriptCallTest, NonTextErrorValue) {
  // A table has no text to show as a message, so the failure names the type of the error value
  // instead.
  env.writeScript("tbl.lua", "return function(t) error({}) end");
  auto out = call("tbl.lua");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().message, "error running code (scripts/tbl.lua):\n(error value of type table)");
}

}  // namespace
}  // namespace quorvel
