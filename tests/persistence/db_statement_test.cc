/*
 * Checks prepared statements directly: binding, stepping, reading column types and values, and the
 * errors of a statement or an open mode. As in SQLite, bind positions count from 1 and column
 * positions from 0. step() answers true while a row is available and false at the end, so a plain
 * INSERT answers false on its first step. The tests open a database by its full path inside a
 * temporary directory that the fixture creates and removes.
 */
#include "persistence/db_statement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "persistence/db_query.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class DbStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/db_statement_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/test.sqlite3";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(DbStatementTest, IntegerBindsAndColumnTypes) {
  Database db = openDbFile(path_, DbAccess::ReadWriteCreate);
  // v has no declared type, so SQLite keeps each value in the class it arrives in; with a TEXT
  // column the integers and 1.5 would be stored as text.
  dbExecute(db, "CREATE TABLE t (n INTEGER, v);", {});
  // Both ends of the 64-bit range are included because narrowing or a detour through a double
  // would change them.
  const std::int64_t extremes[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t n : extremes) {
    DbStatement insert(db, "INSERT INTO t VALUES (?, ?);");
    insert.bindInteger(1, n);
    insert.bindInteger(2, n);
    EXPECT_FALSE(insert.step());
  }
  {
    DbStatement insert(db, "INSERT INTO t VALUES (?, ?);");
    insert.bindInteger(1, 7);
    insert.bindText(2, std::string("a\0b\xff", 4));
    EXPECT_FALSE(insert.step());
  }
  dbExecute(db, "INSERT INTO t VALUES (8, 1.5), (9, x'00ff'), (10, NULL);", {});

  for (std::int64_t n : extremes) {
    DbStatement one(db, "SELECT v, n FROM t WHERE n = ?;");
    one.bindInteger(1, n);
    ASSERT_TRUE(one.step());
    EXPECT_EQ(one.columns(), 2);
    EXPECT_EQ(one.type(0), DbType::Integer);
    EXPECT_EQ(one.integer(0), n);
    EXPECT_EQ(one.integer(1), n);
    // Each extreme was inserted once, so the second step has to report the end of the rows.
    EXPECT_FALSE(one.step());
  }
  struct Case {
    std::int64_t n;
    DbType type;
    std::string text;
  };
  // text() also answers for columns that are not text: the float is rendered as "1.5", the blob
  // gives its two raw bytes and NULL gives "". Only type() can therefore tell NULL from an empty
  // text. Lengths are explicit because of the embedded NUL bytes.
  const Case cases[] = {{7, DbType::Text, std::string("a\0b\xff", 4)},
                        {8, DbType::Float, "1.5"},
                        {9, DbType::Blob, std::string("\0\xff", 2)},
                        {10, DbType::Null, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    DbStatement one(db, "SELECT v FROM t WHERE n = ?;");
    one.bindInteger(1, c.n);
    ASSERT_TRUE(one.step());
    EXPECT_EQ(one.type(0), c.type);
    EXPECT_EQ(one.text(0), c.text);
  }
}

TEST_F(DbStatementTest, EmptyTextsAndFailures) {
  Database db = openDbFile(path_, DbAccess::ReadWriteCreate);
  // A comment alone compiles to no statement; stepping it must report no row instead of failing.
  DbStatement blank(db, "  -- nothing\n");
  EXPECT_TRUE(blank.empty());
  EXPECT_FALSE(blank.step());

  try {
    DbStatement bad(db, "SELECT FROM;");
    ADD_FAILURE() << "prepared bad SQL";
  } catch (const SqliteError& e) {
    EXPECT_EQ(std::string(e.what()), "near \"FROM\": syntax error");
  }
  dbExecute(db, "CREATE TABLE u (n INTEGER UNIQUE);", {});
  dbExecute(db, "INSERT INTO u VALUES (1);", {});
  DbStatement twice(db, "INSERT INTO u VALUES (?);");
  // Binding the duplicate succeeds; the constraint is checked only when the insert is stepped.
  twice.bindInteger(1, 1);
  try {
    twice.step();
    ADD_FAILURE() << "inserted a duplicate";
  } catch (const SqliteError& e) {
    EXPECT_EQ(std::string(e.what()), "UNIQUE constraint failed: u.n");
  }
  DbStatement range(db, "SELECT ?;");
  EXPECT_THROW(range.bindInteger(2, 1), SqliteError);
}

TEST_F(DbStatementTest, ReadOnlyOpenNeverWritesOrCreates) {
  // The file does not exist yet, and neither mode may create it; only ReadWriteCreate does,
  // further down.
  EXPECT_THROW(openDbFile(path_, DbAccess::ReadOnly), SqliteError);
  EXPECT_THROW(openDbFile(path_, DbAccess::ReadWrite), SqliteError);
  EXPECT_FALSE(fs::exists(path_));
  {
    Database db = openDbFile(path_, DbAccess::ReadWriteCreate);
    dbExecute(db, "CREATE TABLE t (n INTEGER);", {});
    dbExecute(db, "INSERT INTO t VALUES (5);", {});
  }
  Database db = openDbFile(path_, DbAccess::ReadOnly);
  DbStatement read(db, "SELECT n FROM t;");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.integer(0), 5);
  // Preparing and stepping are both inside the try, so the test does not depend on which of them
  // reports the refusal.
  try {
    DbStatement write(db, "INSERT INTO t VALUES (6);");
    write.step();
    ADD_FAILURE() << "wrote through a read-only connection";
  } catch (const SqliteError& e) {
    // The low byte of an extended SQLite result code is the primary code: 776, for example, is 3 *
    // 256 + 8 and reduces to 8.
    EXPECT_EQ(e.code() & 0xff, 8) << e.what();  // SQLITE_READONLY
  }
}

}  // namespace
}  // namespace quorvel
