/*
 * Replaces cached files and reads them back for the data modules. Writing can be skipped by the
 * caller's flag, which leaves the old file in place; reading either yields text or throws, and
 * text that does not parse is printed in full before the throw.
 */
#include "gamedata/cache_file.h"

#include <cerrno>
#include <system_error>

#include "base/system_error.h"
#include "base/atomic_file.h"
#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/os_helpers.h"

namespace quorvel {

void writeCacheFile(const std::string& target, std::string_view text) { write_file_via_temp(target, ".", text); }

void writeCacheFileUnlessEmpty(const std::string& target, std::string_view text, bool has_content) {
  if (has_content) {
    writeCacheFile(target, text);
  } else {
    printLine("No data for " + target + " in the download; keeping the previous file.");
  }
}

bool isBlankText(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

std::string readWholeDataFile(const std::string& path) {
  if (std::optional<std::string> text = readFileIfPresent(path)) return std::move(*text);
  // The empty optional carries no error code, so ENOENT is supplied here.
  throwSystemError(ENOENT, path + ": openFile");
}

void failDataFileRead(const std::string& path, const std::string& text) {
  printLine("=== ERROR ===\nError reading data file: " + path + "\n" + text + "\n=== ERROR ===");
  throw InternalError("Failed to read data file: " + path);
}

// Scans in order, so with duplicate names the earliest pair wins.
const std::string* firstField(const Pairs& record, std::string_view field) {
  for (const auto& [name, value] : record) {
    if (name == field) return &value;
  }
  return nullptr;
}

}  // namespace quorvel
