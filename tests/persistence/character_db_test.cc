/*
 * Exercises the per-character SQLite files end to end: how they are named, opened, filled by
 * queued actions and drained. Tests queue a lambda for a file name through a database map or a
 * session runner, and it runs later on a worker thread. Most therefore call drain before they read
 * captured output, captured locals or the file itself. Results are checked through a separate
 * sqlite call on the path, so they show what reached the file and not just what the worker's
 * connection sees.
 */
#include "persistence/character_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::StateTestEnv;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Gives only the permission bits. A path that cannot be examined gives 0, so a missing file fails
// the mode checks.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(CharacterDbNames, UseTheCharacterNameThroughTheFileNameEncoder) {
  EXPECT_EQ(logDbFileName("Bob", 12), "Bob-12.ascension-log.sqlite3");
  EXPECT_EQ(stateDbFileName("Bob"), "character-Bob.state.sqlite3");
  // Space, underscore and hyphen pass through unescaped, while the dots and slashes below become
  // percent codes.
  EXPECT_EQ(stateDbFileName("Mr Bob_2-x"), "character-Mr Bob_2-x.state.sqlite3");
  // A name cannot reach another directory.
  EXPECT_EQ(logDbFileName("../x", 1), "%2E%2E%2Fx-1.ascension-log.sqlite3");
  EXPECT_EQ(stateDbFileName("a/b"), "character-a%2Fb.state.sqlite3");
}

TEST(CharacterDb, LogDatabaseOpensOnceUnderConcurrentFirstUseWithThePageloadsTable) {
  StateTestEnv env;
  const std::string file = logDbFileName("Bob", 12);
  // Eight threads add one each and the later call adds the ninth, so 9 shows that no action was
  // lost in the race to open.
  std::atomic<int> ran{0};
  testing::StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { queue_log_db_action(*env.log_dbs, file, [&](Database&) { ++ran; }); });
  for (auto& t : threads) t.join();
  env.drain();
  // Queued once the file is already open, so it must run without a second opening line.
  queue_log_db_action(*env.log_dbs, file, [&](Database&) { ++ran; });
  env.drain();
  std::string out = capture.take();
  EXPECT_EQ(countOf(out, "opening log db: " + file + "\n"), 1) << out;
  EXPECT_EQ(ran.load(), 9);

  std::string path = env.data_dir + "logs/raw/" + file;
  // SQLite keeps the text of the CREATE statement, so this pins column order, types and spacing,
  // not just the column names.
  EXPECT_EQ(StateTestEnv::sqlite(path, "SELECT sql FROM sqlite_master WHERE name = 'pageloads';"),
            "CREATE TABLE pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
            "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT "
            "NULL, requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT)\n");
  // An INTEGER PRIMARY KEY is the rowid itself and needs no index of its own.
  EXPECT_EQ(StateTestEnv::sqlite(path, "SELECT count(*) FROM sqlite_master WHERE type = 'index';"), "0\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(env.data_dir + "logs/raw"), 0700u);
}

