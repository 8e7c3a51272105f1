#include "logtools/log_copy.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "persistence/character_db.h"
#include "tests/support/other_connections.h"
#include "tests/support/state_test_env.h"
#include "tests/support/temp_work_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

using testing::listDirectory;
using testing::readFileIfAny;
using testing::writeTestFile;

using TempDirTest = testing::TempWorkDirTest;

std::string bzip2(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned int length = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(length);
  return out;
}

// Bytes that do not compress to nothing and span several read buffers.
std::string sampleLog() {
  std::string data = std::string("SQLite format 3\0", 16);
  unsigned int x = 12345;
  while (data.size() < 300000) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) & 0xff : 'a' + (x >> 24) % 4);
  }
  return data;
}

class CopyLogTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories("cache/files");
    writeTestFile(kCopy, "previous copy");
  }
  const std::string kCopy = "cache/files/temp-logparse-file.sqlite3";
};

TEST_F(CopyLogTest, PlainCopyReplacesThePreviousCopy) {
  const std::string data = sampleLog();
  writeTestFile("log.sqlite3", data);
  fs::permissions("log.sqlite3", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(copy_log_for_parsing("log.sqlite3", false), kCopy);
  EXPECT_EQ(readFileIfAny(kCopy), data);
  EXPECT_EQ(readFileIfAny("log.sqlite3"), data);
  EXPECT_EQ(fs::status(kCopy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(listDirectory("cache/files"), std::set<std::string>{"temp-logparse-file.sqlite3"});
}

TEST_F(CopyLogTest, CopyOfALogInUseHoldsEveryRowAndNeedsNoSideFiles) {
  testing::OpenWalLog writer("log.sqlite3");
  writer.addRows(500, 2000);  // all of them still in log.sqlite3-wal
  EXPECT_EQ(copy_log_for_parsing("log.sqlite3", false), kCopy);
  const testing::ReadOnlyLook look = testing::lookReadOnly(kCopy);
  EXPECT_EQ(look.rows_and_check, "500|ok");
  EXPECT_FALSE(look.side_files);
  EXPECT_EQ(listDirectory("cache/files"), std::set<std::string>{"temp-logparse-file.sqlite3"});
  // The log itself goes on taking rows.
  writer.addRows(1);
}

// The POSIX locks this process holds on `path`, from the kernel's list.
int locksHeldOn(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  std::ifstream locks("/proc/locks");
  std::string line;
  int held = 0;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  while (std::getline(locks, line))
    if (line.find("POSIX") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos)
      ++held;
  return held;
}

// The current ascension's log, held by its worker and checkpoint thread,
// copied for parsing; then a player's sqlite3 reads it and lets it go. The
// process keeps its locks, so the reader leaves the -wal alone, and every
// row written before and after is in the log once its connections close.
TEST_F(CopyLogTest, CopyOfTheLogInUseKeepsTheProcesssLocksAndEveryRow) {
  testing::StateTestEnv env;
  const std::string file = logDbFileName("Bob", 12);
  auto insert = [](Database& db) {
    dbExecute(db, "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl) VALUES('t', 's', 'x', 'u');", {});
  };
  for (int i = 0; i < 10; ++i) env.log_dbs->queue(file, insert);
  env.drain();
  const std::string path = env.logDbPath();
  ASSERT_GT(locksHeldOn(path), 0);

  EXPECT_EQ(copy_log_for_parsing(path, false), kCopy);
  EXPECT_EQ(testing::lookReadOnly(kCopy).rows_and_check, "10|ok");
  EXPECT_GT(locksHeldOn(path), 0) << "the copy dropped the process's locks";
  EXPECT_EQ(testing::StateTestEnv::sqlite(path, "SELECT count(*) FROM pageloads;"), "10\n");
  EXPECT_TRUE(fs::exists(path + "-wal"));

  for (int i = 0; i < 10; ++i) env.log_dbs->queue(file, insert);
  env.drain();
  env.log_dbs->closeAll();
  EXPECT_EQ(testing::StateTestEnv::sqlite(path, "SELECT count(*) FROM pageloads;"), "20\n");
}

// A log the worker has only just made has no page yet, while its connection
// may already hold a lock on it (here: a write transaction begun). Its copy
// goes through SQLite too, so the lock stays.
TEST_F(CopyLogTest, CopyOfALogWithoutPagesKeepsTheProcesssLocks) {
  const std::string path = "empty.sqlite3";
  writeTestFile(path, "");
  Database db = openDbFile(path, DbAccess::ReadWrite);
  dbExecute(db, "BEGIN IMMEDIATE;", {});
  ASSERT_GT(locksHeldOn(path), 0);
  EXPECT_EQ(copy_log_for_parsing(path, false), kCopy);
  EXPECT_GT(locksHeldOn(path), 0) << "the copy dropped the process's locks";
  EXPECT_TRUE(fs::exists(kCopy));
  dbExecute(db, "ROLLBACK;", {});
}

TEST_F(CopyLogTest, CompressedCopyIsTheDecompressedSource) {
  const std::string data = sampleLog();
  const std::string compressed = bzip2(data);
  writeTestFile("log.sqlite3.bz2", compressed);
  EXPECT_EQ(copy_log_for_parsing("log.sqlite3.bz2", true), kCopy);
  EXPECT_EQ(readFileIfAny(kCopy), data);
  EXPECT_EQ(readFileIfAny("log.sqlite3.bz2"), compressed);

  // Streams written back to back decode as one file.
  writeTestFile("two.bz2", bzip2("first part ") + bzip2("second part"));
  copy_log_for_parsing("two.bz2", true);
  EXPECT_EQ(readFileIfAny(kCopy), "first part second part");
  EXPECT_EQ(listDirectory("cache/files"), std::set<std::string>{"temp-logparse-file.sqlite3"});
}

TEST_F(CopyLogTest, FailuresKeepThePreviousCopy) {
  const std::string compressed = bzip2(sampleLog());
  writeTestFile("not-bzip2", "SQLite format 3, not compressed at all");
  writeTestFile("truncated.bz2", compressed.substr(0, compressed.size() / 2));
  writeTestFile("trailing.bz2", compressed + "garbage");
  std::string corrupt = compressed;
  corrupt[corrupt.size() / 2] ^= 0x55;
  writeTestFile("corrupt.bz2", corrupt);
  writeTestFile("empty.bz2", "");
  for (const char* source : {"not-bzip2", "truncated.bz2", "trailing.bz2", "corrupt.bz2", "empty.bz2"}) {
    SCOPED_TRACE(source);
    EXPECT_THROW(copy_log_for_parsing(source, true), std::runtime_error);
    EXPECT_EQ(readFileIfAny(kCopy), "previous copy");
    EXPECT_EQ(listDirectory("cache/files"), std::set<std::string>{"temp-logparse-file.sqlite3"});
  }
  EXPECT_THROW(copy_log_for_parsing("missing.sqlite3", false), std::system_error);
  EXPECT_THROW(copy_log_for_parsing("missing.sqlite3.bz2", true), std::system_error);
  EXPECT_EQ(readFileIfAny(kCopy), "previous copy");

  fs::remove_all("cache");
  writeTestFile("log.sqlite3", "data");
  EXPECT_THROW(copy_log_for_parsing("log.sqlite3", false), std::system_error);
}

}  // namespace
}  // namespace quorvel
