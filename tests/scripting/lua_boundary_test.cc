// Scripts whose metamethods raise at every turn: each call gives a result or
// a ScriptFailure, never a Lua panic, and the state keeps serving.
#include <gtest/gtest.h>

#include <stdexcept>

#include "scripting/lua_api.h"
#include "scripting/script_call.h"
#include "tests/support/lua_test_state.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using testing::ScriptTestEnv;
using testing::TestLuaState;

// __newindex runs only for keys _G does not hold yet, so an assignment to an existing global still
// goes through; `x = 1` on a fresh state raises "no globals: x".
const char* const kStrictNewIndex =
    "setmetatable(_G, {__newindex = function(t, k) error('no globals: ' .. k) end})\n";
const char* const kStrictIndex = "setmetatable(_G, {__index = function(t, k) error('undefined global: ' .. k) end})\n";
const char* const kBothTraps =
    "setmetatable(_G, {__newindex = function(t, k) error('no globals: ' .. k) end,\n"
    "                  __index = function(t, k) error('undefined global: ' .. k) end})\n";
// An expression, not a statement, so it can be pasted into error(...): setmetatable returns the
// table, and turning that table into text through __tostring raises in its turn.
const char* const kBadToString = "setmetatable({}, {__tostring = function() error('no text') end})";

class LuaBoundaryTest : public ::testing::Test {
 protected:
  // Runs a script of the test environment with "page" as its text, which the script reads as
  // t.text. Standard output is captured into printed, overwritten by the next call, so that a
  // failed assertion can show what the script run wrote.
  ScriptOutcome<ScriptResults> call(const std::string& script) {
    ::testing::internal::CaptureStdout();
    auto out = run_lua_code("process", "scripts/" + script, env.ref(), {{"path", "/a.php"}}, "page");
    printed = ::testing::internal::GetCapturedStdout();
    return out;
  }
  ScriptTestEnv env;
  std::string printed;
};

TEST_F(LuaBoundaryTest, HostileScriptsGiveResultsOrFailuresAndKeepServing) {
  struct Case {
    const char* name;
    std::string script;
    // Empty: the call succeeds with the one result "page"; otherwise the
    // failure message holds this text.
    std::string failure;
  };
  // The first three scripts touch no missing global themselves, so a trap that fires there was set
  // off by the host's own work on the state. The later ones fail on purpose: in a global access,
  // in the main chunk, in a trap on the input table, or with an error value that is not a string.
  const Case cases[] = {
      {"strict-newindex", std::string(kStrictNewIndex) + "return function(t) return t.text end", ""},
      {"strict-index", std::string(kStrictIndex) + "return function(t) return t.text end", ""},
      {"both-traps", std::string(kBothTraps) + "return function(t) return t.text end", ""},
      {"writes-a-global", std::string(kStrictNewIndex) + "return function(t) x = 1 return t.text end",
       "no globals: x"},
      {"reads-a-global", std::string(kBothTraps) + "return function(t) return t.text .. y end",
       "undefined global: y"},
      {"main-chunk-fails-under-traps", std::string(kBothTraps) + "local v = z\nreturn function(t) end",
       "undefined global: z"},
      {"input-table-traps",
       "return function(t)\n"
       "  setmetatable(t, {__index = function() error('read trap') end,\n"
       "                   __newindex = function() error('write trap') end})\n"
       "  t.fresh = 1\n"
       "end",
       "write trap"},
      {"input-table-read-trap",
       "return function(t)\n"
       "  setmetatable(t, {__index = function() error('read trap') end})\n"
       "  return t.missing\n"
       "end",
       "read trap"},
      {"error-table-with-failing-tostring", "return function(t) error(" + std::string(kBadToString) + ") end",
       "(error value of type table)"},
      {"main-chunk-error-table", "error(" + std::string(kBadToString) + ")\nreturn function(t) end",
       "(error value of type table)"},
      {"error-number", "return function(t) error(12.5) end", "12.5"},
  };
  for (const Case& c : cases) {
    const std::string file = std::string(c.name) + ".lua";
    env.writeScript(file, c.script);
    // The second round calls the same script again: a success must repeat, and a failure must come
    // back as the same failure and not as a damaged state.
    for (int round = 0; round < 2; ++round) {
      auto out = call(file);
      if (c.failure.empty()) {
        // ASSERT and not EXPECT, since value() is read next and has a meaning only for a
        // successful outcome.
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.failure().message << "\n" << printed;
        EXPECT_EQ(out.value(), ScriptResults{"page"}) << c.name;
      } else {
        ASSERT_FALSE(out.ok()) << c.name;
        // A substring is enough: error() puts the chunk's position before a string message, so "no
        // globals: x" does not stand at the start.
        EXPECT_NE(out.failure().message.find(c.failure), std::string::npos)
            << c.name << ": " << out.failure().message;
      }
    }
  }
}

