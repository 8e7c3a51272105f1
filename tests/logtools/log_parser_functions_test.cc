/*
 * Checks the functions that a log parser script can call, by evaluating Lua expressions against a
 * small SQLite log. The fixture writes the standard rows to a database file, opens it and
 * registers the functions with the Lua state, the open database and a set of cells that the tests
 * can look into afterwards. Tests change rows through the file's path, and the functions see the
 * change on their next call. Results come back as text from eval(), while raises() tells whether a
 * call failed in a way pcall can catch.
 */
#include "logtools/log_parser_functions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "persistence/db_query.h"
#include "base/text.h"
#include "tests/support/ascension_log_fixture.h"
#include "tests/support/lua_test_state.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::LogToolsEnv;
using testing::StdoutCapture;
using testing::TestLuaState;

class LogParserFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = env_.root + "copy.sqlite3";
    testing::writeLogDb(db_path_, testing::standardRows());
    open();
  }

  void open() {
    sqlite3* handle = nullptr;
    sqlite3_open(db_path_.c_str(), &handle);
    db_ = std::make_unique<Database>(handle);
    registerLogParserFunctions(lua_, *db_, cells_);
  }

  // The value of a Lua expression, or "error: ..." (the failure lines that the
  // wrapper prints are dropped).
  std::string eval(const std::string& expression) {
    StdoutCapture capture;
    return lua_.eval(expression);
  }
  // Whether the call raises a Lua error the script can catch.
  bool raises(const std::string& call) {
    StdoutCapture capture;
    // The extra parentheses cut pcall's results down to its success flag, so the text is "false"
    // exactly when the call raised. The call sits inside the closure, so errors in evaluating its
    // arguments are caught as well.
    return lua_.eval("tostring((pcall(function() return " + call + " end)))") == "false";
  }

  LogToolsEnv env_;
  std::string db_path_;
  std::unique_ptr<Database> db_;
  // Filled by the functions as Lua calls them: items by the first item lookup that needs the file,
  // log_info by set_log_info. Tests read it to tell stored state from returned values.
  LogParserCells cells_;
  // Declared last and so destroyed first, before the cells and the database that its functions
  // were registered with.
  TestLuaState lua_;
};

TEST_F(LogParserFunctions, GetLogLinesListsTheIndexesWithoutGaps) {
  EXPECT_EQ(eval("table.concat(get_log_lines(), ',')"), "1,2,3,4");
  testing::runSql(db_path_, "DELETE FROM pageloads WHERE idx IN (3, 4);");
  testing::runSql(db_path_,
                  "INSERT INTO pageloads(idx, time, statusbefore, sessionid, requestedurl) "
                  "VALUES(5, 't', 's', 'i', '/x');");
  // Rows 1, 2 and 5 are left. The list has length 3 and its third entry is 5, so positions stay
  // dense although the indexes skip 3 and 4.
  EXPECT_EQ(eval("(function() local t = get_log_lines() return #t .. ':' .. t[1] .. t[2] .. t[3] end)()"), "3:125");
  testing::runSql(db_path_, "DELETE FROM pageloads;");
  // A log without rows gives an empty table, not nil, so scripts can loop over it unchecked.
  EXPECT_EQ(eval("#get_log_lines()"), "0");
}

TEST_F(LogParserFunctions, GetLineText) {
  EXPECT_EQ(eval("get_line_text(1, 'pagetext')"), "<html>main page</html>");
  // These bytes are not valid UTF-8; the text must reach Lua byte for byte.
  EXPECT_EQ(eval("get_line_text(4, 'pagetext')"), "\xe9t\xe9 bytes");
  // A numeric string is accepted as an index, as Lua's own number conversion allows.
  EXPECT_EQ(eval("get_line_text('2', 'requestedurl')"), "/fight.php?action=attack");
  EXPECT_EQ(eval("get_line_text(3, 'parameters')"), "[(\"which\",\"2\"),(\"password\",\"\")]");
  // A row that does not exist reads as nil and raises nothing. The inner parentheses make the call
  // yield exactly one value, which tostring needs.
  EXPECT_EQ(eval("tostring((get_line_text(99, 'pagetext')))"), "nil");
  // Integers and NULLs are not texts.
  EXPECT_TRUE(raises("get_line_text(1, 'idx')"));
  EXPECT_TRUE(raises("get_line_text(2, 'parameters')"));
}

