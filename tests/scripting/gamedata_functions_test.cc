#include "scripting/gamedata_functions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "scripting/lua_api.h"
#include "scripting/lua_setup.h"
#include "tests/support/fake_data_sources.h"
#include "tests/support/lua_test_state.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using testing::ScriptTestEnv;

const std::string kProbeScript = std::string(testing::kLuaProbeHelpers) + "return function() end\n";

class GameDataFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("cache/data");
    env.writeScript("probe.lua", kProbeScript);
    auto out = setup_lua_instance("process", "scripts/probe.lua", env.ref());
    ASSERT_TRUE(out.ok());
    instance = std::move(out.value());
  }

  // The text of `return <expression>`, or "error: " and the Lua error.
  std::string eval(const std::string& expression) { return testing::luaEval(instance->state(), expression); }

  // eval with the standard output it printed.
  std::pair<std::string, std::string> evalPrinting(const std::string& expression) {
    ::testing::internal::CaptureStdout();
    std::string result = eval(expression);
    return {result, ::testing::internal::GetCapturedStdout()};
  }

  void writeData(const std::string& name, const std::string& text) { env.writeFile("cache/data/" + name, text); }

  ScriptTestEnv env;
  std::unique_ptr<LuaInstance> instance;
};

TEST_F(GameDataFunctions, ReadTheFilesTheUpdateWrites) {
  for (const char* name : {"faxbot-monsterlist", "pulverize-groups", "choice-spoilers", "semirares", "items"}) {
    writeData(name, testing::goldenText(name));
  }
  EXPECT_EQ(eval("dump(get_faxbot_monsterlist()[3])"),
            R"({category="Misc",command="twolines",description="Two Lines",name="two lines"})");
  EXPECT_EQ(eval("#get_faxbot_monsterlist()"), "3");
  EXPECT_EQ(eval("dump(get_pulverize_groups())"),
            "{[1]={items={[12]=true,[13]=true,[14]=true,[100]=true},label=\"Worthless\"},"
            "[2]={items={[101]=true,[102]=true},label=\"Twinkly\"},[3]={items={[107]=true},label=\"Hot\"},"
            "[4]={items={[103]=true},label=\"Cold\"}}");
  EXPECT_EQ(eval("dump(get_fallback_choicespoilers())"),
            "{[1]={[1]=\"spoil a\",[2]=\"spoil b\"},[7]={[1]=\"only\"},[12]={},[17]={[1]=\"back\\\\slash\"},"
            "[20]={[1]=\"x\"},[21]={[1]=\"cr\xe8me\"}}");
  EXPECT_EQ(eval("dump(get_semirare_encounters())"),
            "{[1]=\"All The Rave\",[2]=\"Bad Trip\",[3]=\"Two\\\", SEMIRARE }, { \\\"Entries\",[4]=\"All The Rave\","
            "[5]=\"Caf\xe9\"}");
  EXPECT_EQ(eval("dump(get_item_data_by_name('Hell Ramen'))"),
            R"({fullness="6",id="4",name="Hell Ramen",spleen="2"})");
  EXPECT_EQ(eval("dump(get_item_data_by_id(7))"), "{drunkenness=\"3\",id=\"7\",name=\"J\xc3\xa4germeister\"}");
}

TEST_F(GameDataFunctions, EmptyListsGiveEmptyTables) {
  for (const char* name : {"faxbot-monsterlist", "pulverize-groups", "choice-spoilers", "semirares", "items"}) {
    writeData(name, "[]\n");
  }
  for (const char* fn : {"get_faxbot_monsterlist", "get_pulverize_groups", "get_fallback_choicespoilers",
                         "get_semirare_encounters"}) {
    EXPECT_EQ(eval(std::string("dump(") + fn + "())"), "{}") << fn;
  }
  EXPECT_EQ(eval("count(get_item_data_by_id(1))"), "0");
  EXPECT_EQ(eval("count(get_item_data_by_name('a'))"), "0");
}

TEST_F(GameDataFunctions, ItemLookupsByNameAndId) {
  writeData("items",
            "[[(\"name\",\"5\"),(\"id\",\"12\")],[(\"name\",\"A\"),(\"id\",\"13\")],"
            "[(\"name\",\"A\"),(\"id\",\"12\"),(\"fullness\",\"1\")]]\n");
  EXPECT_EQ(eval("get_item_data_by_name('5').id"), "12");
  EXPECT_EQ(eval("get_item_data_by_name(5).id"), "12");
  EXPECT_EQ(eval("type(get_item_data_by_id('12').id)"), "string");
  EXPECT_EQ(eval("dump(get_item_data_by_id(12))"), R"({fullness="1",id="12",name="A"})");  // the later record
  EXPECT_EQ(eval("dump(get_item_data_by_name('A'))"), R"({fullness="1",id="12",name="A"})");
  EXPECT_EQ(eval("count(get_item_data_by_id('abc'))"), "0");
  EXPECT_EQ(eval("count(get_item_data_by_name('a'))"), "0");
  EXPECT_EQ(eval("count(get_item_data_by_id(99))"), "0");
}

