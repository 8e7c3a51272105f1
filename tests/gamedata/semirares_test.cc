/*
 * Checks how names are taken from source lines marked SEMIRARE and how the list is saved to
 * kSemiraresFile and read back. The parsing tests need text alone, while the fixture first writes
 * a known old file, so a save can be judged by what is on disk afterwards.
 */
#include "gamedata/semirares.h"

#include <gtest/gtest.h>

#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

using Names = std::vector<std::string>;

// The name runs from the first quote to the last one that SEMIRARE follows, so two entries on one
// line give one long name with the text between them inside. Backslash escapes stay as written.
TEST(SemirareLine, TakesTheNameOfASemirareEntry) {
  struct Case {
    const char* line;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"    { \"All The Rave\", SEMIRARE },", "All The Rave"},
      {"{\"Bad Trip\",SEMIRARE}", "Bad Trip"},
      {"{   \"Spaces\",    SEMIRARE    }", "Spaces"},
      {"{ \"Lower\", semirare },", std::nullopt},
      {"{ \"Other\", STOP },", std::nullopt},
      {"{ \"Split\",", std::nullopt},
      {"{ \"Two\", SEMIRARE }, { \"Entries\", SEMIRARE },", "Two\", SEMIRARE }, { \"Entries"},
      {"{ \"Quoted \\\"x\\\"\", SEMIRARE }", "Quoted \\\"x\\\""},
      {"{ \"Caf\xe9\", SEMIRARE },\r", "Caf\xe9"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semirare_line(c.line), c.expected) << c.line;
}

TEST(Semirares, NamesOfAllLinesInOrderWithRepeats) {
  // The B entry is broken over two lines and yields nothing, since a match never spans a line
  // feed.
  EXPECT_EQ(parse_semirares("{ \"A\", SEMIRARE }\n{ \"B\",\n SEMIRARE }\n{ \"A\", SEMIRARE }"), (Names{"A", "A"}));
  EXPECT_EQ(parse_semirares(""), Names{});
}

class SaveSemirares : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories("cache/data");
    testing::writeFileText(kSemiraresFile, "[\"All The Rave\"]\n");
  }
  testing::ScopedWorkDir dir;
};

TEST_F(SaveSemirares, WritesTheListWhenAllTheRaveIsThere) {
  save_semirares({"x", "All The Rave", "x"});
  EXPECT_EQ(testing::readFileText(kSemiraresFile), "[\"x\",\"All The Rave\",\"x\"]\n");
}

TEST_F(SaveSemirares, WithoutAllTheRaveOneLineAndTheOldFileStays) {
  for (const std::string& source : {testing::fixtureText("semirares-no-rave.java"), std::string()}) {
    ::testing::internal::CaptureStdout();
    save_semirares(parse_semirares(source));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error parsing semirares!\n");
    EXPECT_EQ(testing::readFileText(kSemiraresFile), "[\"All The Rave\"]\n");
  }
}

TEST_F(SaveSemirares, TheWrittenNamesReadBack) {
  // Quotes, a backslash, an empty name, a non-UTF-8 byte and a repeat must all survive the round
  // trip.
  const Names names = {"Bad Trip", "All The Rave", "q\"uote \\", "", "Caf\xe9", "Bad Trip"};
  save_semirares(names);
  EXPECT_EQ(read_semirares(), names);
  save_semirares(parse_semirares(testing::fixtureText("encounters.java")));
  EXPECT_EQ(read_semirares(), parse_semirares(testing::fixtureText("encounters.java")));
}

}  // namespace
}  // namespace quorvel
