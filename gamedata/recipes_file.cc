/*
 * Selects recipe rows by their code, turns them into typed records, and saves the table or returns
 * its stored text.
 */
#include "gamedata/recipes_file.h"

#include <cstdint>

#include "gamedata/cache_file.h"

namespace quorvel {

namespace {

RecipeEntry cocktail(const TsvRow& row) {
  std::vector<std::pair<std::int64_t, std::string>> ingredients;
  for (std::size_t i = 2; i < row.size(); ++i) {
    // Fields from the third on are ingredients, numbered from 1: "gin" in row[2] becomes (1,
    // "gin").
    ingredients.emplace_back(static_cast<std::int64_t>(i - 1), row[i]);
  }
  return {row[0], Pairs{{"type", "cocktailcrafting"}, {"ingredients", show(ingredients)}}};
}

// Reads row[2] unchecked, so the caller must first make sure the row has three fields.
RecipeEntry still(const TsvRow& row) { return {row[0], Pairs{{"type", "still"}, {"ingredient", show(row[2])}}}; }

}  // namespace

std::optional<RecipeEntry> parse_recipe_row(const TsvRow& row) {
  if (row.size() < 2) return std::nullopt;
  const std::string& code = row[1];
  const bool one_ingredient = row.size() == 3;
  // A row with just two fields still passes, with an empty ingredient list.
  if (code == "ACOCK" || code == "MIX" || code == "SCOCK") return cocktail(row);
  if ((code == "BSTILL" || code == "MSTILL") && one_ingredient) return still(row);
  return std::nullopt;
}

void save_recipes(const std::vector<RecipeEntry>& table) {
  writeCacheFileUnlessEmpty(kRecipesFile, show(table), !table.empty());
}

std::string read_recipes_text() { return readWholeDataFile(kRecipesFile); }

}  // namespace quorvel