TEST_F(GameDataFunctions, WrongItemArgumentsReturnNothingWithoutReadingTheFile) {
  for (const char* call : {"get_item_data_by_name()", "get_item_data_by_name(nil)", "get_item_data_by_name({})",
                           "get_item_data_by_name(true)", "get_item_data_by_id()", "get_item_data_by_id({})"}) {
    EXPECT_EQ(eval(std::string("count(") + call + ")"), "0") << call;
  }
}

TEST_F(GameDataFunctions, ItemTablesLoadOncePerSessionAndRetryAfterAFailure) {
  auto [missing, out] = evalPrinting("get_item_data_by_id(1)");
  EXPECT_EQ(missing.rfind("error: cache/data/items: openFile: ", 0), 0u) << missing;
  EXPECT_EQ(out.rfind("lua error in get_item_data_by_id: cache/data/items: openFile: ", 0), 0u) << out;
  writeData("items", "[[(\"name\",\"a\"),(\"id\",\"1\")]]\n");
  EXPECT_EQ(eval("get_item_data_by_id(1).name"), "a");
  writeData("items", "[[(\"name\",\"b\"),(\"id\",\"1\")]]\n");
  EXPECT_EQ(eval("get_item_data_by_id(1).name"), "a");  // kept for the session
  RefType other = env.refOfNewSession();
  EXPECT_EQ(load_item_tables(other)->findById(1)->at(0).second, "b");
}

TEST_F(GameDataFunctions, ARecordWithoutAUsableIdBreaksOnlyTheIdIndex) {
  writeData("items", "[[(\"name\",\"a\"),(\"id\",\"x\")],[(\"name\",\"b\"),(\"id\",\"2\")]]\n");
  auto [result, out] = evalPrinting("get_item_data_by_id(2)");
  EXPECT_EQ(result,
            "error: InternalError \"Item record without an integer \\\"id\\\": "
            "[(\\\"name\\\",\\\"a\\\"),(\\\"id\\\",\\\"x\\\")]\"");
  EXPECT_EQ(eval("get_item_data_by_name('b').id"), "2");
}

TEST_F(GameDataFunctions, MalformedFilesPrintFourLinesAndFail) {
  for (const std::string& text : {std::string("[\"a\"]\n\n"), std::string("[\"a\"] "), std::string("[1]\n")}) {
    writeData("semirares", text);
    auto [result, out] = evalPrinting("get_semirare_encounters()");
    EXPECT_EQ(result, "error: InternalError \"Failed to read data file: cache/data/semirares\"");
    EXPECT_EQ(out,
              "=== ERROR ===\nError reading data file: cache/data/semirares\n" + text +
                  "\n=== ERROR ===\n"
                  "lua error in get_semirare_encounters: InternalError \"Failed to read data file: "
                  "cache/data/semirares\"\n");
  }
}

TEST_F(GameDataFunctions, ChoiceSpoilerRecords) {
  writeData("choice-spoilers",
            "[[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"a\\\"]\")],"
            "[(\"choice number\",\"05\"),(\"spoilers\",\"[\\\"b\\\"]\")]]\n");
  EXPECT_EQ(eval("dump(get_fallback_choicespoilers())"), "{[5]={[1]=\"b\"}}");
  writeData("choice-spoilers", "[[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"\\\\q\\\"]\")]]\n");
  auto [result, out] = evalPrinting("get_fallback_choicespoilers()");
  EXPECT_EQ(result,
            "error: InternalError \"Invalid choice spoiler, id: [(\\\"choice number\\\",\\\"5\\\"),"
            "(\\\"spoilers\\\",\\\"[\\\\\\\"\\\\\\\\q\\\\\\\"]\\\")]\"");
  writeData("choice-spoilers", "[[(\"spoilers\",\"[]\")]]\n");
  EXPECT_EQ(evalPrinting("get_fallback_choicespoilers()").first,
            "error: InternalError \"Invalid choice spoiler, id: [(\\\"spoilers\\\",\\\"[]\\\")]\"");
}

TEST_F(GameDataFunctions, PulverizeIdsFormASet) {
  writeData("pulverize-groups", "[(\"x\",[1,2,1])]\n");
  EXPECT_EQ(eval("dump(get_pulverize_groups())"), "{[1]={items={[1]=true,[2]=true},label=\"x\"}}");
}

TEST_F(GameDataFunctions, RecipesAreTheFileTextUnchanged) {
  EXPECT_EQ(eval("get_recipes()").rfind("error: cache/data/recipes: openFile: ", 0), 0u);
  writeData("recipes", "[(\"A\",[])]\n");
  EXPECT_EQ(eval("get_recipes()"), "[(\"A\",[])]\n");
}

TEST_F(GameDataFunctions, EachCompletedCallIsTimedInTheLuaLog) {
  writeData("semirares", "[\"a\"]\n");
  writeData("recipes", "x");
  eval("get_semirare_encounters()");
  eval("get_recipes()");
  evalPrinting("get_faxbot_monsterlist()");  // fails: no line
  const auto lines = env.luaLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("ms] get_semirare_encounters")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("ms] get_recipes")) << lines[1];
}

}  // namespace
}  // namespace quorvel
