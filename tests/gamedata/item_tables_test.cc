#include "gamedata/item_tables.h"

#include <gtest/gtest.h>

#include <system_error>

#include "base/exceptions.h"
#include "gamedata/items_file.h"
#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

Pairs item(const std::string& name, const std::string& id) { return {{"name", name}, {"id", id}}; }

std::string failureOf(const std::function<void()>& lookup) {
  try {
    lookup();
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no failure)";
}

TEST(ItemTables, LookupsByIdAndExactNameWithTheLaterRecordWinning) {
  const ItemTables tables = ItemTables::fromRecords(
      {item("A", "12"), item("B", "13"), {{"name", "A"}, {"id", "12"}, {"fullness", "1"}}, item("b", "-4")});
  EXPECT_EQ(tables.findById(12), (Pairs{{"name", "A"}, {"id", "12"}, {"fullness", "1"}}));
  EXPECT_EQ(tables.findByName("A"), tables.findById(12));
  EXPECT_EQ(tables.findByName("B"), item("B", "13"));
  EXPECT_EQ(tables.findByName("b"), item("b", "-4"));
  EXPECT_EQ(tables.findById(-4), item("b", "-4"));
  EXPECT_EQ(tables.findById(14), std::nullopt);
  EXPECT_EQ(tables.findByName("a"), std::nullopt);
  EXPECT_EQ(ItemTables::fromRecords({}).findById(1), std::nullopt);
}

TEST(ItemTables, ABadRecordBreaksOnlyItsOwnIndex) {
  const ItemTables no_id = ItemTables::fromRecords({item("a", "x"), item("b", "2")});
  EXPECT_EQ(failureOf([&] { no_id.findById(2); }),
            "Item record without an integer \"id\": [(\"name\",\"a\"),(\"id\",\"x\")]");
  EXPECT_EQ(no_id.findByName("b"), item("b", "2"));

  const ItemTables no_name = ItemTables::fromRecords({item("a", "1"), {{"id", "2"}}});
  EXPECT_EQ(failureOf([&] { no_name.findByName("a"); }), "Item record without a \"name\": [(\"id\",\"2\")]");
  EXPECT_EQ(no_name.findById(2), (Pairs{{"id", "2"}}));
}

TEST(ItemTables, AnIdBeyondWhatScriptsHoldIsOnlyLeftOutOfTheIdIndex) {
  const ItemTables tables =
      ItemTables::fromRecords({item("big", "9007199254740993"), item("edge", "9007199254740992")});
  EXPECT_EQ(tables.findById(9007199254740992), item("edge", "9007199254740992"));
  EXPECT_EQ(tables.findById(9007199254740993), std::nullopt);
  EXPECT_EQ(tables.findByName("big"), item("big", "9007199254740993"));
}

TEST(ItemTables, ReadFromTheItemsFileTheLoaderWrites) {
  testing::ScopedWorkDir dir;
  EXPECT_THROW(readItemTables(), std::system_error);
  std::filesystem::create_directories("cache/data");
  save_item_table({}, {}, {{"x", 2}}, {{2, "Boris's Helm"}, {3, "Orcish Frat House blueprints"}, {12, "X"}});
  const ItemTables tables = readItemTables();
  EXPECT_EQ(tables.findById(12), (Pairs{{"name", "X"}, {"id", "12"}, {"spleen", "2"}}));
  EXPECT_EQ(tables.findByName("Boris's Helm"), item("Boris's Helm", "2"));
}

}  // namespace
}  // namespace quorvel
