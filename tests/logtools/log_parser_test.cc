/*
 * Checks a whole parse: scripts/parselog.lua runs over a log database, its result becomes JSON,
 * and the log info it set comes back beside it. The fixture's run() writes the script, opens the
 * database and hands back both the result and the printed output. Two kinds of failure are kept
 * apart. Errors in compiling or running the Lua code are printed and leave the JSON empty, while a
 * result that is absent or cannot be converted is thrown to the caller.
 */
#include "logtools/log_parser.h"

#include <gtest/gtest.h>
#include <sqlite3.h>


#include "persistence/db_query.h"
#include "base/exceptions.h"
#include "base/os_helpers.h"
#include "base/text.h"
#include "tests/support/ascension_log_fixture.h"
#include "tests/support/json_compare.h"
#include "tests/support/proxy_process.h"
#include "tests/support/script_test_env.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::LogToolsEnv;
using testing::splitLines;
using testing::StdoutCapture;

class LogParserRun : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = env_.root + "copy.sqlite3";
    testing::writeLogDb(db_path_, testing::standardRows());
    env_.writeWorkFile("cache/data/items", testing::fixtureItemsFile());
  }

  // Runs `script` as scripts/parselog.lua; `out` gets what it printed.
  ParsedLog run(const std::string& script, std::string& out) {
    env_.writeWorkFile("scripts/parselog.lua", script);
    sqlite3* handle = nullptr;
    sqlite3_open(db_path_.c_str(), &handle);
    // Each run opens its own connection, so one test can run several scripts over the same rows.
    Database db(handle);
    StdoutCapture capture;
    try {
      ParsedLog parsed = parse_log_with_script(db);
      out = capture.take();
      return parsed;
    } catch (...) {
      // The output is handed over before the exception goes on, because callers check it after
      // they have caught the failure. The bare throw keeps the exception's type, which they match
      // on.
      out = capture.take();
      throw;
    }
  }

  LogToolsEnv env_;
  std::string db_path_;
};

TEST_F(LogParserRun, FixtureScriptUsesAllSevenFunctions) {
  std::string out;
  const ParsedLog parsed = run(testing::kFixtureParselog, out);
  // Lua does not fix the order in which a table's keys are visited, so the objects are compared
  // without regard to order.
  EXPECT_EQ(testing::unorderedJson(parsed.json), testing::unorderedJson(testing::kFixtureParsedJson));
  ASSERT_TRUE(parsed.log_info.has_value());
  EXPECT_EQ(*parsed.log_info, (LogInfo{123, "Bob", 12, md5Hex("cafe")}));
  EXPECT_EQ(out, "json length: " + std::to_string(parsed.json.size()) + "\n");
}

TEST_F(LogParserRun, ResultAndLogInfo) {
  std::string out;
  ParsedLog parsed = run("set_log_info(7, 'Amy', 3, 'key text') return { a = 1 }", out);
  EXPECT_EQ(parsed.json, "{\"a\":1}");
  // The text {"a":1} has 7 characters.
  EXPECT_EQ(out, "json length: 7\n");
  EXPECT_EQ(parsed.log_info, (LogInfo{7, "Amy", 3, md5Hex("key text")}));
  EXPECT_EQ(parsed.log_info->secret_key_md5.size(), 32u);

  // The second call replaces the first one's info as a whole; nothing is merged.
  parsed = run("set_log_info(1, 'A', 1, 'x') set_log_info(2, 'B', 5, 'y') return {}", out);
  EXPECT_EQ(parsed.log_info, (LogInfo{2, "B", 5, md5Hex("y")}));

  parsed = run("return { 1, 2 }", out);
  EXPECT_EQ(parsed.json, "[1,2]");
  // Log info belongs to a single run: what the scripts above set does not carry over.
  EXPECT_FALSE(parsed.log_info.has_value());
}

