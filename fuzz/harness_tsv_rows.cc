// The tab-separated data files: the rows, and each row through the item,
// recipe and consumption row readers; the input also goes through the
// latest-version check.
#include "base/exceptions.h"
#include "fuzz/support.h"
#include "gamedata/consumption_files.h"
#include "gamedata/data_download.h"
#include "gamedata/items_file.h"
#include "gamedata/recipes_file.h"
#include "gamedata/version_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)check_latest_version(text);
  try {
    for (const TsvRow& row : tsvRows("fuzzed.txt", text)) {
      (void)parse_item_desc_row(row);
      (void)parse_recipe_row(row);
      (void)parse_consumption_row(row);
    }
  } catch (const InternalError&) {
  }
  return 0;
}
