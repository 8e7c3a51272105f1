/*
 * Moves the whole process into a new directory for a test and back afterwards, so relative paths
 * resolve there, and gives tests whole-file helpers.
 */
#include "tests/support/temp_work_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace quorvel::testing {

namespace fs = std::filesystem;

std::optional<std::string> readFileIfAny(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file yields an empty string here, distinct from the absent result above.
  return out.str();
}

void writeTestFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

std::set<std::string> listDirectory(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void TempWorkDirTest::SetUp() {
  old_cwd_ = fs::current_path();
  char pattern[] = "/tmp/quorvel-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  dir_ = pattern;
  fs::current_path(dir_);
}

void TempWorkDirTest::TearDown() {
  // Leave first, or the process would keep a deleted working directory.
  fs::current_path(old_cwd_);
  fs::remove_all(dir_);
}

}  // namespace quorvel::testing
