// A fixture that runs each test in a fresh temporary working directory, and
// small file helpers for such tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace quorvel::testing {

// The bytes of a file, or absent when it cannot be read.
std::optional<std::string> readFileIfAny(const std::string& path);
// Replaces a file with `bytes`; a failure fails the current test.
void writeTestFile(const std::string& path, const std::string& bytes);
// The names in a directory.
std::set<std::string> listDirectory(const std::string& dir);

// Each test runs inside its own new directory under /tmp, removed afterwards.
class TempWorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path old_cwd_;
  std::string dir_;
};

}  // namespace quorvel::testing
