// How a cached game data file is written and read back. A file under
// cache/data/ holds the printed value of one structure followed by one line
// feed (a plain copy under cache/files/ holds the downloaded text instead);
// each file's own header names its path and pairs its writer with its reader.
// A file is replaced only as a whole, through a temporary file in the working
// directory and a rename, so a reader sees the old or the new file. Paths are
// relative to the working directory. Safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/printed_value.h"

namespace quorvel {

// Replaces `target` with `text` followed by one line feed. Failures of the
// file system are thrown.
void writeCacheFile(const std::string& target, std::string_view text);

// writeCacheFile when `has_content`; otherwise the previous file stays and
// one line says so. A source that answers with something unexpected (an
// error page delivered as a success, a changed format) parses to nothing,
// and an empty cache would break every page that needs the data.
void writeCacheFileUnlessEmpty(const std::string& target, std::string_view text, bool has_content);

// True when the text is empty or only blanks, tabs and line breaks.
bool isBlankText(std::string_view text);

// The whole file as text; a missing or unreadable file throws
// std::system_error naming the path.
std::string readWholeDataFile(const std::string& path);

// Prints the four lines "=== ERROR ===", "Error reading data file: <path>",
// the file text, "=== ERROR ===" and throws InternalError
// "Failed to read data file: <path>".
[[noreturn]] void failDataFileRead(const std::string& path, const std::string& text);

// The file read as one printed value of kind T (nothing or one line feed
// after it). Failures as readWholeDataFile and failDataFileRead.
template <class T>
T read_data_file(const std::string& path) {
  const std::string text = readWholeDataFile(path);
  std::optional<T> value = safeRead<T>(text);
  if (!value) failDataFileRead(path, text);
  return std::move(*value);
}

// The value of the first pair of a record whose field is `field`; null when
// there is none. The pointer borrows from `record`.
const std::string* firstField(const Pairs& record, std::string_view field);

}  // namespace quorvel
