// The recipe table, cache/data/recipes: the cocktail-crafting and still
// recipes of "concoctions.txt". Scripts decode the file themselves.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/printed_value.h"
#include "gamedata/data_download.h"

namespace quorvel {

// (made item, record): the record is ("type", "cocktailcrafting") with
// ("ingredients", shown list of (position, name)), or ("type", "still") with
// ("ingredient", shown name).
using RecipeEntry = std::pair<std::string, Pairs>;

inline constexpr const char* kRecipesFile = "cache/data/recipes";

// ACOCK, MIX and SCOCK rows with any ingredients; BSTILL and MSTILL rows with
// exactly one. Codes compare case-sensitively; everything else gives nothing.
std::optional<RecipeEntry> parse_recipe_row(const TsvRow& row);

// Writes cache/data/recipes; an empty table keeps the previous file.
void save_recipes(const std::vector<RecipeEntry>& table);

// The text of cache/data/recipes unchanged, not parsed; a missing or
// unreadable file throws std::system_error naming the path.
std::string read_recipes_text();

}  // namespace quorvel
