// Tests that kill a process in the middle of its work: this test binary run
// again as a child that runs one test only.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorvel::testing {

struct TestChild {
  pid_t pid = -1;
  int report_fd = -1;  // read end of the child's report pipe; the caller closes it
};

// Starts /proc/self/exe with "--gtest_filter=<test_name>",
// QUORVEL_TEST_DATA_DIR set to `data_dir` and QUORVEL_TEST_REPORT_FD to the
// write end of a pipe, on which the child reports its progress. Raises
// std::runtime_error when the pipe or the fork fails.
TestChild startTestChild(const std::string& test_name, const std::string& data_dir);

// Kills the child with SIGKILL and waits for it; gives its wait status.
int killTestChild(pid_t pid);

}  // namespace quorvel::testing