// A returned value without a plain text form becomes an absent result, and the call still
// succeeds. The traps on the returned table would raise if the conversion went through __tostring,
// __index, __concat or __len.
TEST_F(LuaBoundaryTest, ReturnedValuesWithFailingMetamethodsAreAbsent) {
  env.writeScript("odd.lua", std::string(kBothTraps) +
                                 "return function(t)\n"
                                 "  local bad = setmetatable({}, {__tostring = function() error('a') end,\n"
                                 "    __index = function() error('b') end, __concat = function() error('c') end,\n"
                                 "    __len = function() error('d') end})\n"
                                 "  return bad, 7, newproxy(true)\n"
                                 "end");
  auto out = call("odd.lua");
  ASSERT_TRUE(out.ok()) << out.failure().message;
  // The positions are kept: the table and the userdata give nullopt on either side of the number
  // 7, which arrives as the text "7".
  EXPECT_EQ(out.value(), (ScriptResults{std::nullopt, "7", std::nullopt}));
}

// Reading nothing_here raises in __index while the traps are still set, so the message and the
// traceback are built on a state whose globals are hostile.
TEST_F(LuaBoundaryTest, TheTracebackOfAStrictScriptIsItsOwn) {
  env.writeScript("strict.lua", std::string(kBothTraps) + "return function(t) local q = nothing_here end");
  auto out = call("strict.lua");
  ASSERT_FALSE(out.ok());
  // Lua reports "error in error handling" when the message handler itself raises; its absence
  // shows that the handler came through with the script's own error.
  EXPECT_EQ(out.failure().message.find("error in error handling"), std::string::npos) << out.failure().message;
  EXPECT_NE(out.failure().traceback.find("stack traceback:"), std::string::npos) << out.failure().traceback;
}

// The three parts share one state, and the stack is checked or emptied between them, so that a
// leftover value shows up in the part that left it.
TEST(LuaProtectedCall, RunsABodyOnTheCallersValuesAndCatchesItsLuaErrors) {
  TestLuaState L;
  lua::lua_pushbytes(L, "a");
  lua::lua_pushbytes(L, "b");
  // The two arguments in, their concatenation out.
  int status = lua::lua_pcallBody(L, 2, 1, 0, [](lua_State* S) {
    lua::lua_pushbytes(S, lua::lua_tobytes(S, 1) + lua::lua_tobytes(S, 2));
    return 1;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(lua::lua_gettop(L), 1);
  EXPECT_EQ(lua::lua_tobytes(L, 1), "ab");

  // A metamethod that raises inside the body ends it with the error value.
  ASSERT_EQ(L.run("setmetatable(_G, {__index = function(t, k) error('trap ' .. k) end})"), "");
  // lua_getglobal sets off the __index trap, and the error leaves the body at that line, so the
  // ADD_FAILURE after it must not be reached.
  status = lua::lua_pcallBody(L, 0, 0, 0, [](lua_State* S) {
    lua::lua_getglobal(S, "missing");
    ADD_FAILURE() << "the body went on after the Lua error";
    return 0;
  });
  EXPECT_EQ(status, lua::LUA_ERRRUN);
  EXPECT_NE(lua::lua_tobytes(L, -1).find("trap missing"), std::string::npos);
  // Drops "ab" and the error value, so that the final check of an empty stack speaks for the
  // throwing body alone.
  lua::lua_settop(L, 0);

  // Program exceptions pass through the protected call unchanged.
  EXPECT_THROW(lua::lua_pcallBody(L, 0, 0, 0, [](lua_State*) -> int { throw std::runtime_error("ours"); }),
               std::runtime_error);
  EXPECT_EQ(lua::lua_gettop(L), 0);
}

}  // namespace
}  // namespace quorvel
