#include "base/os_helpers.h"

#include <bzlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvel {

namespace {

[[noreturn]] void throwError(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

[[noreturn]] void throwErrno(const std::string& what) { throwError(errno, what); }

constexpr std::size_t kBufferSize = 64 * 1024;

// An open file descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen; `what` names the file.
  void close(const std::string& what) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throwErrno(what);
  }

 private:
  int fd_;
};

Fd openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno(path);
  return Fd(fd);
}

// Reads up to `size` bytes; 0 at the end of the file.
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

// A new file "temp-file<N>.tmp" in a directory, N counting up from the process
// id past names already taken. It is removed on destruction unless it has been
// renamed into place by commit().
class TempFile {
 public:
  explicit TempFile(const std::string& directory) : fd_(create(directory, path_)) {}
  ~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const Fd& fd() const { return fd_; }

  void write(const char* data, std::size_t size) { writeAll(fd_, data, size, path_); }

  // Flushes the contents to disk, closes the file and renames it over target.
  void commit(const std::string& target) {
    if (::fsync(fd_.get()) != 0) throwErrno(path_);
    fd_.close(path_);
    if (::rename(path_.c_str(), target.c_str()) != 0) throwErrno("rename " + path_ + " to " + target);
    committed_ = true;
  }

 private:
  static int create(const std::string& directory, std::string& path) {
    std::string prefix = directory;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    for (long long n = ::getpid();; ++n) {
      std::string candidate = prefix + "temp-file" + std::to_string(n) + ".tmp";
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        path = std::move(candidate);
        return fd;
      }
      if (errno != EEXIST) throwErrno(candidate);
    }
  }

  std::string path_;  // set by create(), so declared before fd_
  Fd fd_;
  bool committed_ = false;
};

constexpr char kCopyDirectory[] = "cache/files";
constexpr char kCopyPath[] = "cache/files/temp-logparse-file.sqlite3";

void copyPlain(const Fd& source, const std::string& path, TempFile& copy) {
  struct stat st;
  if (::fstat(source.get(), &st) == 0) ::fchmod(copy.fd().get(), st.st_mode & 07777);
  std::string buffer(kBufferSize, '\0');
  while (std::size_t n = readSome(source, buffer.data(), buffer.size(), path)) copy.write(buffer.data(), n);
}

[[noreturn]] void throwBzip2(const std::string& path, const std::string& why) {
  throw std::runtime_error("bzip2 decompression of " + path + " failed: " + why);
}

// One bzip2 decompressor; ended on destruction.
class Bzip2Stream {
 public:
  explicit Bzip2Stream(const std::string& path) {
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throwBzip2(path, "cannot start decompressor");
  }
  ~Bzip2Stream() { BZ2_bzDecompressEnd(&stream_); }
  Bzip2Stream(const Bzip2Stream&) = delete;
  Bzip2Stream& operator=(const Bzip2Stream&) = delete;
  bz_stream* get() { return &stream_; }

 private:
  bz_stream stream_{};
};

// Decodes every bzip2 stream of the source, back to back (as parallel bzip2
// compressors write them), up to the end of the file. An empty source, a
// truncated stream or bytes after the last stream are not valid bzip2 data.
void copyDecompressed(const Fd& source, const std::string& path, TempFile& copy) {
  std::string in(kBufferSize, '\0');
  std::string out(kBufferSize, '\0');
  const char* next_in = in.data();
  unsigned int avail_in = 0;
  bool eof = false;
  auto refill = [&] {
    if (avail_in > 0 || eof) return;
    std::size_t n = readSome(source, in.data(), in.size(), path);
    eof = n == 0;
    next_in = in.data();
    avail_in = static_cast<unsigned int>(n);
  };
  for (;;) {
    Bzip2Stream stream(path);
    bz_stream* bz = stream.get();
    for (;;) {
      refill();
      bz->next_in = const_cast<char*>(next_in);
      bz->avail_in = avail_in;
      bz->next_out = out.data();
      bz->avail_out = static_cast<unsigned int>(out.size());
      int rc = BZ2_bzDecompress(bz);
      next_in = bz->next_in;
      avail_in = bz->avail_in;
      std::size_t produced = out.size() - bz->avail_out;
      copy.write(out.data(), produced);
      if (rc == BZ_STREAM_END) break;
      if (rc == BZ_DATA_ERROR_MAGIC) throwBzip2(path, "not bzip2 data");
      if (rc == BZ_DATA_ERROR) throwBzip2(path, "corrupt data");
      if (rc != BZ_OK) throwBzip2(path, "decompressor error " + std::to_string(rc));
      if (produced == 0 && avail_in == 0 && eof) throwBzip2(path, "unexpected end of data");
    }
    refill();
    if (avail_in == 0 && eof) break;
  }
}

}  // namespace

void ignoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) throwErrno("sigaction SIGPIPE");
}

void launch_browser(int port) {
  std::string program = "xdg-open";
  std::string url = "http://localhost:" + std::to_string(port) + "/";
  char* argv[] = {program.data(), url.data(), nullptr};

  // The browser gets the default broken-pipe behaviour back, which we ignore.
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) throwError(rc, "posix_spawnattr_init");
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throwError(rc, "launch " + program);

  // Nobody waits for the browser; this thread only keeps it from staying a zombie.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text) {
  TempFile temp(directory);
  temp.write(text.data(), text.size());
  temp.write("\n", 1);
  temp.commit(target);
}

std::string copy_log_for_parsing(const std::string& path, bool compressed) {
  Fd source = openForReading(path);
  TempFile copy(kCopyDirectory);
  if (compressed) {
    copyDecompressed(source, path, copy);
  } else {
    copyPlain(source, path, copy);
  }
  copy.commit(kCopyPath);
  return kCopyPath;
}

std::optional<std::string> readFileIfPresent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), path + ": openFile");
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      std::system_error failure(errno, std::generic_category(), path + ": read");
      ::close(fd);
      throw failure;
    }
  }
  ::close(fd);
  return text;
}


}  // namespace quorvel
