/*
 * Runs one test of this binary in a second process that a test can follow through a pipe and then
 * kill.
 */
#include "tests/support/test_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quorvel::testing {

TestChild startTestChild(const std::string& test_name, const std::string& data_dir) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string filter = "--gtest_filter=" + test_name;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  // The pipe's write end stays open across exec, so its number in the environment is enough. If
  // exec fails, _exit skips the exit handlers inherited from the parent.
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("QUORVEL_TEST_REPORT_FD", std::to_string(fds[1]).c_str(), 1);
    ::setenv("QUORVEL_TEST_DATA_DIR", data_dir.c_str(), 1);
    ::execl("/proc/self/exe", "test_child", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return TestChild{pid, fds[0]};
}

int killTestChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace quorvel::testing
