/*
 * Checks files that are written under a temporary name and take their target name only on commit.
 * The tests compare the full list of names in the log directory, so a leftover partial file fails
 * them just as wrong contents do.
 */
#include "logtools/pending_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "tests/support/ascension_log_fixture.h"

namespace quorvel {
namespace {

using testing::LogToolsEnv;
using testing::pathExists;
using testing::readBytes;

TEST(PendingFile, TargetChangesOnlyOnCommit) {
  LogToolsEnv env;
  const std::string target = env.logPath("Bob-1.ascension-log.sqlite3.bz2");
  {
    PendingFile file(target, 0600);
    file.write("half");
    EXPECT_FALSE(pathExists(target));
    // The partial is a dot file in the target's own directory, hence on the same file system,
    // where it can take the target's name without being copied.
    EXPECT_EQ(file.path().rfind(env.log_dir + ".Bob-1.ascension-log.sqlite3.bz2.partial-", 0), 0u);
    EXPECT_TRUE(pathExists(file.path()));
  }  // never committed: gone
  EXPECT_TRUE(env.logDirectoryNames().empty());

  PendingFile file(target, 0600);
  file.write("whole");
  file.finish();
  // After finish() the contents can be read back through path(), before the target exists.
  EXPECT_EQ(readBytes(file.path()), "whole");
  file.commit(false);
  EXPECT_EQ(readBytes(target), "whole");
  EXPECT_EQ(env.logDirectoryNames(), (std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2"}));
}

TEST(PendingFile, NoReplaceCommitNeverOverwrites) {
  LogToolsEnv env;
  const std::string target = env.logPath("x.bz2");
  testing::writeBytes(target, "first");
  {
    PendingFile file(target, 0600);
    file.write("second");
    try {
      // The argument false forbids replacing, so an existing target makes the commit fail with
      // EEXIST.
      file.commit(false);
      ADD_FAILURE() << "committed over an existing file";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EEXIST);
    }
  }
  EXPECT_EQ(readBytes(target), "first");
  // The partial is gone as well, although its commit failed.
  EXPECT_EQ(env.logDirectoryNames(), (std::vector<std::string>{"x.bz2"}));
}

TEST(PendingFile, WholeFilesAndLeftovers) {
  LogToolsEnv env;
  writeFileWhole("parsed-log-Bob-1.json", "one");
  // An empty text replaces the old contents and leaves an empty file.
  writeFileWhole("parsed-log-Bob-1.json", "");
  EXPECT_EQ(env.readWorkFile("parsed-log-Bob-1.json"), "");
  struct stat st;
  ASSERT_EQ(::stat("parsed-log-Bob-1.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string target = env.logPath("Bob-2.ascension-log.sqlite3.bz2");
  testing::writeBytes(env.logPath(".Bob-2.ascension-log.sqlite3.bz2.partial-AbC123"), "killed");
  // "Bob-22" begins with "Bob-2", so leftovers must be matched by the whole target name, or
  // another log's partial would be deleted.
  testing::writeBytes(env.logPath(".Bob-22.ascension-log.sqlite3.bz2.partial-AbC123"), "another log");
  removeLeftoverPartials(target);
  EXPECT_EQ(env.logDirectoryNames(), (std::vector<std::string>{".Bob-22.ascension-log.sqlite3.bz2.partial-AbC123"}));
}

}  // namespace
}  // namespace quorvel
