/*
 * Hands cached text to a whole-file replacement, or prints a line and writes nothing.
 */
#include "gamedata/cache_writes.h"

#include "base/console_line.h"
#include "base/atomic_file.h"
#include "base/os_helpers.h"

namespace quorvel {

void writeCacheFile(const std::string& target, std::string_view text) { write_file_via_temp(target, ".", text); }

// The caller decides has_content from its parsed data, since an empty structure may still print as
// non-empty text.
void writeCacheFileUnlessEmpty(const std::string& target, std::string_view text, bool has_content) {
  if (has_content) {
    writeCacheFile(target, text);
  } else {
    printLine("No data for " + target + " in the download; keeping the previous file.");
  }
}

bool isBlankText(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace quorvel
