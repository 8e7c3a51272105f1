/*
 * Checks how loadStateFromDB fills the state tables from SQLite and when it leaves memory alone.
 * Character name, ascension, day and session id form an identity: while it stays the same the
 * tables in memory are returned, and a new day makes the call read again. Tests prepare rows with
 * the sqlite helper, load, and compare the returned tables, env.state(), the file and the printed
 * text. A marker in the Lua script cache shows what happened, since a completed load empties the
 * cache while a skipped or failed one keeps it.
 */
#include "persistence/state_loading.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::StateTestEnv;

// The table name carries ascension 12, day 3 and the session id, so another day or another login
// uses another table.
std::string sessionTable() { return "session_12_3_" + testing::testSessionId(); }

// Puts a marker into the session's Lua script cache, to see whether a load
// emptied it.
void markCache(StateTestEnv& env) {
  LuaScriptCache cache;
  // A null script is enough, because only the emptiness of the cache is looked at.
  cache[{"scripts/x.lua", "process"}] = nullptr;
  env.ref.session_data().lua_script_cache->set(cache);
}

bool cacheEmpty(StateTestEnv& env) { return env.ref.session_data().lua_script_cache->get().empty(); }

void seed(StateTestEnv& env, const std::string& sql) {
  // Opens the state database through the runner so that its directory exists.
  env.ref.session_data().with_state_db(env.ref, [](Database&) {});
  // The action above has to finish first, or sqlite might run before the directory is there.
  env.drain();
  StateTestEnv::sqlite(env.stateDbPath(), sql);
}

TEST(StateLoading, FreshCharacterGetsEmptyTablesAndTheStandardSessionEntries) {
  StateTestEnv env;
  RefType ref = env.ref.withStateValid(false);  // the state check loads before the state is readable
  markCache(env);
  testing::StdoutCapture capture;
  StateTables tables = loadStateFromDB(ref);
  std::string out = capture.take();
  EXPECT_EQ(out.rfind("loading state from DB...\n", 0), 0u) << out;
  EXPECT_NE(out.find("DB:Retrieving session data...\nDB:retrieved name=Bob\n"), std::string::npos) << out;
  // These four entries are made from the current status, since the session table has no rows yet.
  EXPECT_EQ(tables.session, (StateTable{{"ascension number", "12"}, {"character", "Bob"}, {"day", "3"},
                                        {"pwd", "pwdhash"}}));
  EXPECT_TRUE(tables.request.empty() && tables.character.empty() && tables.ascension.empty() && tables.day.empty());
  EXPECT_TRUE(cacheEmpty(env));
  ASSERT_TRUE(env.state());
  EXPECT_EQ(env.state()->identity, (StateIdentity{"Bob", 12, 3, testing::testSessionId()}));
  // Loading creates the four stored tables even when they have nothing to give; the request table
  // has no counterpart in the file.
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"),
            "ascension_12\ncharacter\nday_12_3\n" + sessionTable() + "\n");
  // The standard entries are not written.
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT count(*) FROM " + sessionTable() + ";"), "0\n");
}

TEST(StateLoading, SameIdentityLoadsNothingAndKeepsMemoryChanges) {
  StateTestEnv env;
  // This first load establishes the identity that the second one below finds unchanged.
  loadStateFromDB(env.ref);
  setState(env.ref, "session", "k", "v");
  env.drain();
  markCache(env);
  // A row changed behind memory's back is not read again.
  StateTestEnv::sqlite(env.stateDbPath(), "INSERT INTO character VALUES('behind', 'x');");
  testing::StdoutCapture capture;
  StateTables tables = loadStateFromDB(env.ref);
  // Silence shows that no load was started, as a real one begins by printing "loading state from
  // DB...".
  EXPECT_EQ(capture.take(), "");
  EXPECT_EQ(tables.session.at("k"), "v");
  EXPECT_EQ(tables.character.count("behind"), 0u);
  EXPECT_FALSE(cacheEmpty(env));
}

