// The private working copy of a page-load log that the log parser reads.
#pragma once

#include <string>

namespace quorvel {

// Makes a private working copy of a page-load log database at the fixed path
// "cache/files/temp-logparse-file.sqlite3" (relative to the working
// directory) and returns that path. With `compressed` the source is a bzip2
// file and the copy is its decompressed contents; the copy replaces the
// previous one only once complete, and a source that is not a valid bzip2
// stream raises. A log in WAL mode (one the program has open) is copied
// through SQLite's backup API, with every committed row, as a standalone
// database. One caller at a time: every call writes the same path.
std::string copy_log_for_parsing(const std::string& path, bool compressed);

}  // namespace quorvel
