/*
 * Runs the platform helpers against the real system: the main wrapper's handling of SIGPIPE,
 * replacing a file by way of a temporary one, and starting the browser. The file tests compare the
 * listing of the working directory as a whole, so a temporary file left behind fails them. The
 * browser tests place fake programs on PATH, and the fake browser reports through a file that the
 * test polls for.
 */
#include "base/atomic_file.h"
#include "base/os_helpers.h"
#include "tests/support/temp_work_dir.h"

#include <bzlib.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>


namespace quorvel {
namespace {

namespace fs = std::filesystem;

using testing::listDirectory;
using testing::readFileIfAny;
using testing::writeTestFile;

// Has to agree with the names write_file_via_temp tries, or the collision test below would block
// nothing. Process id 41 gives temp-file41.tmp.
std::string tempName(long long n) { return "temp-file" + std::to_string(n) + ".tmp"; }

using TempDirTest = testing::TempWorkDirTest;

TEST(PlatformTest, NameAndMainWrapper) {
  EXPECT_EQ(platform_name(), "linux");

  int result = platform_main_wrapper([] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    // Without the wrapper this write ends the process with SIGPIPE.
    errno = 0;
    EXPECT_EQ(::write(fds[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[0]);
    return 42;
  });
  EXPECT_EQ(result, 42);
}

using WriteFileTest = TempDirTest;

TEST_F(WriteFileTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  // One line feed is added to the text even if it already ends in one, hence the two at the end of
  // the third result.
  write_file_via_temp("target", ".", "first text");
  write_file_via_temp("target", ".", "second");
  EXPECT_EQ(readFileIfAny("target"), "second\n");
  write_file_via_temp("target", ".", "ends in newline\n");
  EXPECT_EQ(readFileIfAny("target"), "ends in newline\n\n");
  // The explicit length keeps the leading NUL, at which a bare literal would end: the bytes are
  // 00, 61, ff, e9, 80.
  const std::string bytes("\0a\xff\xe9\x80", 5);
  write_file_via_temp("target", dir_ + "/", bytes);
  EXPECT_EQ(readFileIfAny("target"), bytes + "\n");
  EXPECT_EQ(listDirectory("."), std::set<std::string>{"target"});

  struct stat st;
  ASSERT_EQ(::stat("target", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WriteFileTest, SkipsTemporaryNamesAlreadyTaken) {
  long long pid = ::getpid();
  // One name is taken by a file and the next by a directory, so the writer has to pass over both
  // kinds and leave them as they were.
  writeTestFile(tempName(pid), "someone else's");
  fs::create_directory(tempName(pid + 1));
  write_file_via_temp("target", ".", "mine");
  EXPECT_EQ(readFileIfAny("target"), "mine\n");
  EXPECT_EQ(readFileIfAny(tempName(pid)), "someone else's");
  EXPECT_TRUE(fs::is_directory(tempName(pid + 1)));
  EXPECT_EQ(listDirectory("."), (std::set<std::string>{"target", tempName(pid), tempName(pid + 1)}));
}

TEST_F(WriteFileTest, FailureLeavesTargetAndNoTemporaryFile) {
  writeTestFile("target", "old\n");
  fs::create_directory("a-directory");
  writeTestFile("a-directory/inside", "x");
  struct Case {
    const char* target;
    const char* directory;
  };
  const Case cases[] = {
      {"target", "missing-dir"},       // the temporary file cannot be created
      {"a-directory", "."},            // the rename fails: target is a directory
      {"missing-parent/target", "."},  // the rename fails: no such directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + std::string(" in ") + c.directory);
    EXPECT_THROW(write_file_via_temp(c.target, c.directory, "new"), std::system_error);
    EXPECT_EQ(readFileIfAny("target"), "old\n");
    EXPECT_EQ(readFileIfAny("a-directory/inside"), "x");
    EXPECT_EQ(listDirectory("."), (std::set<std::string>{"target", "a-directory"}));
  }
}

TEST_F(WriteFileTest, ConcurrentWritersOfOneTargetLeaveOneWholeText) {
  std::vector<std::string> texts;
  // Each text repeats a single letter, 'a' to 'h', so a mixture of two writers' output, or a
  // shortened one, equals none of the candidates checked at the end.
  for (int i = 0; i < 8; ++i) texts.push_back(std::string(100000, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  for (const std::string& text : texts) {
    threads.emplace_back([&text] {
      for (int round = 0; round < 5; ++round) write_file_via_temp("target", ".", text);
    });
  }
  for (auto& t : threads) t.join();
  auto content = readFileIfAny("target");
  ASSERT_TRUE(content);
  bool whole = false;
  for (const std::string& text : texts) whole = whole || *content == text + "\n";
  EXPECT_TRUE(whole);
  EXPECT_EQ(listDirectory("."), std::set<std::string>{"target"});
}

// Puts a directory of fake programs first on PATH for one test.
class LaunchBrowserTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    fs::create_directory(dir_ + "/bin");
  }
  // PATH belongs to the whole process, so it is put back for later tests. If it was unset,
  // old_path_ is empty and PATH is unset again, not set to an empty string.
  void TearDown() override {
    if (old_path_)
      ::setenv("PATH", old_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    TempDirTest::TearDown();
  }
  void addProgram(const std::string& name, const std::string& script) {
    std::string path = dir_ + "/bin/" + name;
    writeTestFile(path, script);
    fs::permissions(path, fs::perms::owner_all);
  }

  std::optional<std::string> old_path_;
};

// Whether this process has a child that ended and was never reaped.
bool hasZombieChild() {
  // In /proc/<pid>/stat the program name stands in parentheses and may itself hold spaces or ')',
  // so the fields are read from the last ')' on: state, then parent id. From "12 (a) b) Z 7" this
  // takes Z and 7.
  std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto stat = readFileIfAny(entry.path().string() + "/stat");
    // A process can end between the listing and the read, so a missing stat file is passed over.
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (state == "Z" && ppid == self) return true;
  }
  return false;
}

// The fake xdg-open writes args.tmp and then renames it, so the wait below never sees a
// half-written record. The fake sh leaves sh-invoked behind if a shell is looked up on PATH; the
// scripts name /bin/sh by its full path and so don't set it off themselves.
TEST_F(LaunchBrowserTest, RunsXdgOpenWithTheUrlAndNoShell) {
  // Both fakes write into the working directory, which the browser inherits.
  addProgram("xdg-open", R"(#!/bin/sh
{ echo "$#"; for a in "$@"; do echo "[$a]"; done; grep SigIgn /proc/$$/status; } > args.tmp
/bin/mv args.tmp args
)");
  addProgram("sh", R"(#!/bin/sh
echo invoked >> sh-invoked
exec /bin/sh "$@"
)");
  ::setenv("PATH", (dir_ + "/bin:" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);

  ignoreBrokenPipe();  // as in the running server
  launch_browser(18481);

  // One deadline bounds both waits, for the record and for the reaping, since launch_browser does
  // not wait for either.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_ + "/args") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto recorded = readFileIfAny(dir_ + "/args").value_or("");
  auto ignored_at = recorded.find("SigIgn:");
  ASSERT_NE(ignored_at, std::string::npos) << recorded;
  EXPECT_EQ(recorded.substr(0, ignored_at), "1\n[http://localhost:18481/]\n");
  // The browser does not inherit our ignored SIGPIPE.
  unsigned long long ignored = std::stoull(recorded.substr(ignored_at + 7), nullptr, 16);
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13 on Linux, so the
  // bit tested is 0x1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_FALSE(fs::exists(dir_ + "/sh-invoked"));

  // The finished child is reaped in the background.
  while (hasZombieChild() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(hasZombieChild());
}

// PATH names only the empty bin directory, so xdg-open cannot be found and the failed start has to
// reach the caller as an exception.
TEST_F(LaunchBrowserTest, MissingProgramIsRaised) {
  ::setenv("PATH", (dir_ + "/bin").c_str(), 1);
  try {
    launch_browser(18481);
    FAIL() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace quorvel
