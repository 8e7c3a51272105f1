/*
 * Exercises setup_lua_instance from script file to ready Lua state: loading the code, running its
 * main chunk under an error handler, and storing the returned function in a global. Script
 * failures come back as a failed outcome with message and traceback, while a missing file or an
 * unknown run level throws. The fixture writes scripts into a ScriptTestEnv and splits captured
 * output into lines, so the tests can compare the console text, the outcome and the log files of
 * one run.
 */
#include "scripting/lua_setup.h"

#include <gtest/gtest.h>

#include <system_error>

#include "base/exceptions.h"
#include "scripting/lua_api.h"
#include "scripting/lua_values.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using testing::ScriptTestEnv;
using testing::splitLines;

class LuaSetupTest : public ::testing::Test {
 protected:
  // Runs the set-up and collects what it printed.
  ScriptOutcome<std::unique_ptr<LuaInstance>> setup(const std::string& level, const std::string& path) {
    ::testing::internal::CaptureStdout();
    // If this call threw, the capture would stay open. Tests that expect an exception therefore
    // call setup_lua_instance directly and manage their own capture.
    auto out = setup_lua_instance(level, path, env.ref());
    printed = splitLines(::testing::internal::GetCapturedStdout());
    return out;
  }
  ScriptTestEnv env;
  std::vector<std::string> printed;
};

// A ready state has only the error handler on its stack, in slot 1, because the script's function
// has been moved into the global. The raw comparison proves that the global holds the script's
// function and not the handler.
TEST_F(LuaSetupTest, ReadyStateHoldsHandlerAndStoredFunction) {
  env.writeScript("p.lua", "return function(t) return 'x' end");
  auto out = setup("process", "scripts/p.lua");
  ASSERT_TRUE(out.ok());
  lua_State* L = out.value()->state();
  EXPECT_EQ(lua::lua_gettop(L), 1);
  EXPECT_EQ(lua::lua_type(L, 1), lua::LTYPE::TFUNCTION);
  lua::lua_getglobal(L, "quorvel_stored_wrapped_function");
  EXPECT_EQ(lua::lua_type(L, -1), lua::LTYPE::TFUNCTION);
  EXPECT_FALSE(lua::lua_rawequal(L, 1, -1));
  EXPECT_TRUE(printed.empty());
}

TEST_F(LuaSetupTest, CompileErrorGivesItsOwnMessage) {
  env.writeScript("printer.lua", "return function(t");
  auto out = setup("printer", "scripts/printer.lua");
  ASSERT_FALSE(out.ok());
  // The stack depth of 2 in the second line is the handler plus the error message that the loader
  // pushed.
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0], "luaload error!");
  EXPECT_EQ(printed[1], "luaload error, top = 2");
  const std::string prefix = "luaload error: ";
  ASSERT_EQ(printed[2].rfind(prefix, 0), 0u);
  const std::string lua_message = printed[2].substr(prefix.size());
  EXPECT_EQ(lua_message.rfind("[string \"return function(t\"]:1:", 0), 0u) << lua_message;
  // 3 is Lua's status code for a syntax error. The traceback is empty because no code has run at
  // this point.
  EXPECT_EQ(out.failure().message, "error 3 loading code (scripts/printer.lua):\n" + lua_message);
  EXPECT_EQ(out.failure().traceback, "");
}

TEST_F(LuaSetupTest, MainChunkErrorGivesMessageAndTraceback) {
  env.writeScript("a.lua", "local x = 1\nerror('boom')\nreturn function() end");
  auto out = setup("automate", "scripts/a.lua");
  ASSERT_FALSE(out.ok());
  ASSERT_GE(printed.size(), 4u);
  EXPECT_EQ(printed[0], "lua error!");
  EXPECT_EQ(printed[1], "lua error, top = 2");
  // Lua names a chunk loaded from a string after its first line, and the dots show that more lines
  // follow. The 2 is the line of the error call.
  EXPECT_EQ(printed[2], "lua error: [string \"local x = 1...\"]:2: boom");
  EXPECT_EQ(out.failure().message, "error running loading code (scripts/a.lua):\n[string \"local x = 1...\"]:2: boom");
  EXPECT_NE(out.failure().traceback.find("stack traceback:"), std::string::npos);
  // The traceback is printed whole; its first line is part of the "traceback: " line.
  const std::string rest = [&] {
    // splitLines removed the newlines, so they are put back between the pieces from index 3 on to
    // compare with the traceback in the outcome.
    std::string joined;
    for (std::size_t i = 3; i < printed.size(); ++i) joined += (i > 3 ? "\n" : "") + printed[i];
    return joined;
  }();
  EXPECT_EQ(rest, "traceback: " + out.failure().traceback);
}

TEST_F(LuaSetupTest, ReplacedDebugTracebackDoesNotChangeTheHandler) {
  env.writeScript("a.lua", "debug.traceback = function() return 'fake' end\nerror('boom')");
  auto out = setup("automate", "scripts/a.lua");
  ASSERT_FALSE(out.ok());
  // The main chunk has already replaced debug.traceback when the error is raised, so 'fake' would
  // appear here if the handler looked the function up at that moment.
  EXPECT_EQ(out.failure().traceback.rfind("\nstack traceback:\n", 0), 0u) << out.failure().traceback;
}

