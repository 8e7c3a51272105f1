/*
 * Checks that a change to a state table shows up in memory, in the SQLite database and in the copy
 * mirrored to the server's action bar, and what remains of it when one of those steps fails. The
 * fixture loads tables into memory, a test changes them through `setState`, `unsetState` or their
 * waiting forms, and then compares the three places. Memory changes at once while SQL writes are
 * queued for a worker, so a test drains that queue before it reads the database. Later tests cover
 * refused writes, the crossing into a new day, concurrent threads and a killed process.
 */
#include "persistence/state_tables.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/json_text.h"
#include "persistence/state_loading.h"
#include "tests/support/state_test_env.h"
#include "tests/support/test_child.h"

namespace quorvel {
namespace {

using testing::StateTestEnv;

// The text of the failure `f` raises.
template <typename F>
std::string failureOf(F&& f) {
  // An exception not derived from `std::exception` passes through and fails the test by itself.
  // The text in parentheses for a call that succeeds matches no expected failure, so a missing
  // exception shows up as a readable mismatch.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Draining first lets the queued writes reach the file; without it the query could run before
// them. Rows come back as `name|value` lines, sorted so that the expected text does not depend on
// insertion order.
std::string rows(StateTestEnv& env, const std::string& table) {
  env.drain();
  return StateTestEnv::sqlite(env.stateDbPath(), "SELECT name, value FROM " + table + " ORDER BY name;");
}

class StateTablesTest : public ::testing::Test {
 protected:
  // The loaded mark is 1000 while the status of the environment says 1234, so a stamp written by a
  // change can be told from the loaded one. `loadTables` fills memory and leaves the database
  // without tables, hence rows found later come from the test's own changes.
  void SetUp() override {
    StateTables tables;
    tables.character.set("turnsplayed last state change", "1000");
    env.loadTables(tables);
  }
  StateTestEnv env;
};

TEST_F(StateTablesTest, TableNamesComeFromTheStatusAndTheCookie) {
  EXPECT_EQ(stateTableName(env.ref, "character"), "character");
  EXPECT_EQ(stateTableName(env.ref, "ascension"), "ascension_12");
  EXPECT_EQ(stateTableName(env.ref, "day"), "day_12_3");
  EXPECT_EQ(stateTableName(env.ref, "session"), "session_12_3_" + testing::testSessionId());
  EXPECT_EQ(failureOf([&] { stateTableName(env.ref, "request"); }),
            "InternalError \"Invalid state table type: request\"");
  // With this cookie there is no session id to build the name from, so the call has to fail
  // instead of naming some shared table.
  env.setCookie("other=1");
  EXPECT_ANY_THROW(stateTableName(env.ref, "session"));
}

TEST_F(StateTablesTest, CharacterChangeIsVisibleAtOnceAndWritesTheRowAndTheTimeStamp) {
  setState(env.ref, "character", "k", "v");
  EXPECT_EQ(getState(env.ref, "character", "k"), "v");
  // One change writes two rows: the key itself and the stamp with the current turn count, 1234.
  EXPECT_EQ(rows(env, "character"), "k|v\nturnsplayed last state change|1234\n");
  // Memory keeps the mark it was loaded with.
  EXPECT_EQ(getState(env.ref, "character", "turnsplayed last state change"), "1000");
  // Both rows together cause a single upload, not one each.
  EXPECT_EQ(env.actionBarPosts().size(), 1u);
}

// Runs set and unset for the three types whose SQL name carries a suffix. The quote would break
// SQL pasted together from text, and the lone byte E9 is not valid UTF-8, so the value must travel
// as raw bytes through memory and database.
TEST_F(StateTablesTest, EachStoredTableTypeWritesItsOwnSqlTable) {
  struct Case {
    std::string type, table;
    bool mirrored;
  };
  const std::vector<Case> cases = {
      {"ascension", "ascension_12", true},
      {"day", "day_12_3", true},
      {"session", "session_12_3_" + testing::testSessionId(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Counted anew for each case, because the set and unset of earlier cases have already added
    // uploads.
    std::size_t posts = env.actionBarPosts().size();
    setState(env.ref, c.type, "key", "value with 'quote' and \xE9");
    EXPECT_EQ(getState(env.ref, c.type, "key"), "value with 'quote' and \xE9");
    EXPECT_EQ(rows(env, c.table), "key|value with 'quote' and \xE9\n");
    EXPECT_EQ(env.actionBarPosts().size(), posts + (c.mirrored ? 1 : 0));
    unsetState(env.ref, c.type, "key");
    EXPECT_EQ(getState(env.ref, c.type, "key"), std::nullopt);
    EXPECT_EQ(rows(env, c.table), "");
  }
  // The stamp lands in the character table although no character key was changed here.
  EXPECT_EQ(rows(env, "character"), "turnsplayed last state change|1234\n");
}

// An absent key is not a shortcut: the stamp is still written and the action bar still fetched for
// the mirror. The size of 1 is the loaded mark, which shows that memory was left alone.
TEST_F(StateTablesTest, UnsetOfAnAbsentKeyStillDeletesStampsAndMirrors) {
  unsetState(env.ref, "character", "never");
  EXPECT_EQ(rows(env, "character"), "turnsplayed last state change|1234\n");
  EXPECT_EQ(env.actionBarFetches().size(), 1u);
  EXPECT_EQ(env.state()->tables.character.size(), 1u);
}

// The exemption needs both the day table and the prefix with its dot. `fight.x` in day is stored
// and stamped but not mirrored; `fights` has no dot and is mirrored; `fight.y` is mirrored because
// it is a character key.
TEST_F(StateTablesTest, FightKeysOfTheDayTableAreNotMirrored) {
  setState(env.ref, "day", "fight.x", "1");
  EXPECT_EQ(env.actionBarFetches().size(), 0u);
  EXPECT_EQ(rows(env, "day_12_3"), "fight.x|1\n");
  EXPECT_EQ(rows(env, "character"), "turnsplayed last state change|1234\n");
  setState(env.ref, "day", "fights", "2");
  EXPECT_EQ(env.actionBarFetches().size(), 1u);
  setState(env.ref, "character", "fight.y", "3");
  EXPECT_EQ(env.actionBarFetches().size(), 2u);
}

// Memory is changed before the SQL table name is worked out, and "request" has no such name. The
// value therefore stays readable after the exception, while no table is created and no request
// goes out.
TEST_F(StateTablesTest, RequestTableChangesMemoryOnlyThenFails) {
  EXPECT_EQ(failureOf([&] { setState(env.ref, "request", "k", "v"); }),
            "InternalError \"Invalid state table type: request\"");
  EXPECT_EQ(getState(env.ref, "request", "k"), "v");
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT name FROM sqlite_master;"), "");
  EXPECT_EQ(env.server.requests().size(), 0u);
}

TEST_F(StateTablesTest, WaitedChangesAreStoredOnReturnAndRaiseAWriteThatFails) {
  setStateAndWait(env.ref, "character", "a", "1");
  // No drain: the row is in the database when the call returns.
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT value FROM character WHERE name = 'a';"), "1\n");
  // The `WHEN` clause lets the time stamp through, so the failure seen below comes from the key's
  // own write and not from the stamp.
  StateTestEnv::sqlite(env.stateDbPath(),
                       "CREATE TRIGGER refuse_insert BEFORE INSERT ON character WHEN NEW.name <> 'turnsplayed last "
                       "state change' BEGIN SELECT RAISE(ABORT, 'refused by test'); END; CREATE TRIGGER refuse_delete "
                       "BEFORE DELETE ON character BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  // A refused write is also printed, so the output is captured both to keep the test log quiet and
  // to check the text.
  testing::StdoutCapture capture;
  EXPECT_NE(failureOf([&] { setStateAndWait(env.ref, "character", "b", "2"); }).find("refused by test"),
            std::string::npos);
  EXPECT_NE(failureOf([&] { unsetStateAndWait(env.ref, "character", "a"); }).find("refused by test"),
            std::string::npos);
  // Drained before the capture is taken, so that output of writes still in the queue is included.
  env.drain();
  const std::string out = capture.take();
  EXPECT_NE(out.find("db exception: refused by test"), std::string::npos) << out;
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT name, value FROM character WHERE name IN ('a', 'b');"),
            "a|1\n");
}

// Stores ("held", "old") and then refuses every write of a character key
// but the time stamp.
void refuseCharacterWrites(StateTestEnv& env) {
  env.ref.session_data().with_state_db(env.ref, [](Database&) {});  // makes the database's directory
  env.drain();
  // The table may exist already, if an earlier change stamped it, or not, hence `IF NOT EXISTS`.
  // The held row goes in before the triggers are created, as they would refuse it too.
  StateTestEnv::sqlite(env.stateDbPath(),
                       "CREATE TABLE IF NOT EXISTS character(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY "
                       "KEY(name)); INSERT OR REPLACE INTO character VALUES('held', 'old'); CREATE TRIGGER refuse_insert BEFORE INSERT ON character WHEN NEW.name <> "
                       "'turnsplayed last state change' BEGIN SELECT RAISE(ABORT, 'refused by test'); END; CREATE "
                       "TRIGGER refuse_delete BEFORE DELETE ON character BEGIN SELECT RAISE(ABORT, 'refused by "
                       "test'); END;");
}

// The character table as the last mirror upload carried it.
std::string mirroredCharacter(StateTestEnv& env) {
  // Field 3 of the posted form is the action bar as JSON, and the table inside it is a printed
  // `fromList` text. The fallback texts equal each other on repeated calls, so a caller comparing
  // two results must first assert that an upload took place.
  const auto posts = env.actionBarPosts();
  if (posts.empty()) return "(no upload)";
  const Params form = testing::decodeForm(posts.back().body);
  std::optional<JsonValue> bar = readJson(form.at(3).second);
  if (!bar) return "(not JSON)";
  return (*bar)["quorvel state"]["character"]["state"].asString();
}

// Each case gets its own environment, because the triggers stay in the database once created. The
// upload made before the refusal gives the reference text: a later upload caused by a day key must
// carry exactly the same character table.
TEST(StateRefusedWrites, ARefusedWaitedChangeLeavesMemoryAndTheMirrorAsTheyWere) {
  const struct {
    const char* what;
    std::function<void(const RefType&)> change;
  } cases[] = {
      {"set of a new key", [](const RefType& ref) { setStateAndWait(ref, "character", "new", "1"); }},
      {"set of a held key", [](const RefType& ref) { setStateAndWait(ref, "character", "held", "2"); }},
      {"unset of a held key", [](const RefType& ref) { unsetStateAndWait(ref, "character", "held"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StateTestEnv env;
    StateTables tables;
    tables.character = {{"held", "old"}, {"turnsplayed last state change", "1000"}};
    env.loadTables(tables);
    setState(env.ref, "day", "d", "1");  // one upload of the state as loaded
    ASSERT_EQ(env.actionBarPosts().size(), 1u);
    const std::string mirrored = mirroredCharacter(env);
    refuseCharacterWrites(env);

    testing::StdoutCapture capture;
    EXPECT_THROW(c.change(env.ref), StateWriteError);
    capture.take();
    EXPECT_EQ(env.state()->tables.character, tables.character);
    // Still the one upload from before: a refused change must not reach the server, not even for a
    // moment.
    EXPECT_EQ(env.actionBarPosts().size(), 1u);
    // The next change that is stored mirrors memory: the refused change is not in it.
    setState(env.ref, "day", "d", "2");
    ASSERT_EQ(env.actionBarPosts().size(), 2u);
    EXPECT_EQ(mirroredCharacter(env), mirrored);
    EXPECT_EQ(rows(env, "character"), "held|old\nturnsplayed last state change|1234\n");
  }
}

// A refused change is taken back only while it is the last change of its
// key; other keys changed meanwhile keep their changes.
TEST(StateRefusedWrites, AKeyChangedAgainMeanwhileKeepsItsNewValue) {
  // The order is forced, not left to timing: the worker is blocked, the waited change shows in
  // memory, a second change is made, and then the worker is released to refuse the first write.
  for (const bool same_key_changed : {true, false}) {
    SCOPED_TRACE(same_key_changed ? "the key changed again" : "another key changed");
    StateTestEnv env;
    StateTables tables;
    tables.character = {{"held", "old"}};
    env.loadTables(tables);
    refuseCharacterWrites(env);
    // Holds the state database's worker until the other change is made.
    std::promise<void> release;
    // A shared future can be copied into the lambda, which a plain future cannot. The call has to
    // return without waiting for the action, since this same thread releases it further down.
    std::shared_future<void> released = release.get_future().share();
    env.ref.session_data().with_state_db(env.ref, [released](Database&) { released.wait(); });

    testing::StdoutCapture capture;
    // Needs its own thread: the call returns once its write is done, and the write sits behind the
    // blocked worker. The loop after it waits until the new value is visible in memory, so the
    // second change surely comes later.
    std::thread waited([&] { EXPECT_THROW(setStateAndWait(env.ref, "character", "held", "refused"), StateWriteError); });
    while (getState(env.ref, "character", "held") != "refused") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (same_key_changed) {
      // This write is refused by the trigger as well, but nobody waits for it, so its value stays
      // in memory and no exception is raised.
      setState(env.ref, "character", "held", "later");
    } else {
      setState(env.ref, "day", "other", "later");
    }
    // Must come before the join, or the waited thread and the worker would block each other's end
    // for good.
    release.set_value();
    waited.join();
    env.drain();
    capture.take();
    // With the same key changed, "later" stands, because taking back "refused" would have wiped a
    // newer value. With another key changed, "held" returns to "old" and the day key keeps
    // "later".
    EXPECT_EQ(getState(env.ref, "character", "held"), same_key_changed ? "later" : "old");
    EXPECT_EQ(getState(env.ref, "day", "other"), same_key_changed ? std::nullopt : std::optional<std::string>("later"));
  }
}

TEST_F(StateTablesTest, InvalidTypesAndUnreadableStateFailWithTheirTexts) {
  EXPECT_EQ(failureOf([&] { getState(env.ref, "fight", "x"); }),
            "InternalError \"Invalid state table type: fight\"");
  // Type names are compared with their case: "Day" is refused and does not fall through to the day
  // table, as the next read shows.
  EXPECT_EQ(failureOf([&] { setState(env.ref, "Day", "x", "1"); }),
            "InternalError \"Invalid state table type: Day\"");
  EXPECT_EQ(getState(env.ref, "day", "x"), std::nullopt);
  // A copy of the reference marked unreadable; `env.ref` itself stays usable for the checks after
  // the loop.
  RefType unreadable = env.ref.withStateValid(false);
  for (auto op : std::vector<std::function<void()>>{
           [&] { getState(unreadable, "day", "x"); },
           [&] { setState(unreadable, "day", "x", "1"); },
           [&] { unsetState(unreadable, "day", "x"); },
           [&] { uglyhack_resetFightState(unreadable); },
       }) {
    EXPECT_EQ(failureOf(op), "InternalError \"Invalid state while trying to read\"");
  }
  // A session whose state is missing altogether must raise too, for reads and for changes. Just
  // the fact of failing is checked, not the text.
  env.ref.session_data().state_ref->set(nullptr);
  EXPECT_ANY_THROW(getState(env.ref, "day", "x"));
  EXPECT_ANY_THROW(setState(env.ref, "day", "x", "1"));
  env.drain();
  EXPECT_EQ(env.server.requests().size(), 0u);
}

TEST_F(StateTablesTest, ResetFightStateRemovesOnlyTheDayFightKeys) {
  StateTables tables;
  tables.day = {{"fight.b", "1"}, {"fight.a", "2"}, {"other", "3"}};
  tables.character = {{"fight.c", "4"}};
  env.loadTables(tables);
  // Loading filled memory alone, so every day key is set again to get its row into SQL; otherwise
  // the check for deleted rows would prove nothing.
  for (const auto& [k, v] : tables.day) setState(env.ref, "day", k, v);
  // Taken after the loop, since setting "other" fetches the action bar. The reset itself must add
  // no fetch.
  std::size_t fetches = env.actionBarFetches().size();
  uglyhack_resetFightState(env.ref);
  EXPECT_EQ(env.state()->tables.day, (StateTable{{"other", "3"}}));
  EXPECT_EQ(env.state()->tables.character, (StateTable{{"fight.c", "4"}}));
  EXPECT_EQ(rows(env, "day_12_3"), "other|3\n");
  EXPECT_EQ(env.actionBarFetches().size(), fetches);

  uglyhack_resetFightState(env.ref);  // nothing left to remove
  EXPECT_EQ(env.state()->tables.day, (StateTable{{"other", "3"}}));
}

// The page that crosses a day or an ascension runs its script with the new
// status while memory still holds the old day's tables: its writes and the
// mirror belong to the old day, and the next load starts the new day from
// its own tables.
TEST(StateRollOver, WritesOfTheCrossingPageGoToTheLoadedTablesAndTheNewDayStartsFromItsOwn) {
  // In the first case the ascension goes on, so the next load finds the 6 written by this very
  // test in `ascension_12`. In the second, `ascension_13` has no rows yet and the table comes up
  // empty.
  const struct {
    const char* what;
    long long ascension, day;
    StateTable new_ascension;  // what the next load finds in the new ascension table
  } cases[] = {
      {"new day", 12, 4, StateTable{{"counter", "6"}}},
      {"new ascension", 13, 1, StateTable{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StateTestEnv env;
    StateTables tables;
    tables.day = {{"counter", "5"}};
    tables.ascension = {{"counter", "5"}};
    env.loadTables(tables);
    // Comes after loading on purpose: the tables in memory belong to ascension 12, day 3, while
    // the status already names the new day.
    env.setStatus("Bob", 1240, c.ascension, c.day);
    for (const char* type : {"day", "ascension", "session"}) setState(env.ref, type, "counter", "6");
    unsetState(env.ref, "day", "gone");

    EXPECT_EQ(rows(env, "day_12_3"), "counter|6\n");
    EXPECT_EQ(rows(env, "ascension_12"), "counter|6\n");
    EXPECT_EQ(rows(env, "session_12_3_" + testing::testSessionId()), "counter|6\n");
    const std::string new_day = "day_" + std::to_string(c.ascension) + "_" + std::to_string(c.day);
    EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT name FROM sqlite_master WHERE name = '" + new_day +
                                                          "' OR name LIKE 'session_" + std::to_string(c.ascension) +
                                                          "_" + std::to_string(c.day) + "_%';"),
              "");
    // The time stamp is the moment of the change: the turns of the new status.
    EXPECT_EQ(rows(env, "character"), "turnsplayed last state change|1240\n");

    const auto posts = env.actionBarPosts();
    ASSERT_FALSE(posts.empty());
    const Params form = testing::decodeForm(posts.back().body);
    ASSERT_EQ(form.size(), 5u);
    std::optional<JsonValue> bar = readJson(form[3].second);
    ASSERT_TRUE(bar);
    // The copy is labelled with the loaded identity, 12 and 12-3, yet its time stamp carries the
    // 1240 turns of the new status.
    JsonValue copy = (*bar)["quorvel state"];
    EXPECT_EQ(copy["ascension"]["ascension"].asString(), "12");
    EXPECT_EQ(copy["day"]["ascension-day"].asString(), "12-3");
    EXPECT_EQ(copy["day"]["state"].asString(), "fromList [(\"counter\",\"6\")]");
    EXPECT_EQ(copy["timestamp"]["turnsplayed"].asString(), "1240");

    // The load moves the identity on to the new day, and changes made after it would go to the new
    // tables.
    const StateTables next = loadStateFromDB(env.ref);
    EXPECT_EQ(env.state()->identity, (StateIdentity{"Bob", c.ascension, c.day, testing::testSessionId()}));
    EXPECT_EQ(next.day, StateTable{});
    EXPECT_EQ(next.ascension, c.new_ascension);
    EXPECT_EQ(next.session.count("counter"), 0u);
  }
}

// Four threads set 50 distinct keys each, so 200 must remain. If two changes started from the same
// table and each put back its own result, one key would be lost and the count would fall short.
TEST_F(StateTablesTest, ConcurrentChangesOfOneSessionAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) setState(env.ref, "session", std::to_string(t) + "-" + std::to_string(i), "x");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(env.state()->tables.session.size(), 200u);
  env.drain();
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(),
                                 "SELECT count(*) FROM session_12_3_" + testing::testSessionId() + ";"),
            "200\n");
}

// A change replaces the tables with a new version, so a holder of the earlier one can go on
// reading it. The printed form lists character, ascension and day, and leaves out the session
// table.
TEST_F(StateTablesTest, SnapshotsStayAsTheyWere) {
  auto before = tablesOf(env.state());
  setState(env.ref, "session", "k", "v");
  EXPECT_EQ(before->session.count("k"), 0u);
  EXPECT_EQ(tablesOf(env.state())->session.at("k"), "v");
  EXPECT_EQ(showStateTables(*before),
            "[(\"character\",fromList [(\"turnsplayed last state change\",\"1000\")]),(\"ascension\",fromList "
            "[]),(\"day\",fromList [])]");
}

// The child half of the test below: writes one value, waits until its
// queued action has run, reports, and waits to be killed.
TEST(StateDurability, ChildWritesAndWaits) {
  const char* fd_text = std::getenv("QUORVEL_TEST_REPORT_FD");
  if (!fd_text) GTEST_SKIP() << "runs only as the child of KilledProcessKeepsAWrittenState";
  // Opens the parent's data directory, so that the row ends up in the file the parent reads
  // afterwards.
  StateTestEnv env(std::getenv("QUORVEL_TEST_DATA_DIR"));
  env.loadTables(StateTables{});
  setState(env.ref, "session", "written", "before the kill");
  env.drain();
  int fd = std::atoi(fd_text);
  (void)!::write(fd, "ok", 2);
  // `pause` returns after a handled signal, hence the loop. The process must not leave the test
  // normally, as destructors would then close the database in good order.
  for (;;) ::pause();
}

TEST(StateDurability, KilledProcessKeepsAWrittenState) {
  StateTestEnv env;
  const testing::TestChild child = testing::startTestChild("StateDurability.ChildWritesAndWaits", env.data_dir);
  char buffer[2] = {};
  // Blocks until the child reports or its end of the pipe closes. The count is asserted after the
  // kill, so a child that failed to report is not left running.
  ssize_t n = ::read(child.report_fd, buffer, 2);
  ::close(child.report_fd);
  int status = testing::killTestChild(child.pid);
  ASSERT_EQ(n, 2) << "the child did not report";
  EXPECT_TRUE(WIFSIGNALED(status));

  // A new process run reads it back.
  StateTestEnv::sqlite(env.stateDbPath(), "PRAGMA integrity_check;");
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(),
                                 "SELECT value FROM session_12_3_" + testing::testSessionId() + ";"),
            "before the kill\n");
}

}  // namespace
}  // namespace quorvel
