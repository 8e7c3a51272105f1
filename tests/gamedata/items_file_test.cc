#include "gamedata/items_file.h"

#include <gtest/gtest.h>

#include <system_error>

#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

using testing::readFileText;

TEST(ItemDescRow, TakesTheNumberAndTheFourthField) {
  struct Case {
    TsvRow row;
    std::optional<std::pair<std::int64_t, std::string>> expected;
  };
  const Case cases[] = {
      {{"12", "a", "b", "X"}, std::make_pair(12, "X")},
      {{" 12", "a", "b", "X", "more"}, std::make_pair(12, "X")},
      {{"-3", "", "", ""}, std::make_pair(-3, "")},
      {{"12 ", "a", "b", "X"}, std::nullopt},
      {{"12", "a", "b"}, std::nullopt},
      {{"word", "a", "b", "X"}, std::nullopt},
      {{"99999999999999999999999", "a", "b", "X"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto row = parse_item_desc_row(c.row);
    ASSERT_EQ(row.has_value(), c.expected.has_value()) << c.row[0];
    if (row) {
      EXPECT_EQ(row->number, c.expected->first);
      EXPECT_EQ(row->name, c.expected->second);
    }
  }
}

TEST(ItemRecord, AddsConsumptionFieldsInFixedOrder) {
  const ConsumptionTable fullness = {{"xy zw", 3}, {"xy zw", 5}};
  const ConsumptionTable drunk = {};
  const ConsumptionTable spleen = {{"xy zw", -1}};
  EXPECT_EQ(make_item_record(fullness, drunk, spleen, {12, "Xy Zw"}),
            (ItemRecord{{"name", "Xy Zw"}, {"id", "12"}, {"fullness", "3"}, {"spleen", "-1"}}));
  EXPECT_EQ(make_item_record(fullness, drunk, spleen, {12, "X"}), (ItemRecord{{"name", "X"}, {"id", "12"}}));
  EXPECT_EQ(make_item_record({}, {{"gin", 2}}, {}, {-7, "GIN"}),
            (ItemRecord{{"name", "GIN"}, {"id", "-7"}, {"drunkenness", "2"}}));
}

TEST(ItemNames, BothWellKnownItemsMustBePresentExactly) {
  const ItemRecord helm = {{"name", "Boris's Helm"}, {"id", "1"}};
  const ItemRecord blueprints = {{"name", "Orcish Frat House blueprints"}, {"id", "2"}};
  const ItemRecord lower = {{"name", "boris's helm"}, {"id", "3"}};
  EXPECT_TRUE(item_names_ok({helm, blueprints}));
  EXPECT_FALSE(item_names_ok({helm}));
  EXPECT_FALSE(item_names_ok({blueprints, lower}));
  EXPECT_FALSE(item_names_ok({}));
}

class SaveItemTable : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories("cache/data"); }
  testing::ScopedWorkDir dir;
};

TEST_F(SaveItemTable, WritesTheShownTableWithOneLineFeed) {
  save_item_table({{"x", 2}}, {}, {}, {{2, "Boris's Helm"}, {3, "Orcish Frat House blueprints"}, {12, "X"}});
  EXPECT_EQ(readFileText(kItemsFile),
            "[[(\"name\",\"Boris's Helm\"),(\"id\",\"2\")],[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"3\")],"
            "[(\"name\",\"X\"),(\"id\",\"12\"),(\"fullness\",\"2\")]]\n");
}

TEST_F(SaveItemTable, AFailedCheckPrintsEightLinesAndKeepsTheOldFile) {
  testing::writeFileText(kItemsFile, "old\n");
  ::testing::internal::CaptureStdout();
  save_item_table({}, {}, {}, {{2, "Boris's Helm"}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  ---   \nError parsing item names!\n  ---   \n  1 items, data:\n"
            "      [[(\"name\",\"Boris's Helm\"),(\"id\",\"2\")]]\n"
            "  ---   \nError parsing item names!\n  ---   \n");
  EXPECT_EQ(readFileText(kItemsFile), "old\n");

  ::testing::internal::CaptureStdout();
  save_item_table({}, {}, {}, {});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  ---   \nError parsing item names!\n  ---   \n  0 items, data:\n      []\n"
            "  ---   \nError parsing item names!\n  ---   \n");
}

TEST_F(SaveItemTable, FixtureWithoutBorissHelmIsRefused) {
  testing::FakeDataSources sources;
  sources.answerSource("itemdescs.txt", testing::SourceAnswer::ok(testing::fixtureText("itemdescs-no-helm.txt")));
  std::function<std::optional<ItemRow>(const TsvRow&)> parse = parse_item_desc_row;
  auto rows = read_tsv_data_file<ItemRow>("itemdescs.txt", parse);
  ::testing::internal::CaptureStdout();
  save_item_table({}, {}, {}, rows);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("  ---   \nError parsing item names!\n  ---   \n  3 items, data:\n", 0), 0u) << out;
  EXPECT_FALSE(testing::fileExists(kItemsFile));
}

TEST_F(SaveItemTable, TheWrittenTableReadsBackRecordForRecord) {
  const ConsumptionTable fullness = {{"caf\xe9 \"x\\y\"", 4}};
  const std::vector<ItemRow> rows = {
      {2, "Boris's Helm"}, {3, "Orcish Frat House blueprints"}, {-7, "Caf\xc9 \"x\\y\""}, {2, "Boris's Helm"}, {0, ""}};
  save_item_table(fullness, {{"boris's helm", 1}}, {}, rows);
  std::vector<ItemRecord> expected;
  for (const ItemRow& row : rows) expected.push_back(make_item_record(fullness, {{"boris's helm", 1}}, {}, row));
  EXPECT_EQ(read_item_table(), expected);
  EXPECT_EQ(expected[2], (ItemRecord{{"name", "Caf\xc9 \"x\\y\""}, {"id", "-7"}, {"fullness", "4"}}));
}

TEST_F(SaveItemTable, AMissingFileFailsToRead) { EXPECT_THROW(read_item_table(), std::system_error); }

}  // namespace
}  // namespace quorvel
