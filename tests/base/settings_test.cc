/*
 * Checks the version strings, the mapping from a path type to a directory, and the parsing of a
 * bounded integer setting. The last two read environment variables, which the whole process
 * shares, so a test that sets one puts it back or unsets it before the next test runs. Directory
 * tests work under a fresh temporary root that is removed afterwards.
 */
#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/exceptions.h"

namespace quorvel {
namespace {

TEST(Settings, VersionAndAgent) {
  EXPECT_EQ(currentVersion(), "3.0-rc6-beta");
  EXPECT_EQ(userAgent(), "quorvel/3.0-rc6-beta");
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-util-XXXXXX";
    root_ = mkdtemp(tmpl);
    const char* old = std::getenv("QUORVEL_DIRECTORY");
    if (old) saved_ = old;
  }
  void TearDown() override {
    // The optional keeps an unset variable apart from one set to an empty string, so each comes
    // back exactly as it was.
    if (saved_) setenv("QUORVEL_DIRECTORY", saved_->c_str(), 1);
    else unsetenv("QUORVEL_DIRECTORY");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::optional<std::string> saved_;
};

TEST_F(DirectoryTest, DirectoryForWithAndWithoutTrailingSlash) {
  for (std::string setting : {root_ + "/a", root_ + "/b/"}) {
    setenv("QUORVEL_DIRECTORY", setting.c_str(), 1);
    // Both spellings must give one slash at the join: "/a" gains one and "/b/" does not get a
    // second.
    std::string base = setting.back() == '/' ? setting : setting + "/";
    EXPECT_EQ(directoryFor("state"), base + "state/");
    EXPECT_TRUE(std::filesystem::is_directory(base + "state"));
    EXPECT_EQ(directoryFor("sqlite3 log"), base + "logs/raw/");
    EXPECT_EQ(directoryFor("detailed log"), base + "logs/detailed/");
    EXPECT_EQ(directoryFor("log"), base + "logs/");
    EXPECT_EQ(filePathFor("state", "x.sqlite3"), base + "state/x.sqlite3");
  }
  struct stat st;
  ASSERT_EQ(stat((root_ + "/a/state").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DirectoryTest, UnknownPathTypeFails) {
  setenv("QUORVEL_DIRECTORY", root_.c_str(), 1);
  try {
    // "logs" is a directory name on disk, while the accepted path type is "log".
    directoryFor("logs");
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid directory path type: logs");
  }
}

TEST(Settings, RangedSettingReadsAWholeNumberWithinItsRange) {
  const char* const name = "QUORVEL_TEST_RANGED";
  // Both ends of the range are accepted, and an empty text counts as unset. Leading space and a
  // final newline pass, but a trailing space does not.
  struct Case {
    std::optional<std::string> text;  // unset when absent
    std::optional<std::int64_t> value;
    bool fails;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {"", std::nullopt, false}, {"1", 1, false},     {"86400", 86400, false},
      {"60\n", 60, false},                 {"0", std::nullopt, true},  {"86401", {}, true}, {"-5", {}, true},
      {"abc", {}, true},                    {"12 ", {}, true},          {" 12", 12, false},   {"1e3", {}, true},
      {"99999999999999999999", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    if (c.text) {
      setenv(name, c.text->c_str(), 1);
    } else {
      unsetenv(name);
    }
    if (!c.fails) {
      EXPECT_EQ(rangedSetting(name, 1, 86400), c.value);
      continue;
    }
    try {
      rangedSetting(name, 1, 86400);
      ADD_FAILURE() << "accepted";
    } catch (const InternalError& e) {
      // Dereferencing the text is sound because every failing row has one.
      EXPECT_EQ(e.message(), "QUORVEL_TEST_RANGED must be a whole number from 1 to 86400, not " + *c.text);
    }
  }
  unsetenv(name);
}

}  // namespace
}  // namespace quorvel