TEST_F(LogParserRun, OnlyTheLastValueCountsAndIsWrapped) {
  // A table becomes the top level of the JSON itself, but any other value is wrapped in a
  // one-element array, so the text is an object or an array either way. Of the three values in the
  // first case only true counts, which gives [true].
  const struct {
    const char* script;
    const char* json;
  } cases[] = {
      {"return 'a string', 12, true", "[true]"},
      {"return nil", "[null]"},
      {"return 'text'", "[\"text\"]"},
      {"return 2.5", "[2.5]"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.script, out).json, c.json) << c.script;
  }
}

TEST_F(LogParserRun, UnconvertibleResultsAreRaised) {
  std::string out;
  for (const char* script : {"return print", "return coroutine.create(function() end)"}) {
    try {
      run(script, out);
      ADD_FAILURE() << script << ": no failure";
    } catch (const UserError& e) {
      EXPECT_EQ(e.message().rfind("Unhandled type for lua_to_jsvalue: ", 0), 0u) << script << ": " << e.message();
    }
    // The length line belongs to a finished conversion, so nothing is printed when the conversion
    // fails.
    EXPECT_EQ(out, "") << script;
  }
}

TEST_F(LogParserRun, TheShippedParserGivesItsTextAndReportsNothing) {
  std::string out;
  // value() throws if the shipped script cannot be read, so the test fails instead of running an
  // empty script.
  const ParsedLog parsed = run(readFileIfPresent(testing::sourceFile("scripts/parselog.lua")).value(), out);
  // The script returns the string "{}", not a table, so it is wrapped and quoted like other
  // strings.
  EXPECT_EQ(parsed.json, "[\"{}\"]");
  EXPECT_FALSE(parsed.log_info.has_value());
}

// The error handler on the stack is no result of the script's.
TEST_F(LogParserRun, AChunkThatReturnsNothingIsReportedAsNoValue) {
  std::string out;
  // The third script calls setmetatable without returning its result, so it yields nothing as
  // well. It also leaves a _G that refuses new names, which must not change the report.
  for (const char* script : {"return", "local x = 1", "setmetatable(_G, {__newindex = function() error('no') end})"}) {
    try {
      run(script, out);
      ADD_FAILURE() << script << ": no failure";
    } catch (const UserError& e) {
      EXPECT_NE(e.message().find("no value"), std::string::npos) << script << ": " << e.message();
      // Had the handler been taken for the result, the message would name a function type.
      EXPECT_EQ(e.message().find("TFUNCTION"), std::string::npos) << script << ": " << e.message();
    }
    EXPECT_EQ(out, "") << script;
  }
}

// A parser whose _G refuses new names or traps reads gets its own error and
// traceback, as the request scripts do.
TEST_F(LogParserRun, AStrictGlobalsScriptGetsItsOwnError) {
  const struct {
    const char* script;
    const char* error;
  } cases[] = {
      {"setmetatable(_G, {__newindex = function(t, k) error('no globals: ' .. k) end}) x = 1", "no globals: x"},
      {"setmetatable(_G, {__index = function(t, k) error('undefined: ' .. k) end}) return y", "undefined: y"},
      {"setmetatable(_G, {__newindex = function(t, k) error('no globals: ' .. k) end,\n"
       "                  __index = function(t, k) error('undefined: ' .. k) end}) return {n = #get_log_lines()}",
       ""},
  };
  for (const auto& c : cases) {
    std::string out;
    ParsedLog parsed = run(c.script, out);
    // An empty error text marks the case that must succeed. It sets no global and reads only
    // get_log_lines, which was registered before the traps were set, so neither trap fires.
    if (*c.error == '\0') {
      EXPECT_EQ(parsed.json.rfind("{\"n\":", 0), 0u) << c.script << "\n" << out;
      continue;
    }
    EXPECT_EQ(parsed.json, "") << c.script;
    std::vector<std::string> lines = splitLines(out);
    ASSERT_GE(lines.size(), 4u) << out;
    EXPECT_EQ(lines[0], "lua error!");
    EXPECT_NE(lines[2].find(c.error), std::string::npos) << lines[2];
    // Lua gives this message when the error handler itself fails, as it would if it tripped over
    // the trapped _G.
    EXPECT_EQ(out.find("error in error handling"), std::string::npos) << out;
    EXPECT_NE(out.find("stack traceback:"), std::string::npos) << out;
  }
}