TEST(StateLoading, StoredSessionTableIsUsedWhenItNamesTheCharacter) {
  StateTestEnv env;
  // The stored name differs from Bob on purpose: the presence of a character entry decides, not
  // its value, and the result shows which source was used.
  seed(env, "CREATE TABLE " + sessionTable() +
                "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
                "INSERT INTO " + sessionTable() + " VALUES('character', 'Stored'), ('extra', '1');"
                "CREATE TABLE character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
                "INSERT INTO character VALUES('setting: x', 'yes');");
  testing::StdoutCapture capture;
  StateTables tables = loadStateFromDB(env.ref);
  std::string out = capture.take();
  EXPECT_EQ(out.find("DB:Retrieving"), std::string::npos) << out;
  // The whole table is compared, so the standard entries, such as pwd, must not be mixed into a
  // stored session.
  EXPECT_EQ(tables.session, (StateTable{{"character", "Stored"}, {"extra", "1"}}));
  EXPECT_EQ(tables.character, (StateTable{{"setting: x", "yes"}}));
}

TEST(StateLoading, StoredSessionTableWithoutTheCharacterIsReplacedInMemoryOnly) {
  StateTestEnv env;
  // There is a row but no character entry, so the stored table does not count as a session.
  seed(env, "CREATE TABLE " + sessionTable() +
                "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
                "INSERT INTO " + sessionTable() + " VALUES('extra', '1');");
  StateTables tables = loadStateFromDB(env.ref);
  EXPECT_EQ(tables.session.count("extra"), 0u);
  EXPECT_EQ(tables.session.at("character"), "Bob");
  // The old row stays in the file and no standard entry joins it; the replacement exists in memory
  // alone.
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT name, value FROM " + sessionTable() + ";"), "extra|1\n");
}

TEST(StateLoading, NewDayLoadsAgainFromTheNewDaysTables) {
  StateTestEnv env;
  loadStateFromDB(env.ref);
  // This entry belongs to day 3 and must be gone after the change to day 4, while the character
  // entry below is not tied to a day and has to be found again.
  setState(env.ref, "day", "fight.x", "1");
  setState(env.ref, "character", "c", "2");
  markCache(env);
  env.setStatus("Bob", 1300, 12, 4);
  StateTables tables = loadStateFromDB(env.ref);
  EXPECT_TRUE(cacheEmpty(env));
  EXPECT_TRUE(tables.day.empty());
  EXPECT_EQ(tables.character.at("c"), "2");
  EXPECT_EQ(env.state()->identity.day_number, 4);
}

TEST(StateLoading, CookieWithoutSessionIdFails) {
  StateTestEnv env;
  // The session id is part of the identity, so without it there is nothing to load for and the
  // state stays unset.
  env.setCookie("foo=bar");
  EXPECT_THROW(loadStateFromDB(env.ref), InternalError);
  EXPECT_FALSE(env.state());
}

TEST(StateLoading, MalformedRowFailsWithTheExactTextAndChangesNothing) {
  StateTestEnv env;
  // Unlike the tables seeded above, this one lacks NOT NULL, which is what lets a NULL value in.
  // Such a row cannot become a table entry.
  seed(env, "CREATE TABLE day_12_3(name TEXT, value TEXT);"
            "INSERT INTO day_12_3 VALUES('k', NULL);");
  markCache(env);
  testing::StdoutCapture capture;
  try {
    loadStateFromDB(env.ref);
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error loading state from database");
  }
  std::string out = capture.take();
  EXPECT_NE(out.find("DEBUG loadState exception: InternalError \"Error loading state from database\"\n"),
            std::string::npos)
      << out;
  // Neither the state nor the cache may change when one table fails to load, so a half-read state
  // does not become visible.
  EXPECT_FALSE(env.state());
  EXPECT_FALSE(cacheEmpty(env));

  // The worker goes on serving later actions.
  StateTestEnv::sqlite(env.stateDbPath(), "DELETE FROM day_12_3;");
  // With the bad row deleted the same call succeeds, so the failure ended neither the worker nor
  // its use of the database.
  EXPECT_NO_THROW(loadStateFromDB(env.ref));
}

}  // namespace
}  // namespace quorvel
