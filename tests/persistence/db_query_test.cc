/*
 * Runs the SQLite wrapper against real database files: opening, binding parameters, converting
 * columns, and behaviour on errors and on a foreign write lock. The fixture points
 * QUORVEL_DIRECTORY at a temporary directory before a test body runs, so openDb resolves its typed
 * directories there. Errors are checked on two channels, the exception and the text on stdout,
 * which is why many calls sit between CaptureStdout and GetCapturedStdout. The two lock tests
 * shorten the busy timeout, which is set without naming a connection, and put the default back at
 * their end.
 */
#include "persistence/db_query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/exceptions.h"
#include "tests/support/other_connections.h"

namespace quorvel {
namespace {

// Points the data directory at a fresh temporary directory for each test.
class DbQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/db_query_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The value is copied because the pointer from getenv may not survive the setenv that follows.
    // If the variable was unset, old_ stays empty and TearDown unsets it again instead of leaving
    // an empty value behind.
    if (const char* old = std::getenv("QUORVEL_DIRECTORY")) old_ = old;
    ::setenv("QUORVEL_DIRECTORY", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      ::setenv("QUORVEL_DIRECTORY", old_->c_str(), 1);
    else
      ::unsetenv("QUORVEL_DIRECTORY");
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::optional<std::string> old_;
};

// Returns the value of a query that must give one row with one column; SQL NULL comes back as
// nullopt. The EXPECT lines only record a mismatch and go on, so the at() calls are what stop an
// empty result from being read out of range: they throw.
std::optional<std::string> single(Database& db, const std::string& sql, const DbParams& params = {}) {
  auto rows = dbQuery(db, sql, params);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(0).size(), 1u);
  return rows.at(0).at(0).get();
}

TEST_F(DbQueryTest, OpenCreatesAPrivateFileInTheTypedDirectory) {
  {
    // The block ends the first Database's lifetime before the file is inspected and opened again,
    // so the row read at the end has to come from the file.
    Database db = openDb("state", "a.sqlite3");
    dbExecute(db, "CREATE TABLE t (value)", {});
    dbExecute(db, "INSERT INTO t VALUES (?)", {"kept"});
  }
  std::string path = dir_ + "/state/a.sqlite3";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 leaves reading and writing
  // to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Database reopened = openDb("state", "a.sqlite3");
  Database moved = std::move(reopened);
  // Reading the moved-from object is deliberate: its handle must be null, so that only one object
  // holds the connection.
  EXPECT_EQ(reopened.handle(), nullptr);
  EXPECT_EQ(single(moved, "SELECT value FROM t"), "kept");
}

TEST_F(DbQueryTest, WrongPathTypeFailsWithTheDirectoryError) {
  try {
    openDb("bogus", "a.sqlite3");
    FAIL() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid directory path type: bogus");
  }
}

TEST_F(DbQueryTest, AbsentParameterIsStoredAsNullNotEmptyText) {
  Database db = openDb("sqlite3 log", "p.sqlite3");
  dbExecute(db, "CREATE TABLE t (k INTEGER, value TEXT)", {});
  dbExecute(db, "INSERT INTO t VALUES (?, ?)", {"1", std::nullopt});
  dbExecute(db, "INSERT INTO t VALUES (?, ?)", {"2", ""});
  // IS NULL is evaluated by SQLite itself, so the first column tells how the value was stored,
  // whatever the wrapper makes of it: "1" for the nullopt row, "0" for the empty text.
  auto rows = dbQuery(db, "SELECT value IS NULL, value FROM t ORDER BY k", {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].get(), "1");
  EXPECT_TRUE(rows[0][1].isNull());
  EXPECT_EQ(rows[1][0].get(), "0");
  EXPECT_EQ(rows[1][1].get(), "");
}

TEST_F(DbQueryTest, ColumnValuesConvert) {
  Database db = openDb("state", "c.sqlite3");
  ::testing::internal::CaptureStdout();
  // The columns cover the SQLite storage classes. 9223372036854775807 is the largest 64-bit
  // integer, so a detour through a double or a 32-bit type would alter it. The capture shows that
  // fetching a row with unsupported columns succeeds silently.
  auto rows = dbQuery(db, "SELECT -5, 9223372036854775807, NULL, 'abc', 1.5, x'00ff'", {});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(rows.size(), 1u);
  const DbRow& row = rows[0];
  ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(row[0].get(), "-5");
  EXPECT_EQ(row[1].get(), "9223372036854775807");
  EXPECT_EQ(row[2].get(), std::nullopt);
  EXPECT_TRUE(row[2].isNull());
  EXPECT_EQ(row[3].get(), "abc");
  // Floating-point and blob values fail only when used, and not as a db exception.
  for (int column : {4, 5}) {
    // Both accessors are tried because isNull() must refuse a float or a blob too, not just answer
    // false.
    for (bool viaIsNull : {false, true}) {
      ::testing::internal::CaptureStdout();
      try {
        if (viaIsNull)
          row[column].isNull();
        else
          row[column].get();
        ADD_FAILURE() << "column " << column << " did not fail";
      } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Unexpected database contents");
      }
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
  }
}

TEST_F(DbQueryTest, RowsComeInOrderAndAnEmptyResultIsEmpty) {
  Database db = openDb("state", "r.sqlite3");
  dbExecute(db, "CREATE TABLE t (k INTEGER)", {});
  EXPECT_TRUE(dbQuery(db, "SELECT k FROM t", {}).empty());
  // Rows go in as 3, 1, 2. In insertion order the last one would be 2, so finding 1 there shows
  // that the sorted order of the query is kept.
  for (const char* k : {"3", "1", "2"}) dbExecute(db, "INSERT INTO t VALUES (?)", {k});
  auto rows = dbQuery(db, "SELECT k FROM t ORDER BY k DESC", {});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].get(), "3");
  EXPECT_EQ(rows[2][0].get(), "1");
  // Text holding only a comment compiles to no statement in SQLite; that has to give an empty
  // result and not an error.
  EXPECT_TRUE(dbQuery(db, "  -- nothing to run\n", {}).empty());
}

