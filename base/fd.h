// The owner of one open file descriptor, and whole reads and writes on it.
// Failures raise std::system_error naming the file. One thread at a time.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel {

// An open file descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, so that a failing close is seen; `what` names the file.
  void close(const std::string& what);

 private:
  int fd_;
};

// Opens `path` read-only (close-on-exec); a failure names the path.
Fd openForReading(const std::string& path);
// Reads up to `size` bytes, retrying on EINTR; 0 at the end of the file.
std::size_t readSome(const Fd& fd, char* buffer, std::size_t size, const std::string& what);
// Writes all of `data`, retrying on EINTR and short writes.
void writeAll(const Fd& fd, const char* data, std::size_t size, const std::string& what);

}  // namespace quorvel
