/*
 * Checks how `loadServerState` takes back the state copy kept in the server's action bar. Each
 * test loads local tables, offers a copy, makes the call and compares the returned text, the
 * printed lines, memory and the SQL tables. Local and server tables hold different keys, so a
 * comparison tells which side won. The failure tests pin down how far a call may get before it
 * raises.
 */
#include "persistence/state_takeback.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/exceptions.h"
#include "base/json_text.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::StateTestEnv;
using Json = JsonValue;

// The mark of 1500 inside this table differs from the time stamps the cases put on their copies. A
// copy stamped 1100 is still judged old, so recency comes from the copy's `timestamp` member and
// not from this entry.
const StateTable kServerCharacter = {{"sc", "1"}, {"turnsplayed last state change", "1500"}};
const StateTable kServerAscension = {{"sa", "1"}};
const StateTable kServerDay = {{"sd", "1"}};

// Ascension and ascension-day are separate arguments so that a test can make them disagree. Empty
// `turns` leaves the whole `timestamp` member out, and the tables travel as printed text, not as
// JSON objects.
Json makeCopy(const std::string& name, const std::string& turns, const std::string& ascension,
              const std::string& ascension_day) {
  Json copy = Json::object();
  copy["character"] = Json::object({{"name", name}, {"state", show(kServerCharacter)}});
  copy["ascension"] = Json::object({{"ascension", ascension}, {"state", show(kServerAscension)}});
  copy["day"] = Json::object({{"ascension-day", ascension_day}, {"state", show(kServerDay)}});
  if (!turns.empty()) copy["timestamp"] = Json::object({{"turnsplayed", turns}});
  return copy;
}

class StateTakebackTest : public ::testing::Test {
 protected:
  // Without a mark the character table has no time stamp entry at all, which is a different case
  // from one that is not a number. The session and request tables are filled to show that a
  // takeback leaves them alone.
  void loadLocal(std::optional<std::string> mark) {
    local = StateTables{};
    if (mark) local.character.set("turnsplayed last state change", *mark);
    local.character.set("lc", "1");
    local.ascension = {{"la", "1"}};
    local.day = {{"fight.f", "1"}, {"ld", "1"}};
    local.session = {{"character", "Bob"}};
    local.request = {{"r", "1"}};
    env.loadTables(local);
  }
  void offer(const Json& copy) {
    env.setActionBar(writeJson(Json::object({{"other", 1}, {"quorvel state", copy}})));
  }
  std::string dbTable(const std::string& table) {
    // There is no drain here, unlike after a plain change: the rows must be in the database by the
    // time `loadServerState` returns.
    return StateTestEnv::sqlite(env.stateDbPath(), "SELECT name, value FROM " + table + " ORDER BY name;");
  }
  // The table iterates in key order, which for these keys agrees with the `ORDER BY name` of the
  // query, so the two texts can be compared directly.
  static std::string rowsOf(const StateTable& table) {
    std::string out;
    for (const auto& [k, v] : table) out += k + "|" + v + "\n";
    return out;
  }

  StateTestEnv env;
  StateTables local;
};

