#include "logtools/log_copy.h"

#include <bzlib.h>
#include <sys/stat.h>

#include <stdexcept>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "persistence/db_copy.h"

namespace quorvel {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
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

std::string copy_log_for_parsing(const std::string& path, bool compressed) {
  Fd source = openForReading(path);
  TempFile copy(kCopyDirectory);
  if (compressed) {
    copyDecompressed(source, path, copy);
  } else if (isWalDatabase(path)) {
    // The log in use: its newest rows are in its -wal, which a byte copy
    // of the file would miss.
    backupDatabase(path, copy.path());
  } else {
    copyPlain(source, path, copy);
  }
  copy.commit(kCopyPath);
  return kCopyPath;
}

}  // namespace quorvel
