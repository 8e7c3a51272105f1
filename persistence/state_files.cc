#include "persistence/state_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <system_error>

#include "core/exceptions.h"
#include "core/util.h"
#include "server/os_helpers.h"

namespace quorvel {

namespace {

// The whole file, or absent when it does not exist.
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), path);
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), path);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

StringMap readMapFromFile(const std::string& file_name) {
  std::string path = filePathFor("state", file_name);
  std::optional<std::string> text = readWholeFile(path);
  if (!text) {
    std::cout << ("State file " + file_name + " does not already exist.\n") << std::flush;
    return {};
  }
  std::optional<StringMap> map = safeRead<StringMap>(*text);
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
    file_mutex = slot.get();
  }
  return std::unique_lock<std::mutex>(*file_mutex);
}

}  // namespace quorvel