// A copy is recent when its turns are at least the local mark: 1200 against 1200 passes, 1100 does
// not, and a missing or non-numeric mark lets any number pass. Then the tables cascade: the
// ascension is tried if the character matched, and the day if the ascension matched. "012" equals
// 12 as an ascension, but "012-3" is not "12-3", since the day is compared as text.
TEST_F(StateTakebackTest, RecencyRuleAndCascade) {
  struct Case {
    std::string label;
    std::optional<std::string> mark;
    Json copy;
    std::string result;
    std::string lines;  // what is printed, in order
  };
  // Each line is printed before its table is compared, so it does not mean the table was taken.
  // For ascension 11 the ascension line appears, yet the result names the character alone.
  const std::string all = "loading character state\nloading ascension state\nloading day state\n";
  const std::vector<Case> cases = {
      {"newer", "1200", makeCopy("Bob", "1234", "12", "12-3"), R"(["character","ascension","day"])",
       "server settings are recent (1234,Just \"1200\")\n" + all},
      {"no mark", std::nullopt, makeCopy("Bob", "5", "12", "12-3"), R"(["character","ascension","day"])",
       "server settings are recent (5,Nothing)\n" + all},
      {"mark not a number", "soon", makeCopy("Bob", "5", "12", "12-3"), R"(["character","ascension","day"])",
       "server settings are recent (5,Just \"soon\")\n" + all},
      {"equal", "1200", makeCopy("Bob", "1200", "12", "12-3"), R"(["character","ascension","day"])",
       "server settings are recent (1200,Just \"1200\")\n" + all},
      {"older", "1200", makeCopy("Bob", "1100", "12", "12-3"), R"(["Nothing"])",
       "server settings are old (1100,Just \"1200\")\n"},
      {"other character", "1200", makeCopy("Alice", "1300", "12", "12-3"), R"(["Nothing"])",
       "server settings are recent (1300,Just \"1200\")\nloading character state\n"},
      {"next ascension", "1200", makeCopy("Bob", "1300", "11", "11-3"), R"(["character"])",
       "server settings are recent (1300,Just \"1200\")\nloading character state\nloading ascension state\n"},
      {"ascension as a number", "1200", makeCopy("Bob", "1300", "012", "12-3"), R"(["character","ascension","day"])",
       "server settings are recent (1300,Just \"1200\")\n" + all},
      {"day as text", "1200", makeCopy("Bob", "1300", "12", "012-3"), R"(["character","ascension"])",
       "server settings are recent (1300,Just \"1200\")\n" + all},
      {"next day", "1200", makeCopy("Bob", "1300", "12", "12-2"), R"(["character","ascension"])",
       "server settings are recent (1300,Just \"1200\")\n" + all},
      {"no timestamp", "1200", makeCopy("Bob", "", "12", "12-3"), R"(["Nothing"])",
       "no turnsplayed timestamp for server settings\n"},
  };
  env.ref.session_data().with_state_db(env.ref, [](Database&) {});  // opened before, so its line is not in the way
  env.drain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    loadLocal(c.mark);
    offer(c.copy);
    testing::StdoutCapture capture;
    std::optional<std::string> result = loadServerState(env.ref);
    std::string out = capture.take();
    EXPECT_EQ(result, c.result);
    // The storing line is expected even when nothing was taken; the local tables are then what
    // gets written.
    EXPECT_EQ(out, c.lines + "storing loaded settings.\n");

    const StateTables& now = env.state()->tables;
    // The result text doubles as the list of tables taken, and "Nothing" contains none of the
    // three names.
    bool character = c.result.find("character") != std::string::npos;
    bool ascension = c.result.find("ascension") != std::string::npos;
    bool day = c.result.find("day") != std::string::npos;
    EXPECT_EQ(now.character, character ? kServerCharacter : local.character);
    EXPECT_EQ(now.ascension, ascension ? kServerAscension : local.ascension);
    EXPECT_EQ(now.day, day ? kServerDay : local.day);  // a taken day drops the local fight keys
    EXPECT_EQ(now.session, local.session);
    EXPECT_EQ(now.request, local.request);
    EXPECT_EQ(env.state()->identity.character_name, "Bob");

    // The three SQL tables hold exactly what memory holds.
    EXPECT_EQ(dbTable("character"), rowsOf(now.character));
    EXPECT_EQ(dbTable("ascension_12"), rowsOf(now.ascension));
    EXPECT_EQ(dbTable("day_12_3"), rowsOf(now.day));
  }
}

