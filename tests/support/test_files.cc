/*
 * File, shell and descriptor helpers that work directly on the system. Whole-file reads and writes
 * throw on failure, while a missing path or a command that cannot start shows in the returned
 * value.
 */
#include "tests/support/test_files.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvel::testing {

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool pathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Standard error is not captured and the exit status is dropped, so a failing command just returns
// what it printed.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::vector<std::string> openFilesUnder(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // A link that cannot be read gives an empty target, which no non-empty prefix matches.
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    // A plain text match at position 0: "/tmp/a" also accepts "/tmp/ab".
    if (target.rfind(prefix, 0) == 0) out.push_back(target);
  }
  return out;
}

}  // namespace quorvel::testing
