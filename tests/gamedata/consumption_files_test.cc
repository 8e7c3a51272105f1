/*
 * Checks how consumption rows become a table of lower-cased names and amounts, how that table is
 * searched, and how plain data files are copied into the cache. The row and lookup tests call the
 * functions directly. The table and copy tests read through a fake source, which needs its answers
 * set before the reader or copier runs; the copy tests also create cache/files first.
 */
#include "gamedata/consumption_files.h"

#include <gtest/gtest.h>

#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

using Row = std::optional<std::pair<std::string, std::int64_t>>;

TEST(ConsumptionRow, ReadsTheNameInLowerCaseAndTheAmount) {
  struct Case {
    TsvRow row;
    Row expected;
  };
  // Leading space before the number passes, but a trailing space or carriage return rejects the
  // row. Fields after the second are ignored. Names are lowered byte by byte, so the UTF-8 pair C3
  // 89 becomes E3 89.
  const Case cases[] = {
      {{"Boris's Helm", "3", "5"}, Row{{"boris's helm", 3}}},
      {{"a", " 4"}, Row{{"a", 4}}},
      {{"a", "-2"}, Row{{"a", -2}}},
      {{"a", "4 "}, std::nullopt},
      {{"a", "3\r"}, std::nullopt},
      {{"a", "1.5"}, std::nullopt},
      {{"a", "x"}, std::nullopt},
      {{"a", ""}, std::nullopt},
      {{"only a name"}, std::nullopt},
      {{"\xc3\x89T\xc9", "1"}, Row{{"\xe3\x89t\xe9", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_consumption_row(c.row), c.expected) << c.row[0];
}

TEST(ConsumptionRow, LowerCaseMapsAsciiAndLatin1CapitalsOnly) {
  EXPECT_EQ(lowerCaseName("ABC xyz 09"), "abc xyz 09");
  // D7 and DF lie within or next to the capital range but have no lower-case partner 0x20 above,
  // so they must stay as they are.
  EXPECT_EQ(lowerCaseName("\xc0\xd6\xd7\xd8\xde\xdf\xff"), "\xe0\xf6\xd7\xf8\xfe\xdf\xff");
}

TEST(ConsumptionTable, LookupTakesTheFirstEqualKey) {
  const ConsumptionTable table = {{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(lookupConsumption(table, "a"), 1);
  EXPECT_EQ(lookupConsumption(table, "A"), std::nullopt);
  EXPECT_EQ(lookupConsumption(table, "c"), std::nullopt);
}

TEST(ConsumptionTable, FixturesReadInFileOrder) {
  testing::FakeDataSources sources;
  sources.serveFixturesFromSource();
  // Repeated names are kept rather than merged; a lookup of "hell ramen" in this table would give
  // 6, not 9.
  EXPECT_EQ(read_consumption_table("fullness.txt"),
            (ConsumptionTable{{"hell ramen", 6}, {"fortune cookie", 1}, {"negative thing", -2}, {"hell ramen", 9}}));
  EXPECT_EQ(read_consumption_table("inebriety.txt"),
            (ConsumptionTable{{"j\xe3\xa4germeister", 3}, {"bottle of gin", 1}}));
}

TEST(PlainCopies, DifferOnlyByOneFinalLineFeed) {
  testing::ScopedWorkDir dir;
  testing::FakeDataSources sources;
  sources.serveFixturesFromSource();
  std::filesystem::create_directories("cache/files");
  copy_plain_data_file("modifiers.txt", "cache/files/modifiers.txt");
  EXPECT_EQ(testing::readFileText("cache/files/modifiers.txt"), testing::fixtureText("modifiers.txt") + "\n");
}

TEST(PlainCopies, AnEmptyDownloadKeepsThePreviousCopy) {
  testing::ScopedWorkDir dir;
  testing::FakeDataSources sources;
  // A download of nothing but white space counts as empty.
  sources.answerSource("equipment.txt", testing::SourceAnswer::ok(" \r\n"));
  std::filesystem::create_directories("cache/files");
  testing::writeFileText("cache/files/equipment.txt", "old\n");
  ::testing::internal::CaptureStdout();
  copy_plain_data_file("equipment.txt", "cache/files/equipment.txt");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "No data for cache/files/equipment.txt in the download; keeping the previous file.\n");
  EXPECT_EQ(testing::readFileText("cache/files/equipment.txt"), "old\n");
}

}  // namespace
}  // namespace quorvel
