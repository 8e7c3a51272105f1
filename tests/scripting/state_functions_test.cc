/*
 * Checks the Lua functions that let scripts read and change the character's stored state, and
 * which run levels offer them. A test binds a bare Lua state to the environment's ref at one
 * level, runs short chunks in it and compares both what the script sees and what the in-memory
 * tables hold. Where stored rows matter, the environment is drained first and the database file is
 * then queried directly.
 */
#include "scripting/state_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "scripting/lua_api.h"
#include "scripting/lua_setup.h"
#include "scripting/run_levels.h"
#include "tests/support/lua_test_state.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::StateTestEnv;

// A bare Lua state with the standard libraries and the functions of one run
// level, bound to `ref`.
std::unique_ptr<LuaInstance> stateFor(const std::string& level, const RefType& ref) {
  auto instance = std::make_unique<LuaInstance>(lua::luaL_newstate());
  lua::luaL_openlibs(instance->state());
  // A function that the level doesn't offer is simply not defined, so a script sees nil under its
  // name.
  register_level_functions(instance->state(), level, ref);
  return instance;
}

// Runs a chunk and gives its one result as text, or "error: " and the error.
std::string run(LuaInstance& lua, const std::string& code) { return testing::luaResultOf(lua.state(), code); }

// The error a call raises, as the script's pcall sees it.
std::string failureOf(LuaInstance& lua, const std::string& call) {
  // The call is written as pcall's argument list, function first: "get_state, 'day', 'x'" becomes
  // pcall(get_state, 'day', 'x'). A call that succeeds gives "no failure", so it can't pass for an
  // error text.
  return run(lua, "local ok, err = pcall(" + call + ")\nif ok then return 'no failure' end\nreturn err");
}

bool offers(const std::string& level, const std::string& name) {
  auto names = scriptFunctionRegistry().namesFor(level);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps the registry's order, so the comparisons below check the order of the names as well as
// which ones are present.
std::vector<std::string> stateNamesAt(const std::string& level) {
  std::vector<std::string> out;
  for (const auto& n : scriptFunctionRegistry().namesFor(level))
    if (n == "get_state" || n == "set_state" || n == "reset_fight_state" || n == "submit_page") out.push_back(n);
  return out;
}

TEST(StateFunctionLevels, EachLevelOffersItsStateFunctionsInOrder) {
  using V = std::vector<std::string>;
  // The levels differ in what they may change: automate and intercept can submit pages, printer
  // can read and reset but has no set_state, and whenever has none of these four, just the chat
  // pair checked further down.
  EXPECT_EQ(stateNamesAt("automate"), (V{"set_state", "get_state", "submit_page"}));
  EXPECT_EQ(stateNamesAt("intercept"), (V{"set_state", "get_state", "submit_page"}));
  EXPECT_EQ(stateNamesAt("printer"), (V{"get_state", "reset_fight_state"}));
  EXPECT_EQ(stateNamesAt("process"), (V{"set_state", "get_state", "reset_fight_state"}));
  EXPECT_EQ(stateNamesAt("whenever"), V{});
  std::vector<std::string> chat;
  for (const auto& n : scriptFunctionRegistry().namesFor("whenever"))
    if (n == "get_character_name" || n == "get_player_id" || n == "set_chat_state" || n == "get_chat_state")
      chat.push_back(n);
  EXPECT_EQ(chat, (V{"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"}));
  for (const char* level : {"automate", "intercept", "printer", "process"}) {
    EXPECT_FALSE(offers(level, "get_chat_state")) << level;
    EXPECT_FALSE(offers(level, "set_chat_state")) << level;
  }
}

class StateFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StateTables tables;
    // StatesetsAreCheckedExactly reads this row and later expects it to be the only one in the
    // table, so adding rows here breaks its count.
    tables.character = {{"setting: run automation scripts", "yes"}};
    env.loadTables(tables);
  }
  StateTestEnv env;
};

TEST_F(StateFunctionsTest, FightStatesetIsTheDayTableWithItsPrefix) {
  auto lua = stateFor("process", env.ref);
  // A key that isn't there reads as empty text rather than nil; the brackets make that visible and
  // the concatenation would fail on nil.
  EXPECT_EQ(run(*lua, "return '[' .. get_state('fight', 'x') .. ']'"), "[]");
  // tostring refuses an empty argument list, so this also shows that set_state returns an actual
  // nil and not zero results.
  EXPECT_EQ(run(*lua, "return tostring(set_state('fight', 'x', '1'))"), "nil");
  EXPECT_EQ(run(*lua, "return get_state('fight', 'x')"), "1");
  EXPECT_EQ(run(*lua, "return get_state('day', 'fight.x')"), "1");
  run(*lua, "set_state('fight', '', 'bare')");
  // Even an empty name gets the prefix, so the value is stored in the day table under "fight."
  // alone.
  EXPECT_EQ(env.state()->tables.day.at("fight."), "bare");
  EXPECT_EQ(env.actionBarFetches().size(), 0u);  // fight keys are never mirrored
}

TEST_F(StateFunctionsTest, EmptyValueRemovesTheKey) {
  auto lua = stateFor("automate", env.ref);
  run(*lua, "set_state('day', 'k', 'v')");
  // Waits for pending work to finish, so that the query sees the row that was just set.
  env.drain();
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT value FROM day_12_3 WHERE name = 'k';"), "v\n");
  run(*lua, "set_state('day', 'k', '')");
  EXPECT_EQ(run(*lua, "return '[' .. get_state('day', 'k') .. ']'"), "[]");
  // The row is gone from the table and not kept with an empty value; reading alone couldn't tell
  // the two apart.
  EXPECT_EQ(env.state()->tables.day.count("k"), 0u);
  env.drain();
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT count(*) FROM day_12_3 WHERE name = 'k';"), "0\n");
}

