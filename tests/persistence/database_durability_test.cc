// The databases under readers in other processes, bursts of rows and kills.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "persistence/db_query.h"
#include "persistence/character_db.h"
#include "persistence/state_tables.h"
#include "tests/support/other_connections.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::HeldTransaction;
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

}  // namespace
}  // namespace quorvel
