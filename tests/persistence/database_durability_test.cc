// The databases under readers in other processes, bursts of rows and kills.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/threads.h"
#include "persistence/db_query.h"
#include "persistence/character_db.h"
#include "persistence/state_tables.h"
#include "persistence/state_takeback.h"
#include "tests/support/other_connections.h"
#include "tests/support/state_test_env.h"
#include "tests/support/test_files.h"

namespace quorvel {
namespace {

using testing::HeldTransaction;
using testing::openFilesUnder;
using testing::StateTestEnv;

// Runs `sql` on `file` of `map` on its worker and gives the first column of
// its first row.
std::string valueOn(StateTestEnv& env, DatabaseMap& map, const std::string& file, const std::string& sql) {
  auto runner = [&map, file](const RefType&, DbAction action) { map.queue(file, std::move(action)); };
  return runDbActionAndWait<std::string>(runner, env.ref, [sql](Database& db) {
    return dbQuery(db, sql, {}).at(0).at(0).get().value_or("NULL");
  });
}

struct KindCase {
  const char* label;
  DbKind kind;
  std::string file;
  std::string directory;
  std::string synchronous;  // 2 is FULL, 1 NORMAL
};

TEST(DatabaseReaders, AReaderInAnotherProcessNeverMakesAWriteFail) {
  StateTestEnv env;
  const KindCase cases[] = {
      {"log", DbKind::PageLoadLog, logDbFileName("Bob", 12), "logs/raw/", "1"},
      {"state", DbKind::State, stateDbFileName("Bob"), "state/", "2"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.label);
    DatabaseMap& map = c.kind == DbKind::PageLoadLog ? *env.log_dbs : *env.state_dbs;
    map.queue(c.file, [](Database& db) { dbExecute(db, "CREATE TABLE t(v TEXT NOT NULL);", {}); });
    env.drain();
    EXPECT_EQ(valueOn(env, map, c.file, "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(valueOn(env, map, c.file, "PRAGMA synchronous;"), c.synchronous);
    EXPECT_GE(std::stoi(valueOn(env, map, c.file, "PRAGMA busy_timeout;")), 1000);

    const std::string path = env.data_dir + c.directory + c.file;
    HeldTransaction reader(path, "BEGIN; SELECT count(*) FROM t;");
    testing::StdoutCapture capture;
    for (int i = 0; i < 300; ++i)
      map.queue(c.file, [i](Database& db) { dbExecute(db, "INSERT INTO t(v) VALUES(?);", {std::to_string(i)}); });
    env.drain();
    const std::string out = capture.take();
    EXPECT_EQ(out.find("locked"), std::string::npos) << out;
    EXPECT_EQ(valueOn(env, map, c.file, "SELECT count(*) FROM t;"), "300");
    // The reader still sees its own snapshot, taken before the writes.
    EXPECT_EQ(reader.output(), "0\n");
  }
}

// Holds the worker of `file` until release() so that the actions queued
// meanwhile meet it all at once.
class WorkerGate {
 public:
  WorkerGate(DatabaseMap& map, const std::string& file) {
    map.queue(file, [this](Database&) {
      while (!open_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  void release() { open_ = true; }

 private:
  std::atomic<bool> open_{false};
};

TEST(PageloadWriter, OneFailingRowLeavesTheOthersOfItsBatch) {
  StateTestEnv env;
  const std::string file = logDbFileName("Bob", 12);
  WorkerGate gate(*env.log_dbs, file);
  for (int i = 1; i <= 50; ++i) {
    env.log_dbs->queue(file, [i](Database& db) {
      if (i == 10) throw std::runtime_error("row ten cannot be made");
      // Row 30 breaks a NOT NULL column after its first statement ran.
      dbExecute(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES(?, 's', 'x', 'u');",
                {std::to_string(i)});
      if (i == 30)
        dbExecute(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES(?, NULL, 'x', 'u');",
                  {std::to_string(i)});
    });
  }
  testing::StdoutCapture capture;
  gate.release();
  env.drain();
  const std::string out = capture.take();
  EXPECT_NE(out.find("database action failed on " + file + ": row ten cannot be made"), std::string::npos) << out;
  EXPECT_NE(out.find("NOT NULL constraint failed: pageloads.statusbefore"), std::string::npos) << out;
  // Row 30's first insert went with its savepoint; every other row stayed.
  EXPECT_EQ(StateTestEnv::sqlite(env.logDbPath(), "SELECT count(*), sum(time = '30') FROM pageloads;"), "48|0\n");
  EXPECT_EQ(StateTestEnv::sqlite(env.logDbPath(), "PRAGMA integrity_check;"), "ok\n");
}

long residentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(PageloadWriter, KeepsUpWithAThousandRowsASecond) {
  StateTestEnv env;
  const std::string file = logDbFileName("Bob", 12);
  env.log_dbs->queue(file, [](Database&) {});
  env.drain();
  const std::string page(20000, 'p');  // a typical game page
  const auto start = std::chrono::steady_clock::now();
  // QUORVEL_WRITER_SECONDS lengthens the run for measuring.
  const char* asked = std::getenv("QUORVEL_WRITER_SECONDS");
  const int seconds = asked ? std::atoi(asked) : 3;
  std::size_t longest = 0;
  long rss_first = 0, rss_most = 0;
  for (int i = 0; i < 1000 * seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
    env.log_dbs->queue(file, [page, i](Database& db) {
      dbExecute(db,
                "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) VALUES(?, 's', 'x', 'u', "
                "?);",
                {std::to_string(i), page});
    });
    longest = std::max(longest, queuedDatabaseActions());
    if (i % 1000 == 999) {
      const long rss = residentKb();
      if (rss_first == 0) rss_first = rss;
      rss_most = std::max(rss_most, rss);
    }
  }
  std::cout << "writer: " << 1000 * seconds << " rows in " << seconds << " s, longest queue " << longest
            << ", resident " << rss_first << " kB after 1 s, at most " << rss_most << " kB\n";
  env.drain();
  EXPECT_LT(longest, 1000u) << "the queue held more than a second of rows";
  EXPECT_EQ(StateTestEnv::sqlite(env.logDbPath(), "SELECT count(*) FROM pageloads;"),
            std::to_string(1000 * seconds) + "\n");
}

void insertRow(Database& db, const std::string& text) {
  dbExecute(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) VALUES('t', 's', 'x', 'u', ?);",
            {text});
}

// A file made before the databases used WAL, in rollback mode, with a
// reader in another process inside a transaction when it is first opened.
TEST(DatabaseJournal, ARollbackFileHeldByAReaderSwitchesToWalOnceTheReaderGoes) {
  StateTestEnv env;
  setDbBusyTimeout(std::chrono::milliseconds(1000));
  const std::string file = stateDbFileName("Bob");
  const std::string path = env.data_dir + "state/" + file;
  std::filesystem::create_directories(env.data_dir + "state");
  StateTestEnv::sqlite(path, "PRAGMA journal_mode=DELETE; CREATE TABLE t(v); INSERT INTO t VALUES('old');");
  auto reader = std::make_unique<HeldTransaction>(path, "BEGIN; SELECT count(*) FROM t;");
  testing::StdoutCapture capture;
  auto first = std::async(std::launch::async, [&] {
    return valueOn(env, *env.state_dbs, file, "SELECT count(*) FROM t;");
  });
  // Meanwhile a call for another database of the kind is not held up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(valueOn(env, *env.state_dbs, stateDbFileName("Other"), "SELECT 1;"), "1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(first.get(), "1");
  // Reads go on in rollback mode while the reader stays; the switch is not waited for.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(valueOn(env, *env.state_dbs, file, "PRAGMA journal_mode;"), "delete");
  reader.reset();
  EXPECT_EQ(valueOn(env, *env.state_dbs, file, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(valueOn(env, *env.state_dbs, file, "PRAGMA journal_mode;"), "wal");
  const std::string out = capture.take();
  EXPECT_EQ(out,
            "opening state db: " + file + "\ncould not use WAL for " + file +
                ": database is locked\nopening state db: character-Other.state.sqlite3\nusing WAL for " + file + "\n");
  setDbBusyTimeout(kDefaultBusyTimeout);
}

// Another process holds the write lock for two seconds (less than the busy
// timeout): a login's transaction and a batch of page-load rows wait for it
// and are stored.
TEST(DatabaseLocks, TransactionsAndBatchesWaitOutAnotherProcessesWriteLock) {
  StateTestEnv env;
  StateTables tables;
  tables.character = {{"a", "1"}, {"b", "2"}};
  env.loadTables(tables);
  storeLoadedSettings(env.ref);
  const std::string log_file = logDbFileName("Bob", 12);
  env.log_dbs->queue(log_file, [](Database& db) { insertRow(db, "first"); });
  env.drain();

  auto state_lock = std::make_unique<HeldTransaction>(env.stateDbPath(), "BEGIN IMMEDIATE; SELECT 1;");
  auto log_lock = std::make_unique<HeldTransaction>(env.logDbPath(), "BEGIN IMMEDIATE; SELECT 1;");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state_lock.reset();
    log_lock.reset();
  });
  testing::StdoutCapture capture;
  for (int i = 0; i < 20; ++i) env.log_dbs->queue(log_file, [i](Database& db) { insertRow(db, std::to_string(i)); });
  tables.character.set("c", "3");
  env.loadTables(tables);
  EXPECT_NO_THROW(storeLoadedSettings(env.ref));
  env.drain();
  release.join();
  const std::string out = capture.take();
  EXPECT_EQ(out.find("locked"), std::string::npos) << out;
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT group_concat(name) FROM character;"), "a,b,c\n");
  EXPECT_EQ(StateTestEnv::sqlite(env.logDbPath(), "SELECT count(*) FROM pageloads;"), "21\n");
}

// A burst of pages far larger than the WAL mark: between batches the WAL is
// folded back and truncated, so it never grows much past the mark.
TEST(DatabaseWal, AWalStaysNearItsMarkThroughABurstAndIsTruncatedWhenIdle) {
  StateTestEnv env;
  constexpr std::size_t kMark = 1024 * 1024;
  setWalCheckpointMark(kMark);
  const std::string file = logDbFileName("Bob", 12);
  env.log_dbs->queue(file, [](Database&) {});
  env.drain();
  const std::string wal = env.logDbPath() + "-wal";
  std::atomic<bool> done{false};
  std::atomic<std::uintmax_t> largest{0};
  std::thread watch([&] {
    while (!done) {
      std::error_code ignored;
      const std::uintmax_t size = std::filesystem::file_size(wal, ignored);
      if (!ignored && size > largest) largest = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string page(20000, 'p');
  for (int i = 0; i < 3000; ++i) env.log_dbs->queue(file, [page](Database& db) { insertRow(db, page); });
  env.drain();
  done = true;
  watch.join();
  setWalCheckpointMark(kDefaultWalCheckpointMark);
  EXPECT_LT(largest.load(), 2 * kMark);
  EXPECT_EQ(StateTestEnv::sqlite(env.logDbPath(), "SELECT count(*) FROM pageloads;"), "3000\n");
  // Idle: the WAL goes back to nothing.
  std::uintmax_t size = 1;
  for (int i = 0; i < 60 && size != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size = std::filesystem::file_size(wal);
  }
  EXPECT_EQ(size, 0u);
}

// Once a map is gone (as at a clean stop) its threads have closed every
// connection: each database is one file holding every row.
TEST(DatabaseClose, AClosedMapLeavesEachDatabaseOneFileWithEveryRow) {
  StateTestEnv env;
  const std::string log_file = logDbFileName("Bob", 12);
  const std::string state_file = stateDbFileName("Bob");
  {
    DatabaseMap logs(DbKind::PageLoadLog);
    DatabaseMap states(DbKind::State);
    for (int i = 0; i < 50; ++i) logs.queue(log_file, [](Database& db) { insertRow(db, "row"); });
    states.queue(state_file, [](Database& db) {
      for (int t = 0; t < 30; ++t) dbExecute(db, "CREATE TABLE t" + std::to_string(t) + "(v);", {});
    });
    env.drain();
  }
  EXPECT_EQ(openFilesUnder(env.data_dir), std::vector<std::string>{});
  struct Case {
    std::string path;
    std::string sql;
    std::string expected;
  };
  const Case cases[] = {
      {env.logDbPath(), "SELECT count(*) FROM pageloads;", "50\n"},
      {env.stateDbPath(), "SELECT count(*) FROM sqlite_master;", "30\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(std::filesystem::exists(c.path + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(c.path + "-shm"));
    const std::string alone = env.data_dir + "alone.sqlite3";
    std::filesystem::copy_file(c.path, alone, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(StateTestEnv::sqlite(alone, c.sql), c.expected);
    std::filesystem::remove(alone);
  }
}

// The lines of `text` that start with `needle`.
int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, needle.size(), needle) == 0) ++n;
    start = end + 1;
  }
  return n;
}

void removeDatabase(const std::string& path) {
  for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(path + side);
}

// Files removed under the running process: the next write opens a new file
// at the path and says so; when even that cannot be done the write fails
// with the reason.
TEST(DatabaseRemoved, AWriteAfterTheFileWentGoesIntoANewFileOrFails) {
  StateTestEnv env;
  const std::string log_file = logDbFileName("Bob", 12);
  const std::string state_file = stateDbFileName("Bob");
  auto stateWrite = [&](const std::string& value) {
    return runDbActionAndWait<std::string>(env.ref.session_data().with_state_db, env.ref, [value](Database& db) {
      dbExecute(db, "CREATE TABLE IF NOT EXISTS t(v);", {});
      dbExecute(db, "INSERT INTO t VALUES(?);", {value});
      return std::string("stored");
    });
  };
  EXPECT_EQ(stateWrite("before"), "stored");
  env.log_dbs->queue(log_file, [](Database& db) { insertRow(db, "before"); });
  env.drain();
  removeDatabase(env.stateDbPath());
  removeDatabase(env.logDbPath());

  testing::StdoutCapture capture;
  EXPECT_EQ(stateWrite("after"), "stored");
  for (int i = 0; i < 3; ++i) env.log_dbs->queue(log_file, [](Database& db) { insertRow(db, "after"); });
  env.drain();
  std::string out = capture.take();
  for (const std::string& file : {state_file, log_file})
    EXPECT_NE(out.find("database file " + file + " was removed; opening it again\n"), std::string::npos) << out;
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT group_concat(v) FROM t;"), "after\n");
  EXPECT_EQ(StateTestEnv::sqlite(env.logDbPath(), "SELECT group_concat(pagetext) FROM pageloads;"),
            "after,after,after\n");

  // The directory itself replaced by a plain file: nothing can be made.
  std::filesystem::remove_all(env.data_dir + "state");
  std::ofstream(env.data_dir + "state") << "x";
  testing::StdoutCapture second;
  try {
    stateWrite("lost");
    ADD_FAILURE() << "reported as stored";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("database file " + state_file + " was removed"), std::string::npos)
        << e.what();
  }
  EXPECT_ANY_THROW(stateWrite("lost too"));
  const std::string failed = second.take();
  // The reopening's failure is printed once; each failed write is printed as a db exception.
  EXPECT_EQ(countLines(failed, "database file " + state_file + " was removed and could not be opened again"), 1)
      << failed;
  EXPECT_EQ(countLines(failed, "db exception: "), 2) << failed;
  // Once the directory can be made again, so is the file.
  std::filesystem::remove(env.data_dir + "state");
  EXPECT_EQ(stateWrite("later"), "stored");
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT group_concat(v) FROM t;"), "later\n");
}

// The process-wide database limits of one test, put back afterwards.
struct DatabaseLimits {
  DatabaseLimits(std::chrono::milliseconds idle, std::size_t descriptors) {
    setDatabaseIdleClose(idle);
    setDatabaseDescriptorBudget(descriptors);
  }
  ~DatabaseLimits() {
    setDatabaseIdleClose(kDefaultDatabaseIdleClose);
    setDatabaseDescriptorBudget(SIZE_MAX);
  }
};

// Threads running a task now; ended tasks leave their threads waiting a while.
int busyThreads() {
  int threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  return threads - static_cast<int>(idleThreadCount());
}

std::string stateWriteOn(StateTestEnv& env, DatabaseMap& map, const std::string& file, const std::string& value) {
  auto runner = [&map, file](const RefType&, DbAction action) { map.queue(file, std::move(action)); };
  return runDbActionAndWait<std::string>(runner, env.ref, [value](Database& db) {
    dbExecute(db, "CREATE TABLE IF NOT EXISTS t(v);", {});
    dbExecute(db, "INSERT INTO t VALUES(?);", {value});
    return std::string("stored");
  });
}

// An idle character gives back its descriptors and threads; its next action
// opens its files again with everything in them.
TEST(DatabaseIdle, AnIdleDatabaseIsClosedWithItsThreadsAndOpenedAgainByItsNextAction) {
  StateTestEnv env;
  const auto idle = std::chrono::milliseconds(300);
  DatabaseLimits limits(idle, SIZE_MAX);
  const std::string log_file = logDbFileName("Bob", 12);
  const std::string state_file = stateDbFileName("Bob");
  const int busy_before = busyThreads();
  testing::StdoutCapture capture;
  env.log_dbs->queue(log_file, [](Database& db) { insertRow(db, "first"); });
  EXPECT_EQ(stateWriteOn(env, *env.state_dbs, state_file, "first"), "stored");
  env.drain();
  EXPECT_FALSE(openFilesUnder(env.data_dir).empty());
  EXPECT_GE(busyThreads(), busy_before + 3) << "a state worker, a log worker and its checkpointer";

  const auto idle_from = std::chrono::steady_clock::now();
  const auto give_up = idle_from + std::chrono::seconds(5);
  while ((!openFilesUnder(env.data_dir).empty() || busyThreads() > busy_before) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - idle_from, idle + std::chrono::milliseconds(700));
  EXPECT_EQ(openFilesUnder(env.data_dir), std::vector<std::string>{});
  EXPECT_LE(busyThreads(), busy_before);
  for (const std::string& path : {env.logDbPath(), env.stateDbPath()}) {
    EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << path;
    EXPECT_FALSE(std::filesystem::exists(path + "-shm")) << path;
  }

  env.log_dbs->queue(log_file, [](Database& db) { insertRow(db, "second"); });
  EXPECT_EQ(stateWriteOn(env, *env.state_dbs, state_file, "second"), "stored");
  env.drain();
  const std::string out = capture.take();
  EXPECT_EQ(countLines(out, "opening log db: " + log_file), 2) << out;
  EXPECT_EQ(countLines(out, "opening state db: " + state_file), 2) << out;
  EXPECT_EQ(StateTestEnv::sqlite(env.logDbPath(), "SELECT group_concat(pagetext) FROM pageloads ORDER BY idx;"),
            "first,second\n");
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT group_concat(v) FROM t;"), "first,second\n");
}

// Many characters under a small descriptor budget: the open databases stay
// within it, and a database closed to make room runs what was queued for it
// first, so that no row is lost or reordered.
TEST(DatabaseBudget, OpeningPastTheBudgetClosesTheLeastRecentlyUsedWithEverythingQueued) {
  StateTestEnv env;
  DatabaseLimits limits(kDefaultDatabaseIdleClose, 16);  // two characters
  const std::string bob_log = logDbFileName("Bob", 12);
  testing::StdoutCapture capture;
  std::size_t most_open = 0;
  int bob_rows = 0;
  for (int c = 0; c < 12; ++c) {
    // Not waited for: the second character after them closes Bob's log
    // while its rows are queued.
    for (int i = 0; c % 2 == 0 && i < 20; ++i, ++bob_rows)
      env.log_dbs->queue(bob_log, [n = bob_rows](Database& db) { insertRow(db, std::to_string(n)); });
    const std::string name = "C" + std::to_string(c);
    env.state_dbs->queue(stateDbFileName(name), [name](Database& db) {
      dbExecute(db, "CREATE TABLE t(v);", {});
      dbExecute(db, "INSERT INTO t VALUES(?);", {name});
    });
    most_open = std::max(most_open, openFilesUnder(env.data_dir).size());
    env.log_dbs->queue(logDbFileName(name, 1), [name](Database& db) { insertRow(db, name); });
    most_open = std::max(most_open, openFilesUnder(env.data_dir).size());
  }
  env.drain();
  const std::string out = capture.take();
  EXPECT_LE(most_open, 16u);
  EXPECT_GT(countLines(out, "opening log db: " + bob_log), 1) << "Bob's log was never closed to make room";
  EXPECT_EQ(countLines(out, "database action failed"), 0) << out;
  EXPECT_EQ(StateTestEnv::sqlite(env.logDbPath(),
                                 "SELECT count(*), sum(CAST(pagetext AS INTEGER) != idx - 1) FROM pageloads;"),
            std::to_string(bob_rows) + "|0\n");
  for (int c = 0; c < 12; ++c) {
    const std::string name = "C" + std::to_string(c);
    SCOPED_TRACE(name);
    EXPECT_EQ(StateTestEnv::sqlite(env.data_dir + "state/" + stateDbFileName(name), "SELECT v FROM t;"), name + "\n");
    EXPECT_EQ(StateTestEnv::sqlite(env.data_dir + "logs/raw/" + logDbFileName(name, 1),
                                   "SELECT pagetext FROM pageloads;"),
              name + "\n");
  }
}

// Closes for idleness and for room racing the writers that open the files
// again: every write of every character lands, in its order.
TEST(DatabaseBudget, ClosesRacingWritersLoseNothingAndKeepTheOrder) {
  StateTestEnv env;
  DatabaseLimits limits(std::chrono::milliseconds(30), 16);
  constexpr int kWriters = 4, kWrites = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string name = "W" + std::to_string(w);
      for (int i = 0; i < kWrites; ++i) {
        env.log_dbs->queue(logDbFileName(name, 1), [i](Database& db) { insertRow(db, std::to_string(i)); });
        env.state_dbs->queue(stateDbFileName(name), [i](Database& db) {
          dbExecute(db, "CREATE TABLE IF NOT EXISTS t(n INTEGER PRIMARY KEY, v);", {});
          dbExecute(db, "INSERT INTO t(v) VALUES(?);", {std::to_string(i)});
        });
        // Around the idle time, so that some writes meet a closing worker.
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 7 + w * 13) % 50));
      }
    });
  }
  for (auto& t : writers) t.join();
  env.drain();
  const std::string expected = std::to_string(kWrites) + "|0\n";
  for (int w = 0; w < kWriters; ++w) {
    const std::string name = "W" + std::to_string(w);
    SCOPED_TRACE(name);
    EXPECT_EQ(StateTestEnv::sqlite(env.data_dir + "logs/raw/" + logDbFileName(name, 1),
                                   "SELECT count(*), sum(CAST(pagetext AS INTEGER) != idx - 1) FROM pageloads;"),
              expected);
    EXPECT_EQ(StateTestEnv::sqlite(env.data_dir + "state/" + stateDbFileName(name),
                                   "SELECT count(*), sum(CAST(v AS INTEGER) != n - 1) FROM t;"),
              expected);
  }
}

}  // namespace
}  // namespace quorvel
