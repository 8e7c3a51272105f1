/*
 * Reads and writes string maps as files in the state directory and hands out one mutex per file
 * name. A caller that changes a file holds the lock from lockStateFile across both the read and
 * the write.
 */
#include "persistence/state_files.h"

#include <cerrno>
#include <map>
#include <system_error>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/settings.h"
#include "base/atomic_file.h"
#include "base/os_helpers.h"

namespace quorvel {

StringMap readMapFromFile(const std::string& file_name) {
  std::string path = filePathFor("state", file_name);
  std::optional<std::string> text = readFileIfPresent(path);
  if (!text) {
    printLine("State file " + file_name + " does not already exist.");
    return {};
  }
  std::optional<StringMap> map = safeRead<StringMap>(*text);
  // Failing, rather than returning an empty map, keeps a following write from replacing the
  // damaged file's contents.
  if (!map) throw InternalError("Unreadable state file: " + file_name);
  return *map;
}

void writeMapToFile(const std::string& file_name, const StringMap& value) {
  std::string path = filePathFor("state", file_name);
  write_file_via_temp(path, directoryFor("state"), show(value));
}

std::unique_lock<std::mutex> lockStateFile(const std::string& file_name) {
  static std::mutex* registry_mutex = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::mutex* file_mutex;
  {
    std::lock_guard<std::mutex> guard(*registry_mutex);
    auto& slot = (*locks)[file_name];
    if (!slot) slot = std::make_unique<std::mutex>();
    // Entries are never erased and each mutex has its own allocation, so this pointer stays valid
    // after the registry is unlocked.
    file_mutex = slot.get();
  }
  // Waiting happens outside the registry lock, so one busy file does not hold up the others. A
  // thread must not lock the same name twice.
  return std::unique_lock<std::mutex>(*file_mutex);
}

}  // namespace quorvel
