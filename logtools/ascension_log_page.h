// The page /custom-logs: the list of the ascension logs in the "sqlite3 log"
// directory, and the parse and upload of the one the player chooses.
//
// A log is a file "<name>-<number>.ascension-log.sqlite3" or its compressed
// form with ".bz2" after it; <name> is the character name as stored on disk.
// A chosen log is named by its key "<name>-<number>" (the number in decimal
// without leading zeros), and only a key the list offers is accepted: the
// file that is parsed is always one found in the directory, never a path
// made from the request. A key takes the file written exactly as the key;
// one whose number has leading zeros only when no such file is there.
//
// Runs on the request worker, one request at a time (the parse uses the
// single working copy of copy_log_for_parsing).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// One ascension log in the log directory: character, ascension number, file.
struct LogEntry {
  std::string name;    // character name as on disk
  std::string number;  // decimal, without leading zeros
  bool compressed = false;
  std::string file_name;  // the directory entry itself

  std::string key() const { return name + "-" + number; }
};

// The entry a directory entry name stands for, if it names a log.
std::optional<LogEntry> logEntryFor(const std::string& file_name);

// The logs in the "sqlite3 log" directory: by name ascending (byte order),
// within a name by number descending, otherwise in directory order.
std::vector<LogEntry> listAscensionLogs();

// The list page (`which` absent), or the result of parsing and uploading the
// log whose key is `which`, also kept in "parsed-log-<key>.html" in the
// working directory. A `which` that is not the key of a listed log is
// refused with InternalError before any log file is touched.
std::string custom_logs_page(const std::optional<std::string>& which, const std::string& pwd);

}  // namespace quorvel