TEST_F(LogParserFunctions, ArgumentsAndColumnsAreChecked) {
  // SQL cannot bind a column name as a parameter, so the name has to match a known column exactly.
  // 'PAGETEXT' is refused too, although SQLite itself ignores case in column names.
  for (const char* call :
       {"get_line_text()", "get_line_text(1)", "get_line_text('one', 'pagetext')", "get_line_text(1, {})",
        "get_line_text(1, 'pagetext; DROP TABLE pageloads')", "get_line_text(1, 'PAGETEXT')",
        "get_line_json(1, 'nosuchcolumn')", "get_line_allparams()", "get_line_allparams('x')",
        "set_log_info(1, 'a', 2)", "set_log_info(1, {}, 2, 'k')", "set_log_info('x', 'a', 2, 'k')"}) {
    EXPECT_TRUE(raises(call)) << call;
  }
  // All four rows are still there, so nothing after the semicolon ran as SQL.
  EXPECT_EQ(eval("#get_log_lines()"), "4");
}

TEST_F(LogParserFunctions, UnknownColumnIsRefusedBeforeAnySql) {
  // Without the table any query fails with "no such table". Getting "unknown column" instead shows
  // that the name is checked first, and the second call shows that a known name does reach SQLite.
  testing::runSql(db_path_, "DROP TABLE pageloads;");
  StdoutCapture capture;
  EXPECT_NE(lua_.eval("select(2, pcall(get_line_text, 1, 'nosuch'))").find("unknown column"), std::string::npos);
  EXPECT_NE(lua_.eval("select(2, pcall(get_line_text, 1, 'pagetext'))").find("no such table"), std::string::npos);
}

TEST_F(LogParserFunctions, GetLineJsonTakesOnlyObjectsAndArrays) {
  EXPECT_EQ(eval("get_line_json(2, 'pagetext').turn"), "3");
  EXPECT_EQ(eval("tostring(get_line_json(2, 'pagetext').won)"), "true");
  // A JSON array becomes a Lua sequence counted from 1: length 2, then "a" and "b".
  EXPECT_EQ(eval("(function() local t = get_line_json(3, 'pagetext') return #t .. t[1] .. t[2] end)()"), "2ab");
  EXPECT_EQ(eval("get_line_json(1, 'statusbefore').name"), "Bob");
  EXPECT_EQ(eval("tostring((get_line_json(99, 'pagetext')))"), "nil");
  // Scalars are valid JSON but are refused here, as are a leading blank and text after the closing
  // brace.
  for (const char* text : {"\"lone string\"", "12", "null", " {\"a\":1}", "{\"a\":1} x", "<html>"}) {
    testing::runSql(db_path_, "UPDATE pageloads SET pagetext = '" + std::string(text) + "' WHERE idx = 4;");
    EXPECT_TRUE(raises("get_line_json(4, 'pagetext')")) << text;
  }
  // Blanks and a line break after the value are accepted, unlike the leading blank above.
  testing::runSql(db_path_, "UPDATE pageloads SET pagetext = '{\"a\":1}  \n' WHERE idx = 4;");
  EXPECT_EQ(eval("get_line_json(4, 'pagetext').a"), "1");
}

TEST_F(LogParserFunctions, GetLineAllparamsJoinsQueriesAndStoredParameters) {
  // Query name=1 of the requested address, stored (name, 2): the stored wins.
  EXPECT_EQ(eval("get_line_allparams(1).name"), "2");
  // No stored parameters: the queries of both addresses.
  EXPECT_EQ(eval("(function() local t = get_line_allparams(2) return t.action .. t.whichmonster end)()"), "attack5");
  // An empty value stays in the table as an empty string. Were the key dropped, joining nil would
  // raise an error.
  EXPECT_EQ(eval("(function() local t = get_line_allparams(3) return t.which .. '|' .. t.password end)()"), "2|");
  // A row without parameters gives an empty table, while a row that does not exist gives nil.
  EXPECT_EQ(eval("tostring(next(get_line_allparams(4)) == nil)"), "true");
  EXPECT_EQ(eval("tostring((get_line_allparams(99)))"), "nil");

  // Stored parameters that do not read back add nothing.
  testing::runSql(db_path_, "UPDATE pageloads SET parameters = 'not a list' WHERE idx = 1;");
  EXPECT_EQ(eval("get_line_allparams(1).name"), "1");
  // A NULL retrieved address, or one that is no URI reference, fails the call.
  testing::runSql(db_path_, "UPDATE pageloads SET retrievedurl = NULL WHERE idx = 2;");
  EXPECT_TRUE(raises("get_line_allparams(2)"));
  testing::runSql(db_path_, "UPDATE pageloads SET retrievedurl = 'a b' WHERE idx = 3;");
  EXPECT_TRUE(raises("get_line_allparams(3)"));
}

