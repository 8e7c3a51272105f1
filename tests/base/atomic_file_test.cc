/*
 * Exercises AtomicFile on real files: bytes go to a temporary file first and reach the target's
 * name through a commit, while a file dropped without one takes its temporary away. Each test
 * makes a LogToolsEnv before it touches a file, because the checks use the environment's folders
 * as well as relative names. Inner braces end an AtomicFile's life early, so that the folder can
 * be checked after its destructor has run.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "tests/support/ascension_log_fixture.h"

namespace quorvel {
namespace {

using testing::LogToolsEnv;
using testing::pathExists;
using testing::readBytes;

TEST(AtomicFile, TargetChangesOnlyOnCommit) {
  LogToolsEnv env;
  const std::string target = env.logPath("Bob-1.ascension-log.sqlite3.bz2");
  {
    AtomicFile file = AtomicFile::hiddenPartial(target, 0600);
    file.write("half");
    EXPECT_FALSE(pathExists(target));
    // The partial is a dot file beside the target: the target's file name, ".partial-" and six
    // more characters. removeLeftoverPartials, tested below, finds leftovers by this pattern.
    EXPECT_EQ(file.path().rfind(env.log_dir + ".Bob-1.ascension-log.sqlite3.bz2.partial-", 0), 0u);
    EXPECT_EQ(file.path().size(), (env.log_dir + ".Bob-1.ascension-log.sqlite3.bz2.partial-").size() + 6);
    EXPECT_TRUE(pathExists(file.path()));
  }  // never committed: gone
  EXPECT_TRUE(env.logDirectoryNames().empty());

  AtomicFile file = AtomicFile::hiddenPartial(target, 0600);
  file.write("whole");
  file.finish();
  // After finish() the whole content can be read from the partial's path, before the commit gives
  // it the target's name.
  EXPECT_EQ(readBytes(file.path()), "whole");
  file.commitWithoutReplacing();
  EXPECT_EQ(readBytes(target), "whole");
  EXPECT_EQ(env.logDirectoryNames(), (std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2"}));
}

TEST(AtomicFile, NoReplaceCommitNeverOverwrites) {
  LogToolsEnv env;
  const std::string target = env.logPath("x.bz2");
  testing::writeBytes(target, "first");
  {
    AtomicFile file = AtomicFile::hiddenPartial(target, 0600);
    file.write("second");
    try {
      file.commitWithoutReplacing();
      ADD_FAILURE() << "committed over an existing file";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EEXIST);
    }
  }
  EXPECT_EQ(readBytes(target), "first");
  EXPECT_EQ(env.logDirectoryNames(), (std::vector<std::string>{"x.bz2"}));
}

TEST(AtomicFile, WholeFilesAndLeftovers) {
  LogToolsEnv env;
  writeFileWhole("parsed-log-Bob-1.json", "one");
  // The second write is empty and must still replace "one", leaving a file of zero bytes.
  writeFileWhole("parsed-log-Bob-1.json", "");
  EXPECT_EQ(env.readWorkFile("parsed-log-Bob-1.json"), "");
  struct stat st;
  ASSERT_EQ(::stat("parsed-log-Bob-1.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string target = env.logPath("Bob-2.ascension-log.sqlite3.bz2");
  testing::writeBytes(env.logPath(".Bob-2.ascension-log.sqlite3.bz2.partial-AbC123"), "killed");
  // "Bob-22" begins with "Bob-2", so matching on that prefix alone would delete another log's
  // partial. The match has to cover the whole file name up to ".partial-".
  testing::writeBytes(env.logPath(".Bob-22.ascension-log.sqlite3.bz2.partial-AbC123"), "another log");
  removeLeftoverPartials(target);
  EXPECT_EQ(env.logDirectoryNames(), (std::vector<std::string>{".Bob-22.ascension-log.sqlite3.bz2.partial-AbC123"}));
}

TEST(AtomicFile, NumberedTemporaryFileLivesInItsOwnFolder) {
  LogToolsEnv env;
  // The name depends on the process id alone, so both files in this test get the same one. The
  // first has to be gone before the second is made.
  const std::string temp_name = "temp-file" + std::to_string(::getpid()) + ".tmp";
  {
    AtomicFile file = AtomicFile::numbered(env.logPath("target"), "cache/files");
    EXPECT_EQ(file.path(), "cache/files/" + temp_name);
    file.write("dropped");
  }
  EXPECT_FALSE(pathExists("cache/files/" + temp_name));

  // The folder now ends in a slash, and the path must still hold just one.
  AtomicFile file = AtomicFile::numbered(env.logPath("target"), "cache/files/");
  EXPECT_EQ(file.path(), "cache/files/" + temp_name);
  file.write("kept");
  file.commit();
  EXPECT_EQ(readBytes(env.logPath("target")), "kept");
  EXPECT_FALSE(pathExists("cache/files/" + temp_name));
  struct stat st;
  ASSERT_EQ(::stat(env.logPath("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, MovedFileIsOwnedOnceAndWritesEndAtFinish) {
  LogToolsEnv env;
  const std::string target = env.logPath("moved");
  // The optional outlives the block below and lets the test choose when the file is destroyed.
  std::optional<AtomicFile> held;
  {
    AtomicFile first = AtomicFile::hiddenPartial(target, 0600);
    first.write("a");
    held.emplace(std::move(first));
  }  // the moved-from file removes nothing
  ASSERT_TRUE(pathExists(held->path()));
  held->write("b");
  held->finish();
  held->finish();  // a second finish does nothing
  try {
    held->write("c");
    ADD_FAILURE() << "wrote after finish";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EBADF);
    EXPECT_NE(std::string(e.what()).find(held->path()), std::string::npos) << e.what();
  }
  held->commit();
  EXPECT_EQ(readBytes(target), "ab");
  // Destroying a committed file must leave the target in place.
  held.reset();
  EXPECT_EQ(env.logDirectoryNames(), (std::vector<std::string>{"moved"}));
}

TEST(AtomicFile, CommitFlushesTheTargetFolder) {
  LogToolsEnv env;
  ::mkdir("sub", 0700);
  struct Case {
    std::string path;
    bool syncs;
  };
  // None of these files is created, since the folder part is what counts: "file" has no slash and
  // means the current folder, "/file" means the root, and "missing/file" names a folder that does
  // not exist.
  const Case cases[] = {{"file", true}, {"sub/file", true}, {"/file", true}, {"missing/file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.syncs) {
      EXPECT_NO_THROW(syncDirectoryOf(c.path));
    } else {
      try {
        syncDirectoryOf(c.path);
        ADD_FAILURE() << "synced a missing folder";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(std::string(e.what()).rfind("missing: ", 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