TEST_F(LuaSetupTest, NonTextErrorValueStillGivesAFailure) {
  env.writeScript("a.lua", "error({})");
  auto out = setup("process", "scripts/a.lua");
  ASSERT_FALSE(out.ok());
  // A table has no text form to report, so the message names its type instead and the failure
  // keeps its usual shape.
  EXPECT_EQ(out.failure().message, "error running loading code (scripts/a.lua):\n(error value of type table)");
}

// The value on top, the last one returned, goes into the global. Anything returned before it stays
// on the stack above the handler, which is why the depth is 2 here.
TEST_F(LuaSetupTest, TwoReturnValuesStoreTheSecond) {
  env.writeScript("a.lua", "return 'first', function() return 'second' end");
  auto out = setup("process", "scripts/a.lua");
  ASSERT_TRUE(out.ok());
  lua_State* L = out.value()->state();
  ASSERT_EQ(lua::lua_gettop(L), 2);
  EXPECT_EQ(lua::lua_tobytes(L, 2), "first");
  lua::lua_getglobal(L, "quorvel_stored_wrapped_function");
  EXPECT_EQ(lua::lua_type(L, -1), lua::LTYPE::TFUNCTION);
}

// With nothing returned, the handler itself would be on top of the stack, so this case has to be
// caught before a value is stored.
TEST_F(LuaSetupTest, MainChunkWithoutValueIsRefused) {
  env.writeScript("a.lua", "x = 1");
  auto out = setup("process", "scripts/a.lua");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().message, "error running loading code (scripts/a.lua):\nthe main chunk returned no value");
}

TEST_F(LuaSetupTest, MissingScriptFileIsAnException) {
  ::testing::internal::CaptureStdout();
  try {
    setup_lua_instance("process", "scripts/missing.lua", env.ref());
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("scripts/missing.lua"), std::string::npos);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Without a file the loading step is never reached, so none of its messages may appear; the
  // failure shows up only as the exception and the log line checked next.
  EXPECT_EQ(out.find("luaload"), std::string::npos);
  EXPECT_NE(out.find("log:setup lua: scripts/missing.lua exception: "), std::string::npos) << out;
}

TEST_F(LuaSetupTest, UnknownRunLevelsFail) {
  env.writeScript("a.lua", "return function() end");
  // Level names must match exactly, including case and spaces. The script itself is valid, so the
  // level alone causes the failure.
  for (const std::string level : {"Process", " process", "Whenever", ""}) {
    ::testing::internal::CaptureStdout();
    try {
      setup_lua_instance(level, "scripts/a.lua", env.ref());
      ADD_FAILURE() << "no exception for " << level;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Invalid Lua run level: " + level);
    }
    ::testing::internal::GetCapturedStdout();
  }
}

TEST_F(LuaSetupTest, DebugPrintWritesOneLuaLogLine) {
  // The number is accepted because Lua converts numbers to strings on request, but a table is
  // refused. Its error is kept in the global bad so that it can be read after the set-up has
  // finished.
  env.writeScript("a.lua",
                  "quorvel_debug_print('hello')\n"
                  "quorvel_debug_print(42)\n"
                  "local ok, e = pcall(quorvel_debug_print, {})\n"
                  "bad = e\n"
                  "return function() end");
  auto out = setup("whenever", "scripts/a.lua");
  ASSERT_TRUE(out.ok());
  std::vector<std::string> lines;
  for (const auto& line : env.luaLog())
    if (line.find("quorvel_debug_print") != std::string::npos) lines.push_back(line);
  // The refused call writes no line, so three calls leave two.
  ASSERT_EQ(lines.size(), 2u);
  const std::string tail = "ms] quorvel_debug_print: hello";
  ASSERT_GE(lines[0].size(), tail.size());
  // The elapsed time at the start of the line varies between runs, so only the part from its unit
  // onwards is compared.
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  EXPECT_EQ(lines[0].rfind("[", 0), 0u);
  EXPECT_NE(lines[1].find("quorvel_debug_print: 42"), std::string::npos);
  lua_State* L = out.value()->state();
  lua::lua_getglobal(L, "bad");
  EXPECT_NE(lua::lua_tobytes(L, -1).find("string expected, got table"), std::string::npos);
}

TEST_F(LuaSetupTest, TimingIntervalsAreWritten) {
  env.writeScript("a.lua", "return function() end");
  ASSERT_TRUE(setup("process", "scripts/a.lua").ok());
  std::string log;
  // The lines are joined into one text because the tests look for entries anywhere in the log and
  // do not depend on their order.
  for (const auto& line : env.timingLog()) log += line + "\n";
  EXPECT_NE(log.find(">] setup lua: scripts/a.lua"), std::string::npos) << log;
  EXPECT_NE(log.find("<] setup lua: scripts/a.lua"), std::string::npos) << log;
  EXPECT_NE(log.find(">] do lua loading code: scripts/a.lua"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel
