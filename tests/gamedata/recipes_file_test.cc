#include "gamedata/recipes_file.h"

#include <gtest/gtest.h>

#include <system_error>

#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

Pairs cocktail(const std::string& ingredients) { return {{"type", "cocktailcrafting"}, {"ingredients", ingredients}}; }
Pairs still(const std::string& ingredient) { return {{"type", "still"}, {"ingredient", ingredient}}; }

TEST(RecipeRow, TakesCocktailAndStillRecipes) {
  struct Case {
    TsvRow row;
    std::optional<RecipeEntry> expected;
  };
  const Case cases[] = {
      {{"A", "MIX", "B", "C"}, RecipeEntry{"A", cocktail("[(1,\"B\"),(2,\"C\")]")}},
      {{"A", "ACOCK"}, RecipeEntry{"A", cocktail("[]")}},
      {{"A", "SCOCK", "B", ""}, RecipeEntry{"A", cocktail("[(1,\"B\"),(2,\"\")]")}},
      {{"A", "BSTILL", "B"}, RecipeEntry{"A", still("\"B\"")}},
      {{"A", "MSTILL", "q\"\\"}, RecipeEntry{"A", still("\"q\\\"\\\\\"")}},
      {{"A", "MSTILL", "B", "C"}, std::nullopt},
      {{"A", "BSTILL"}, std::nullopt},
      {{"A", "Mix", "B"}, std::nullopt},
      {{"A", "mstill", "B"}, std::nullopt},
      {{"A", "COOK", "B"}, std::nullopt},
      {{"A"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_recipe_row(c.row), c.expected) << c.row.at(0) << " " << c.row.size();
}

TEST(SaveRecipes, WritesEntriesInRowOrderAndKeepsTheOldFileWhenEmpty) {
  testing::ScopedWorkDir dir;
  std::filesystem::create_directories("cache/data");
  save_recipes({{"A", cocktail("[]")}, {"A", still("\"B\"")}});
  EXPECT_EQ(testing::readFileText(kRecipesFile),
            "[(\"A\",[(\"type\",\"cocktailcrafting\"),(\"ingredients\",\"[]\")]),"
            "(\"A\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"B\\\"\")])]\n");
  ::testing::internal::CaptureStdout();
  save_recipes({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "No data for cache/data/recipes in the download; keeping the previous file.\n");
  EXPECT_NE(testing::readFileText(kRecipesFile), "[]\n");
}

TEST(SaveRecipes, TheWrittenTableIsTheTextScriptsGet) {
  testing::ScopedWorkDir dir;
  std::filesystem::create_directories("cache/data");
  EXPECT_THROW(read_recipes_text(), std::system_error);
  const std::vector<RecipeEntry> table = {{"A", cocktail("[(1,\"B\")]")}, {"q\"\\", still("\"caf\xe9\"")}};
  save_recipes(table);
  const std::string text = read_recipes_text();
  EXPECT_EQ(text, show(table) + "\n");
  EXPECT_EQ(safeRead<std::vector<RecipeEntry>>(text), table);
}

}  // namespace
}  // namespace quorvel
