/*
 * Reads the program's settings from environment variables and builds the paths of its data files.
 * A ranged setting goes from getEnvSetting to wholeNumberInRange, which throws on a bad value. A
 * file path is built in steps: filePathFor asks directoryFor, which appends a subdirectory to
 * dataDirectory and creates what is missing.
 */
#include "base/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/exceptions.h"
#include "base/printed_value.h"
#include "base/system_error.h"

namespace quorvel {

const std::string& currentVersion() {
  static const std::string version = "3.0-rc6-beta";
  return version;
}

const std::string& userAgent() {
  static const std::string agent = "quorvel/" + currentVersion();
  return agent;
}

std::optional<std::string> getEnvSetting(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::int64_t wholeNumberInRange(std::string_view what, std::string_view text, std::int64_t low, std::int64_t high) {
  const std::optional<std::int64_t> value = safeRead<std::int64_t>(text);
  // Both bounds count: with low 1 and high 10, "10" is returned while "11" and "ten" throw.
  if (!value || *value < low || *value > high) {
    throw InternalError(std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high) + ", not " + std::string(text));
  }
  return *value;
}

std::optional<std::int64_t> rangedSetting(const char* name, std::int64_t low, std::int64_t high) {
  const std::optional<std::string> text = getEnvSetting(name);
  if (!text || text->empty()) return std::nullopt;
  return wholeNumberInRange(name, *text, low, high);
}

std::string dataDirectory() {
  std::string base;
  // An empty value would put the databases at the filesystem root.
  if (auto dir = getEnvSetting("QUORVEL_DIRECTORY"); dir && !dir->empty()) {
    base = *dir;
  } else if (auto home = getEnvSetting("HOME")) {
    base = *home + "/.quorvel";
  } else {
    throwSystemError(ENOENT, "HOME: getEnv: does not exist");
  }
  // directoryFor appends "state/" and the like directly, so "/data" must become "/data/" here.
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

namespace {

// Creates each parent before its child, as mkdir makes one level only. For "/a/b/" the prefix is
// "", "/a", "/a/b" and "/a/b/" in turn; the first is skipped, and the last exists by then, which
// EEXIST lets pass.
void makeDirectories(const std::string& path) {
  std::string prefix;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
        throwErrno("createDirectory " + prefix);
    }
    if (i < path.size()) prefix += path[i];
  }
}

}  // namespace

std::string directoryFor(std::string_view path_type) {
  const char* sub = nullptr;
  if (path_type == "detailed log") sub = "logs/detailed/";
  else if (path_type == "log") sub = "logs/";
  else if (path_type == "sqlite3 log") sub = "logs/raw/";
  else if (path_type == "state") sub = "state/";
  else throw InternalError("Invalid directory path type: " + std::string(path_type));
  // An unknown type has thrown by now, so no directory is created for it.
  std::string dir = dataDirectory() + sub;
  makeDirectories(dir);
  return dir;
}

std::string filePathFor(std::string_view path_type, std::string_view file_name) {
  return directoryFor(path_type) + std::string(file_name);
}

}  // namespace quorvel