// Of several copies on the server the first one counts.
TEST_F(StateTakebackTest, TheFirstCopyCounts) {
  const std::string bob = writeJson(makeCopy("Bob", "1300", "12", "12-3"));
  const std::string alice = writeJson(makeCopy("Alice", "1300", "12", "12-3"));
  struct Case {
    std::string bar;
    std::string result;
  };
  // Written as text so that the same member name can stand twice in one object. Swapping the two
  // copies flips the result from all three tables to none, which rules out that the last one wins.
  const Case cases[] = {
      {"{\"quorvel state\":" + bob + ",\"x\":1,\"quorvel state\":" + alice + "}", R"(["character","ascension","day"])"},
      {"{\"quorvel state\":" + alice + ",\"quorvel state\":" + bob + "}", R"(["Nothing"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bar);
    loadLocal("1200");
    env.setActionBar(c.bar);
    testing::StdoutCapture capture;
    EXPECT_EQ(loadServerState(env.ref), c.result);
  }
}

// A character name that is not UTF-8 is compared byte for byte.
TEST_F(StateTakebackTest, NamesAreBytes) {
  // The literal is split because `\xE9b` would be read as one longer hex escape. Ascension 11 ends
  // the cascade after the character table, so the result depends on the name comparison alone.
  env.setStatus("B\xE9" "b", 1234, 12, 3, "pwdhash");
  loadLocal("1200");
  env.setActionBar("{\"quorvel state\":{\"character\":{\"name\":\"B\xE9" "b\",\"state\":\"fromList []\"},"
                   "\"ascension\":{\"ascension\":\"11\",\"state\":\"fromList []\"},"
                   "\"day\":{\"ascension-day\":\"11-3\",\"state\":\"fromList []\"},"
                   "\"timestamp\":{\"turnsplayed\":\"1300\"}}}");
  testing::StdoutCapture capture;
  EXPECT_EQ(loadServerState(env.ref), R"(["character"])");
  // A taken table that is empty still replaces the local one, including its time stamp mark.
  EXPECT_EQ(env.state()->tables.character, StateTable{});
}

TEST_F(StateTakebackTest, NoCopyOnTheServerDoesNothing) {
  loadLocal("1200");
  env.setActionBar(R"({"other":1})");
  testing::StdoutCapture capture;
  // No copy gives an empty optional, distinct from the `["Nothing"]` of a copy that was refused,
  // and the database file is not even created.
  EXPECT_EQ(loadServerState(env.ref), std::nullopt);
  EXPECT_EQ(capture.take(), "");
  env.drain();
  EXPECT_FALSE(std::filesystem::exists(env.stateDbPath()));
}

TEST_F(StateTakebackTest, ActionBarDataThatIsNotAnObjectIsAStateException) {
  loadLocal("1200");
  env.setActionBar("<html>oops</html>");
  testing::StdoutCapture capture;
  try {
    loadServerState(env.ref);
    ADD_FAILURE() << "no failure";
  } catch (const StateException& e) {
    EXPECT_STREQ(e.what(), "Error loading state");
  }
  // The data is printed as received, so the raw reply can be read in the output while the
  // exception carries a fixed text.
  EXPECT_EQ(capture.take(), "Error loading actionbar data:\n\n<html>oops</html>\n\n");
}

TEST_F(StateTakebackTest, UnusableCopiesFailAndChangeNothing) {
  // Five ways to be unusable: turns as a JSON number instead of text, a missing day state, a state
  // text that does not parse, turns with a trailing letter, and a copy that is no object. In the
  // second and third the character part is fine, yet it must not be taken, so the whole copy has
  // to be read before memory changes.
  Json number_member = makeCopy("Bob", "1300", "12", "12-3");
  number_member["timestamp"]["turnsplayed"] = 1300;
  Json missing_state = makeCopy("Bob", "1300", "12", "12-3");
  missing_state["day"].erase("state");
  Json bad_state = makeCopy("Bob", "1300", "12", "12-3");
  bad_state["ascension"]["state"] = "fromList [";
  Json bad_turns = makeCopy("Bob", "12x", "12", "12-3");
  for (const Json& copy : {number_member, missing_state, bad_state, bad_turns, Json("text")}) {
    SCOPED_TRACE(writeJson(copy));
    loadLocal("1200");
    offer(copy);
    testing::StdoutCapture capture;
    EXPECT_THROW(loadServerState(env.ref), InternalError);
    std::string out = capture.take();
    EXPECT_EQ(out.find("storing loaded settings."), std::string::npos) << out;
    EXPECT_EQ(env.state()->tables.character, local.character);
    EXPECT_EQ(env.state()->tables.ascension, local.ascension);
    EXPECT_EQ(env.state()->tables.day, local.day);
  }
  env.drain();
  // None of the failing copies got as far as opening the database.
  EXPECT_FALSE(std::filesystem::exists(env.stateDbPath()));
}

TEST_F(StateTakebackTest, UnreadableStateFailsBeforeAnything) {
  loadLocal("1200");
  offer(makeCopy("Bob", "1300", "12", "12-3"));
  try {
    // The copy offered is a good one, so the unreadable state is the sole reason for the failure.
    loadServerState(env.ref.withStateValid(false));
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while trying to read");
  }
}

TEST_F(StateTakebackTest, FailureInsideTheTransactionRollsBackAndKeepsTheOldTables) {
  loadLocal("1200");
  env.ref.session_data().with_state_db(env.ref, [](Database&) {});
  env.drain();
  // The rows put in beforehand differ from both the local and the server tables, so any write that
  // survives the rollback is visible. The trigger breaks the day insert while character and
  // ascension can be written.
  StateTestEnv::sqlite(env.stateDbPath(),
                       "CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
                       "INSERT INTO character VALUES('old', 'row');"
                       "CREATE TABLE day_12_3(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
                       "INSERT INTO day_12_3 VALUES('old day', 'row');"
                       "CREATE TRIGGER refuse BEFORE INSERT ON day_12_3 BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  offer(makeCopy("Bob", "1300", "12", "12-3"));
  testing::StdoutCapture capture;
  EXPECT_ANY_THROW(loadServerState(env.ref));
  std::string out = capture.take();
  EXPECT_EQ(out.find("storing loaded settings."), std::string::npos) << out;
  EXPECT_EQ(dbTable("character"), "old|row\n");
  EXPECT_EQ(dbTable("day_12_3"), "old day|row\n");
  // SQLite rolls back table creation too, so the ascension table must not exist after the failure.
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT count(*) FROM sqlite_master WHERE name='ascension_12';"),
            "0\n");

  // The worker and its connection go on: outside a transaction again.
  StateTestEnv::sqlite(env.stateDbPath(), "DROP TRIGGER refuse;");
  // This stores what memory holds, and the day rows that result are the server's. Memory had thus
  // taken the copy before the store failed; the rollback concerns the database alone.
  EXPECT_NO_THROW(storeLoadedSettings(env.ref));
  EXPECT_EQ(dbTable("day_12_3"), rowsOf(kServerDay));
}

}  // namespace
}  // namespace quorvel
