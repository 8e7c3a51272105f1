// Whole-file helpers for tests, independent of the code under test. Each
// raises std::runtime_error naming the path when the file cannot be used.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);
bool pathExists(const std::string& path);
// The standard output of a shell command (empty when it cannot be started).
std::string runCommand(const std::string& command);
// The files of this process's open descriptors whose path starts with `prefix`.
std::vector<std::string> openFilesUnder(const std::string& prefix);

}  // namespace quorvel::testing