TEST_F(LogParserFunctions, GetItemDataById) {
  // Not a number: nothing, and no file is read (there is none yet).
  EXPECT_EQ(eval("tostring((get_item_data_by_id('hammer')))"), "nil");
  EXPECT_EQ(eval("tostring((get_item_data_by_id()))"), "nil");
  EXPECT_FALSE(cells_.items);
  // A number with no file: the call fails and the cell stays empty.
  EXPECT_TRUE(raises("get_item_data_by_id(4)"));
  EXPECT_FALSE(cells_.items);

  // The failed read above was not remembered, so the same Lua state finds the items once the file
  // exists.
  env_.writeWorkFile("cache/data/items", testing::fixtureItemsFile());
  EXPECT_EQ(eval("get_item_data_by_id(4).name"), "hammer");
  EXPECT_EQ(eval("get_item_data_by_id('7').fullness"), "1");
  EXPECT_EQ(eval("tostring((get_item_data_by_id(999)))"), "nil");
  // Read once per run: a changed file is not seen again.
  env_.writeWorkFile("cache/data/items", "[]\n");
  EXPECT_EQ(eval("get_item_data_by_id(7).name"), "seal tooth");
}

TEST_F(LogParserFunctions, ItemRecordWithoutAnIdFailsEveryLookup) {
  // The first record is complete and has the id asked for, yet its lookup fails too: one bad
  // record spoils the whole list.
  env_.writeWorkFile("cache/data/items", "[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"name\",\"b\")]]\n");
  EXPECT_TRUE(raises("get_item_data_by_id(1)"));
  EXPECT_TRUE(raises("get_item_data_by_id(2)"));
}

TEST_F(LogParserFunctions, SetLogInfo) {
  // select('#') counts the results, so 0 means that not even a nil is returned.
  EXPECT_EQ(eval("select('#', set_log_info('123', 'Bob', 12, 'cafe'))"), "0");
  ASSERT_TRUE(cells_.log_info.has_value());
  // The string '123' is stored as a number, and the key is kept only as its MD5 in hex.
  EXPECT_EQ(*cells_.log_info, (LogInfo{123, "Bob", 12, md5Hex("cafe")}));
  // A failed call leaves the earlier info in place.
  EXPECT_TRUE(raises("set_log_info(1, 'x', 2)"));
  EXPECT_EQ(cells_.log_info->character_name, "Bob");
  // A number as the name is stored as its text.
  eval("set_log_info(-5, 12, 3, 4)");
  EXPECT_EQ(*cells_.log_info, (LogInfo{-5, "12", 3, md5Hex("4")}));
}

TEST_F(LogParserFunctions, GetUrlPath) {
  EXPECT_EQ(eval("get_url_path('/fight.php?action=attack')"), "/fight.php");
  EXPECT_EQ(eval("get_url_path('http://game.test:8080/fight.php?action=attack#x')"), "/fight.php");
  // Percent escapes are left as they are, so scripts must compare against the encoded path.
  EXPECT_EQ(eval("get_url_path('/a%20b.php')"), "/a%20b.php");
  // An address without a path gives an empty string, not "/" and not nil.
  EXPECT_EQ(eval("get_url_path('http://game.test')"), "");
  // Unlike get_line_text, this function answers unusable input with nil and raises nothing.
  for (const char* call : {"get_url_path('a b')", "get_url_path(nil)", "get_url_path({})", "get_url_path()"}) {
    EXPECT_EQ(eval("tostring((" + std::string(call) + "))"), "nil") << call;
  }
}

TEST_F(LogParserFunctions, FailuresPrintALineNamingTheFunction) {
  // eval() would swallow the printed line, so this test holds its own capture and calls lua_
  // directly. The line appears even though pcall catches the error.
  StdoutCapture capture;
  lua_.eval("pcall(get_line_text, 1, 'nosuch')");
  EXPECT_EQ(capture.take().rfind("lua error in get_line_text: ", 0), 0u);
}

}  // namespace
}  // namespace quorvel