TEST_F(StateFunctionsTest, StatesetsAreCheckedExactly) {
  auto lua = stateFor("intercept", env.ref);
  EXPECT_EQ(run(*lua, "return get_state('character', 'setting: run automation scripts')"), "yes");
  struct Case {
    std::string call, error;
  };
  // Names must match exactly, with no change of case and no trimming, so 'Day' and ' day' are both
  // unknown. The character set can be read but not written, and request can be neither. The
  // message quotes the name with its special characters escaped.
  const std::vector<Case> cases = {
      {"set_state, 'character', 'k', 'v'", "user error (cannot write to stateset \"character\")"},
      {"get_state, 'request', 'x'", "user error (cannot read stateset \"request\")"},
      {"set_state, 'request', 'x', 'v'", "user error (cannot write to stateset \"request\")"},
      {"get_state, 'Day', 'x'", "user error (cannot read stateset \"Day\")"},
      {"get_state, ' day', 'x'", "user error (cannot read stateset \" day\")"},
      {"get_state, 'a\"b\\n', 'x'", "user error (cannot read stateset \"a\\\"b\\n\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(*lua, c.call), c.error) << c.call;
  // Refused writes must leave no trace: character still has its single row and request is still
  // empty.
  EXPECT_EQ(env.state()->tables.character.size(), 1u);
  EXPECT_TRUE(env.state()->tables.request.empty());
}

TEST_F(StateFunctionsTest, NumbersReadAsTheirText) {
  auto lua = stateFor("automate", env.ref);
  // A numeric key is stored under its text, so 5 and '5' name the same entry.
  run(*lua, "set_state('session', 5, 7)");
  EXPECT_EQ(env.state()->tables.session.at("5"), "7");
  EXPECT_EQ(run(*lua, "return get_state('session', 5)"), "7");
}

TEST_F(StateFunctionsTest, NothingBeforeTheStateIsAvailable) {
  auto lua = stateFor("process", env.ref.withStateValid(false));
  // The state check comes before the stateset check: reading request and writing character would
  // otherwise be refused by name, yet both report the missing state here.
  EXPECT_EQ(failureOf(*lua, "get_state, 'request', 'x'"),
            "user error (Error: Trying to get state \"x\" before state is available.)");
  EXPECT_EQ(failureOf(*lua, "set_state, 'character', 'y', '1'"),
            "user error (Error: Trying to set state \"y\" before state is available.)");
  // Resetting fails with an InternalError, not with the user error that the other two raise.
  EXPECT_EQ(failureOf(*lua, "reset_fight_state"), "InternalError \"Invalid state while trying to read\"");
}

TEST_F(StateFunctionsTest, ResetFightStateClearsTheFightKeys) {
  auto lua = stateFor("printer", env.ref);
  EXPECT_EQ(run(*lua, "return tostring(reset_fight_state())"), "nil");  // nothing to clear
  // The printer level reads state but does not write it.
  EXPECT_EQ(run(*lua, "return type(set_state)"), "nil");
  // The call sits inside a function so that Lua looks up the name when it runs and mentions it in
  // the error; passing the missing function straight to pcall would just give it nil. The text is
  // searched for because a source position stands in front of it.
  EXPECT_EQ(failureOf(*lua, "function() set_state('day', 'x', '1') end").find("attempt to call global 'set_state'") !=
                std::string::npos,
            true);
}

TEST_F(StateFunctionsTest, ResetFightStateAtProcessLevel) {
  auto lua = stateFor("process", env.ref);
  run(*lua, "set_state('fight', 'a', '1'); set_state('fight', 'b', '2'); set_state('day', 'c', '3')");
  // The extra argument has no effect. After the reset the fight value reads as empty text and the
  // day value is still 3, so joining them gives "3".
  EXPECT_EQ(run(*lua, "reset_fight_state('ignored'); return get_state('fight', 'a') .. get_state('day', 'c')"), "3");
  EXPECT_EQ(env.state()->tables.day, (StateTable{{"c", "3"}}));
}

TEST_F(StateFunctionsTest, FailuresOfTheTablesPassThroughAndTheChangeStays) {
  auto lua = stateFor("automate", env.ref);
  // With an action bar that can't be parsed, the set_state call below raises an error.
  env.setActionBar("not json");
  std::string error = failureOf(*lua, "set_state, 'ascension', 'a', '1'");
  EXPECT_EQ(error.rfind("InternalError \"", 0), 0u) << error;
  // The table was changed before the failure and isn't rolled back, so a script that catches the
  // error will still find the new value.
  EXPECT_EQ(env.state()->tables.ascension.at("a"), "1");
}

TEST_F(StateFunctionsTest, MissingArgumentsAreRefusedByTheBinding) {
  auto lua = stateFor("automate", env.ref);
  // The second argument is missing, and the refusal has the form of Lua's own argument errors,
  // naming the position and the expected type.
  std::string error = failureOf(*lua, "get_state, 'day'");
  EXPECT_NE(error.find("bad argument #2"), std::string::npos) << error;
  EXPECT_NE(error.find("string expected, got no value"), std::string::npos) << error;
  // A table can't be read as text, unlike a number, so it is refused as a key before anything is
  // stored.
  error = failureOf(*lua, "set_state, 'day', {}, 'v'");
  EXPECT_NE(error.find("bad argument #2"), std::string::npos) << error;
  EXPECT_TRUE(env.state()->tables.day.empty());
}

}  // namespace
}  // namespace quorvel
