/*
 * Checks string maps kept as text files in the state directory, in the printed form fromList
 * [("key","value")] and a newline. Writing and reading are tested as a round trip, on hand-written
 * text, and with a writer killed in the middle of its work. For the last, one test starts another
 * as a child process, which finds its data directory and report descriptor in environment
 * variables and rewrites a large file until it is killed.
 */
#include "persistence/state_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/exceptions.h"
#include "tests/support/state_test_env.h"
#include "tests/support/test_child.h"
#include "tests/support/test_files.h"

namespace quorvel {
namespace {

using testing::StateTestEnv;

std::string slurp(const std::string& path) { return testing::readBytes(path); }

// Puts text into a file without going through writeMapToFile, so malformed content is possible.
// The parent directory is created first because ofstream does not do that, and the temporary
// stream is flushed and closed at the end of its statement.
void spit(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int filesIn(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(StateFiles, MissingFileGivesTheEmptyMapAndIsNotCreated) {
  StateTestEnv env;
  testing::StdoutCapture capture;
  // Reading a missing file creates the state directory but not the file.
  EXPECT_TRUE(readMapFromFile("chat-Bob.state").empty());
  EXPECT_EQ(capture.take(), "State file chat-Bob.state does not already exist.\n");
  EXPECT_TRUE(std::filesystem::is_directory(env.data_dir + "state"));
  EXPECT_FALSE(std::filesystem::exists(env.data_dir + "state/chat-Bob.state"));
}

TEST(StateFiles, WritesThePrintedMapAndReadsItBack) {
  StateTestEnv env;
  const std::string path = env.data_dir + "state/m.state";
  writeMapToFile("m.state", {});
  EXPECT_EQ(slurp(path), "fromList []\n");

  StringMap map;
  // The entries are printed in key order, a before b, and the byte E9 is written as \233, so the
  // file stays plain ASCII.
  map["b"] = "1";
  map["a"] = "\"\\\n\t\xE9";
  writeMapToFile("m.state", map);
  EXPECT_EQ(slurp(path), "fromList [(\"a\",\"\\\"\\\\\\n\\t\\233\"),(\"b\",\"1\")]\n");
  EXPECT_EQ(readMapFromFile("m.state"), map);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(filesIn(env.data_dir + "state"), 1);  // no temporary file left behind
}

TEST(StateFiles, ReaderAcceptsHandEditedFilesAndRefusesTrailingText) {
  StateTestEnv env;
  const std::string path = env.data_dir + "state/h.state";
  struct Case {
    std::string text;
    std::optional<StringMap> expected;
  };
  // An absent map means the text must be refused. Spaces between tokens, outer parentheses and one
  // final newline are accepted; a space after the list or a second newline is not. Where a key is
  // repeated the last value wins, so b is 3.
  const std::vector<Case> cases = {
      {" fromList [ (\"b\" , \"1\"),(\"a\",\"2\"), (\"b\",\"3\") ]", StringMap{{"a", "2"}, {"b", "3"}}},
      {"(fromList [])\n", StringMap{}},
      {"fromList [] ", std::nullopt},
      {"fromList []\n\n", std::nullopt},
      {"fromList [(\"a\",\"1\")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    spit(path, c.text);
    if (c.expected) {
      EXPECT_EQ(readMapFromFile("h.state"), *c.expected);
    } else {
      EXPECT_THROW(readMapFromFile("h.state"), InternalError);
      // A refused file has to keep its text, or the content could no longer be mended by hand.
      EXPECT_EQ(slurp(path), c.text);  // left as it was
    }
  }
  // Reading and writing back brings a file into standard form: sorted, with the duplicate dropped
  // and a newline at the end.
  spit(path, "fromList [(\"b\",\"1\"),(\"a\",\"2\"),(\"b\",\"3\")]");
  writeMapToFile("h.state", readMapFromFile("h.state"));
  EXPECT_EQ(slurp(path), "fromList [(\"a\",\"2\"),(\"b\",\"3\")]\n");
}

TEST(StateFiles, UnreadableFileIsAnInputOutputFailure) {
  StateTestEnv env;
  // A directory with the file's name exists, so this must not be taken for the missing file that
  // yields an empty map.
  std::filesystem::create_directories(env.data_dir + "state/dir.state");
  EXPECT_THROW(readMapFromFile("dir.state"), std::system_error);
}

// The child half of the test below: rewrites one big file until killed.
TEST(StateFilesKill, ChildRewritesForever) {
  const char* dir = std::getenv("QUORVEL_TEST_DATA_DIR");
  // Without this skip, an ordinary run of all tests would hang in the endless loop below.
  if (!dir) GTEST_SKIP() << "runs only as the child of KilledWriteLeavesTheOldFileWhole";
  ::setenv("QUORVEL_DIRECTORY", dir, 1);
  StringMap map;
  // The values alone come to 20000 * 40 = 800000 bytes, which makes a write long enough to be
  // interrupted. With "round" the map has 20001 entries.
  for (int i = 0; i < 20000; ++i) map["key " + std::to_string(i)] = std::string(40, 'x');
  const char* report_fd = std::getenv("QUORVEL_TEST_REPORT_FD");
  for (int round = 0;; ++round) {
    map["round"] = std::to_string(round);
    writeMapToFile("big.state", map);
    // One byte, sent only after the first complete write, tells the parent that the large file is
    // in place.
    if (round == 0 && report_fd) (void)!::write(std::atoi(report_fd), "w", 1);
  }
}

TEST(StateFilesKill, KilledWriteLeavesTheOldFileWhole) {
  StateTestEnv env;
  StringMap first;
  // One entry here against 20001 from the child, so the size alone tells which version was read.
  first["round"] = "none yet";
  writeMapToFile("big.state", first);
  int replaced = 0;
  // The sleep grows from 3000 to 34676 microseconds over the five attempts, so the kills fall at
  // different moments of a write.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const testing::TestChild child = testing::startTestChild("StateFilesKill.ChildRewritesForever", env.data_dir);
    char ready = 0;
    // Blocks until the child reports; if the child ends early, read returns 0 and the check fails.
    EXPECT_EQ(::read(child.report_fd, &ready, 1), 1) << "the child wrote nothing";
    ::close(child.report_fd);
    // Kill it somewhere inside one of the following writes.
    ::usleep(static_cast<useconds_t>(3000 + 7919 * attempt));
    int status = testing::killTestChild(child.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Whatever the moment of the kill, the file is one complete map.
    StringMap read;
    ASSERT_NO_THROW(read = readMapFromFile("big.state")) << "attempt " << attempt;
    EXPECT_TRUE(read.size() == 1 || read.size() == 20001) << read.size();
    if (read.size() == 20001) ++replaced;
  }
  // The kill comes after the child's report, so each attempt must find the large map and not the
  // initial one.
  EXPECT_EQ(replaced, 5);
}

}  // namespace
}  // namespace quorvel
