// State map files: one ordered map from text to text per file, kept in the
// "state" directory as the map's printed text and one line feed.
//
// A write replaces the whole file through a temporary file and a rename, so
// a reader sees the old or the new contents, never a part. The operations
// take no lock of their own; callers that read, change and write a file
// serialise themselves (see lockStateFile).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/printed_value.h"

namespace quorvel {

// The map stored under `file_name` (a bare file name in the state
// directory). A missing file prints "State file <name> does not already
// exist." and gives the empty map; unparsable contents fail with
// InternalError; other read failures raise std::system_error.
StringMap readMapFromFile(const std::string& file_name);

// Replaces the file with the printed map and one line feed.
void writeMapToFile(const std::string& file_name, const StringMap& value);

// A process-wide lock per state file name, for read-change-write sequences.
std::unique_lock<std::mutex> lockStateFile(const std::string& file_name);

}  // namespace quorvel