TEST_F(DbQueryTest, TextIsBytes) {
  Database db = openDb("state", "b.sqlite3");
  dbExecute(db, "CREATE TABLE t (value TEXT)", {});
  // The length is passed because the constructor taking a C string would stop at the NUL after the
  // a. The bytes from \xff on are not valid UTF-8 either.
  const std::string bytes("a\0b\xff\x80\xe9z", 7);
  dbExecute(db, "INSERT INTO t VALUES (?)", {bytes});
  EXPECT_EQ(single(db, "SELECT value FROM t"), bytes);
  // length() of a text stops at the first NUL, which would give 1 here; cast to a blob, it counts
  // all 7 bytes.
  EXPECT_EQ(single(db, "SELECT length(CAST(value AS BLOB)) FROM t"), "7");
  EXPECT_EQ(single(db, "SELECT count(*) FROM t WHERE value = ?", {bytes}), "1");
}

TEST_F(DbQueryTest, FailuresArePrintedAndRaisedUnchanged) {
  Database db = openDb("state", "f.sqlite3");
  dbExecute(db, "CREATE TABLE u (k TEXT UNIQUE)", {});
  dbExecute(db, "INSERT INTO u VALUES ('x')", {});
  struct Case {
    std::string sql;
    DbParams params;
    std::string message;
  };
  // The cases fail at successive stages. The second passes two values for one placeholder, so
  // index 2 has nowhere to go, and the third repeats the 'x' inserted above.
  const Case cases[] = {
      {"SELECT * FROM missing", {}, "no such table: missing"},               // prepare
      {"SELECT ?", {"a", "b"}, "column index out of range"},                 // bind
      {"INSERT INTO u VALUES (?)", {"x"}, "UNIQUE constraint failed: u.k"},  // step
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ::testing::internal::CaptureStdout();
    try {
      dbQuery(db, c.sql, c.params);
      ADD_FAILURE() << "no failure";
    } catch (const SqliteError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "db exception: " + c.message + "\n  for query: " + c.sql + "\n");
  }
  // The connection stays usable: failed statements were finalized.
  EXPECT_EQ(single(db, "SELECT count(*) FROM u"), "1");
  // Given a null statement, sqlite3_next_stmt returns the first one still open on the connection.
  // Null therefore means that none is left, including the one that failed while binding and the
  // one that failed while stepping.
  EXPECT_EQ(sqlite3_next_stmt(db.handle(), nullptr), nullptr);
}

