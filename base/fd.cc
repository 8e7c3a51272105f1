/*
 * Closes, reads and writes descriptors, turning failed calls into exceptions that carry the
 * caller's name for the file. Destruction and move assignment close without reporting an error;
 * close() is the way to learn of one.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace quorvel {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

void Fd::close(const std::string& what) {
  // Ownership is given up before the result is known, so the destructor does not close the same
  // number again when this throws.
  if (::close(release()) != 0) throwErrno(what);
}

Fd openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno(path);
  return Fd(fd);
}

std::size_t readSome(const Fd& fd, char* buffer, std::size_t size, const std::string& what) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throwErrno(what);
  }
}

void writeAll(const Fd& fd, const char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd.get(), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(what);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace quorvel
