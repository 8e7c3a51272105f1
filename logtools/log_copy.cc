#include "logtools/log_copy.h"

#include <sys/stat.h>

#include <stdexcept>

#include "base/atomic_file.h"
#include "base/bzip2.h"
#include "base/fd.h"
#include "persistence/db_copy.h"

namespace quorvel {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr char kCopyDirectory[] = "cache/files";
constexpr char kCopyPath[] = "cache/files/temp-logparse-file.sqlite3";

void copyPlain(const Fd& source, const std::string& path, AtomicFile& copy) {
  struct stat st;
  if (::fstat(source.get(), &st) == 0) ::fchmod(copy.fd().get(), st.st_mode & 07777);
  std::string buffer(kBufferSize, '\0');
  while (std::size_t n = readSome(source, buffer.data(), buffer.size(), path)) copy.write({buffer.data(), n});
}

[[noreturn]] void throwBzip2(const std::string& path, const std::string& why) {
  throw std::runtime_error("bzip2 decompression of " + path + " failed: " + why);
}

// Decodes every bzip2 stream of the source, back to back (as parallel bzip2
// compressors write them), up to the end of the file. An empty source, a
// truncated stream or bytes after the last stream are not valid bzip2 data.
void decompressAll(const Fd& source, const std::string& path, AtomicFile& copy) {
  std::string in(kBufferSize, '\0');
  std::string out(kBufferSize, '\0');
  std::string_view pending;
  bool eof = false;
  auto refill = [&] {
    if (!pending.empty() || eof) return;
    std::size_t n = readSome(source, in.data(), in.size(), path);
    eof = n == 0;
    pending = std::string_view(in.data(), n);
  };
  for (;;) {
    Bzip2Decompressor stream;
    for (;;) {
      refill();
      Bzip2Buffers io{pending, out.data(), out.size()};
      const bool ended = stream.decompress(io);
      pending = io.in;
      const std::size_t produced = out.size() - io.out_size;
      copy.write({out.data(), produced});
      if (ended) break;
      if (produced == 0 && pending.empty() && eof) throwBzip2(path, "unexpected end of data");
    }
    refill();
    if (pending.empty() && eof) break;
  }
}

void copyDecompressed(const Fd& source, const std::string& path, AtomicFile& copy) {
  try {
    decompressAll(source, path, copy);
  } catch (const Bzip2Error& e) {
    if (e.step() == "decompression start") throwBzip2(path, "cannot start decompressor");
    if (e.notBzip2()) throwBzip2(path, "not bzip2 data");
    if (e.corrupt()) throwBzip2(path, "corrupt data");
    throwBzip2(path, "decompressor error " + std::to_string(e.code()));
  }
}

}  // namespace

std::string copy_log_for_parsing(const std::string& path, bool compressed) {
  if (!compressed && databaseFileMode(path) != DbFileMode::NotADatabase) {
    // Possibly the log in use: its newest rows are in its -wal, which a
    // byte copy of the file would miss, and a descriptor of it opened and
    // closed here would drop the locks the process's own connections hold.
    AtomicFile copy = AtomicFile::numbered(kCopyPath, kCopyDirectory);
    backupDatabase(path, copy.path());
    copy.commit();
    return kCopyPath;
  }
  Fd source = openForReading(path);
  AtomicFile copy = AtomicFile::numbered(kCopyPath, kCopyDirectory);
  if (compressed) {
    copyDecompressed(source, path, copy);
  } else {
    copyPlain(source, path, copy);
  }
  copy.commit();
  return kCopyPath;
}

}  // namespace quorvel