// A table whose reading raises a Lua error must not bring the process down.
TEST_F(LogParserRun, MetamethodErrorDuringConversionIsAFailure) {
  std::string out;
  // The chunk itself succeeds; the error comes only when the returned table is read, after the
  // script's call has ended. A Lua error outside a protected call ends in the panic function,
  // which aborts the process.
  EXPECT_THROW(run("return setmetatable({}, { __index = function() error('no reading me') end })", out),
               std::exception);
}

TEST_F(LogParserRun, LuaErrorPrintsTheFourLinesAndKeepsTheLogInfo) {
  std::string out;
  ParsedLog parsed = run("error('boom')", out);
  EXPECT_EQ(parsed.json, "");
  EXPECT_FALSE(parsed.log_info.has_value());
  std::vector<std::string> lines = splitLines(out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "lua error!");
  // The stack height is part of the expected text, so a change in what the parse keeps on the Lua
  // stack shows up here.
  EXPECT_EQ(lines[1], "lua error, top = 2");
  // The script is loaded from a string, so Lua names the chunk after its source text and not after
  // the file.
  EXPECT_EQ(lines[2], "lua error: [string \"error('boom')\"]:1: boom");
  EXPECT_EQ(lines[3].rfind("traceback: ", 0), 0u);
  EXPECT_NE(out.find("stack traceback:"), std::string::npos);

  parsed = run("set_log_info(5, 'Cat', 2, 'k') error('late')", out);
  EXPECT_EQ(parsed.json, "");
  // The info set before the error survives with empty JSON, so its presence does not prove that
  // the script finished.
  EXPECT_EQ(parsed.log_info, (LogInfo{5, "Cat", 2, md5Hex("k")}));
}

TEST_F(LogParserRun, UncaughtFunctionErrorEndsTheRun) {
  std::string out;
  // The fourth argument, the key, is left out, so the function raises an error that the script
  // does not catch.
  ParsedLog parsed = run("set_log_info(1, 'A', 1)", out);
  EXPECT_EQ(parsed.json, "");
  std::vector<std::string> lines = splitLines(out);
  ASSERT_GE(lines.size(), 1u);
  // The failure is reported twice: first by the function's wrapper, then by the general "lua
  // error!" lines.
  EXPECT_EQ(lines[0].rfind("lua error in set_log_info: ", 0), 0u);
  EXPECT_NE(out.find("lua error!\n"), std::string::npos);
}

TEST_F(LogParserRun, ScriptThatDoesNotCompileReportsItsCompileError) {
  std::string out;
  ParsedLog parsed = run("return {", out);
  EXPECT_EQ(parsed.json, "");
  std::vector<std::string> lines = splitLines(out);
  // Exactly three lines: no code has run yet, so there is no traceback.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "luaload error!");
  EXPECT_EQ(lines[1], "luaload error, top = 2");
  EXPECT_EQ(lines[2].rfind("luaload error: [string \"return {\"]:1: ", 0), 0u) << lines[2];
}

TEST_F(LogParserRun, MissingScriptFailsAtOnceAndPrintsNothing) {
  // run() would write the script first, so this test opens the database by itself.
  sqlite3* handle = nullptr;
  sqlite3_open(db_path_.c_str(), &handle);
  Database db(handle);
  StdoutCapture capture;
  EXPECT_THROW(parse_log_with_script(db), std::system_error);
  EXPECT_EQ(capture.take(), "");
}

}  // namespace
}  // namespace quorvel