// A write that meets another process's write lock waits, is tried again a
// few times, and is printed once only when it finally fails.
TEST_F(DbQueryTest, WritesBlockedByAnotherProcessAreRetriedAndPrintedOnceWhenTheyFail) {
  setDbBusyTimeout(std::chrono::milliseconds(100));
  Database db = openDb("state", "busy.sqlite3");
  dbExecute(db, "CREATE TABLE t (v)", {});
  const std::string path = dir_ + "/state/busy.sqlite3";
  {
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, so the insert
    // below meets it for certain. The lock is held until the block ends.
    testing::HeldTransaction writer(path, "BEGIN IMMEDIATE; SELECT 1;");
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(dbExecute(db, "INSERT INTO t VALUES ('lost')", {}), SqliteError);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "db exception: database is locked\n  for query: INSERT INTO t VALUES ('lost')\n");
    // The first try and three more, each waiting out the busy timeout.
    EXPECT_GE(waited, std::chrono::milliseconds(400));
  }
  {
    // A lock let go while the write is being retried: the row lands, nothing is printed.
    auto writer = std::make_unique<testing::HeldTransaction>(path, "BEGIN IMMEDIATE; SELECT 1;");
    // The lock goes after 250 ms: later than one 100 ms busy timeout, so the first try has already
    // failed, and earlier than the 400 ms that four tries wait at least. The writer lives on the
    // heap so that this thread can end it with reset().
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      writer.reset();
    });
    ::testing::internal::CaptureStdout();
    dbExecute(db, "INSERT INTO t VALUES ('kept')", {});
    // The thread uses writer by reference, and destroying a thread that is still joinable ends the
    // program, so it must be joined inside this block.
    release.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  // group_concat joins the values of all rows, so "kept" alone shows both that 'lost' did not land
  // later and that the retried insert landed once.
  EXPECT_EQ(single(db, "SELECT group_concat(v) FROM t"), "kept");
  // The timeout outlasts this connection, so later tests would otherwise run with 100 ms.
  setDbBusyTimeout(kDefaultBusyTimeout);
}

// A write transaction blocked at its BEGIN by another process's write lock
// is run again whole a few times, each try waiting out the busy timeout
// once: the retries of the transaction and of its statements do not
// multiply.
TEST_F(DbQueryTest, ABlockedWriteTransactionWaitsOnceForEachOfItsTries) {
  setDbBusyTimeout(std::chrono::milliseconds(100));
  Database db = openDb("state", "busy.sqlite3");
  dbExecute(db, "CREATE TABLE t (v)", {});
  const std::string path = dir_ + "/state/busy.sqlite3";
  // Held until the test ends, so no try can succeed.
  testing::HeldTransaction writer(path, "BEGIN IMMEDIATE; SELECT 1;");
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  // The lock stops the transaction at its BEGIN IMMEDIATE, as the printed query checked below
  // shows, and not at the INSERT in the body.
  EXPECT_THROW(dbWriteTransaction(db, [&] { dbExecute(db, "INSERT INTO t VALUES ('lost')", {}); }), SqliteError);
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Four tries of 100 ms and the pauses between them (50, 100, 200 ms);
  // with the statement's own retries inside each try it took four times
  // as long.
  EXPECT_GE(waited, std::chrono::milliseconds(700));
  // The nominal time is 4 * 100 + 50 + 100 + 200 = 750 ms. The upper bound is twice that, which
  // leaves room for a slow machine and still lies well under the roughly 3000 ms of multiplied
  // retries.
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  // Searched for and not compared whole, so other output around this message does not fail the
  // test.
  EXPECT_NE(printed.find("db exception: database is locked\n  for query: BEGIN IMMEDIATE;\n"), std::string::npos)
      << printed;
  setDbBusyTimeout(kDefaultBusyTimeout);
}

}  // namespace
}  // namespace quorvel