TEST(CharacterDb, StateDatabaseGetsNoTablesAndIsPrivate) {
  StateTestEnv env;
  const std::string file = stateDbFileName("Bob");
  testing::StdoutCapture capture;
  queue_state_db_action(*env.state_dbs, file, [](Database&) {});
  env.drain();
  EXPECT_EQ(capture.take(), "opening state db: character-Bob.state.sqlite3\n");
  std::string path = env.data_dir + "state/" + file;
  EXPECT_EQ(StateTestEnv::sqlite(path, "SELECT count(*) FROM sqlite_master;"), "0\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(env.data_dir + "state"), 0700u);
}

TEST(CharacterDb, ReopeningKeepsRowsAndContinuesTheNumbering) {
  StateTestEnv env;
  const std::string file = logDbFileName("Bob", 12);
  const std::string path = env.data_dir + "logs/raw/" + file;
  auto insert = [](Database& db) {
    dbExecute(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES('t', 's', 'i', 'u');",
              {});
  };
  queue_log_db_action(*env.log_dbs, file, insert);
  queue_log_db_action(*env.log_dbs, file, insert);
  env.drain();
  // Removes the highest row. Without AUTOINCREMENT SQLite would hand out 2 again; with it the next
  // row gets 3, so an idx never comes to mean a different page load.
  StateTestEnv::sqlite(path, "DELETE FROM pageloads WHERE idx = 2;");

  DatabaseMap fresh(DbKind::PageLoadLog);  // a new process run, as far as the file knows
  queue_log_db_action(fresh, file, insert);
  env.drain();
  EXPECT_EQ(StateTestEnv::sqlite(path, "SELECT idx FROM pageloads ORDER BY idx;"), "1\n3\n");
}

TEST(CharacterDb, WorkerRunsActionsInOrderAndSurvivesOneThatFails) {
  StateTestEnv env;
  const std::string file = stateDbFileName("Bob");
  // Has no lock: the actions fill it on the worker, and the test reads it only after the drain.
  std::vector<int> order;
  queue_state_db_action(*env.state_dbs, file, [](Database& db) { dbExecute(db, "CREATE TABLE t(v);", {}); });
  for (int i = 1; i <= 5; ++i) {
    // The number is copied because the loop has usually moved on by the time the action runs.
    queue_state_db_action(*env.state_dbs, file, [i, &order](Database& db) {
      order.push_back(i);
      // Thrown after the push and before the insert, so 3 appears in the order but not in the
      // table.
      if (i == 3) throw std::runtime_error("action three fails");
      dbExecute(db, "INSERT INTO t(v) VALUES(?);", {std::to_string(i)});
    });
  }
  testing::StdoutCapture capture;
  env.drain();
  std::string out = capture.take();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_NE(out.find("action three fails"), std::string::npos) << out;
  EXPECT_EQ(StateTestEnv::sqlite(env.data_dir + "state/" + file, "SELECT v FROM t ORDER BY rowid;"),
            "1\n2\n4\n5\n");

  // A waiting caller queued after the failure still gets its answer.
  auto n = runDbActionAndWait<std::string>(env.ref.session_data().with_state_db, env.ref, [](Database& db) {
    return *dbQuery(db, "SELECT count(*) FROM t;", {}).at(0).at(0).get();
  });
  EXPECT_EQ(n, "4");
}

TEST(CharacterDb, WaitingForAnActionHandsBackItsFailure) {
  StateTestEnv env;
  EXPECT_THROW(runDbActionAndWait<int>(env.ref.session_data().with_state_db, env.ref,
                                       [](Database& db) -> int {
                                         // Fails on the worker, yet the exception must surface in
                                         // the waiting caller with its SqliteError type intact.
                                         dbExecute(db, "SELECT * FROM no_such_table;", {});
                                         return 1;
                                       }),
               SqliteError);
}

TEST(CharacterDb, FailedOpenAddsNothingAndTheNextCallTriesAgain) {
  StateTestEnv env;
  // The data directory is a plain file, so the typed directory cannot be made.
  std::string blocked = env.data_dir + "blocked";
  std::ofstream(blocked) << "x";
  ::setenv("QUORVEL_DIRECTORY", blocked.c_str(), 1);
  bool ran = false;
  testing::StdoutCapture capture;
  EXPECT_ANY_THROW(queue_state_db_action(*env.state_dbs, "character-Bob.state.sqlite3",
                                         [&](Database&) { ran = true; }));
  // A second failure with a second opening line shows that the first left no entry behind that
  // would be taken for an open database.
  EXPECT_ANY_THROW(queue_state_db_action(*env.state_dbs, "character-Bob.state.sqlite3",
                                         [&](Database&) { ran = true; }));
  std::string out = capture.take();
  EXPECT_EQ(countOf(out, "opening state db: character-Bob.state.sqlite3\n"), 2) << out;

  ::setenv("QUORVEL_DIRECTORY", env.data_dir.c_str(), 1);
  // The same map now succeeds, so the directory is looked up when a database is opened, not fixed
  // when the map is made.
  queue_state_db_action(*env.state_dbs, "character-Bob.state.sqlite3", [&](Database&) { ran = true; });
  env.drain();
  EXPECT_TRUE(ran);
}

TEST(CharacterDb, SessionRunnersNeedAGameStatus) {
  StateTestEnv env;
  env.ref.session_data().last_api_status->set(std::nullopt);
  bool ran = false;
  try {
    // The missing status must throw here in the calling thread, before anything is queued.
    env.ref.session_data().with_state_db(env.ref, [&](Database&) { ran = true; });
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Pattern match failure in do expression at QuorvelServer:115:81-93");
  }
  try {
    env.ref.session_data().with_log_db(env.ref, [&](Database&) { ran = true; });
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Pattern match failure in do expression at QuorvelServer:110:81-93");
  }
  // Gives a wrongly queued action time to run, so that the check below means something.
  env.drain();
  EXPECT_FALSE(ran);
}

TEST(CharacterDb, SessionRunnersNameTheDatabasesFromTheStatus) {
  StateTestEnv env;
  // The 12 ends up in the log's file name; the state file's name uses only the character name.
  env.setStatus("N", 5, 12, 1);
  testing::StdoutCapture capture;
  env.ref.session_data().with_log_db(env.ref, [](Database&) {});
  env.ref.session_data().with_state_db(env.ref, [](Database&) {});
  env.drain();
  std::string out = capture.take();
  EXPECT_NE(out.find("opening log db: N-12.ascension-log.sqlite3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("opening state db: character-N.state.sqlite3\n"), std::string::npos) << out;
}

TEST(CharacterDb, DrainWaitsForQueuedActionsWithinItsLimit) {
  StateTestEnv env;
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  queue_state_db_action(*env.state_dbs, "character-Bob.state.sqlite3", [&](Database&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
  });
  // The action is still spinning, so the 50 ms run out and the result is false. A fatal assertion
  // here would return with the worker still using this test's locals.
  EXPECT_FALSE(drainDatabaseWorkers(std::chrono::milliseconds(50)));
  release = true;
  EXPECT_TRUE(drainDatabaseWorkers(std::chrono::seconds(10)));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quorvel
