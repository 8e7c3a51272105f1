#include "logtools/finished_logs.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/console_line.h"
#include "persistence/db_copy.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "base/settings.h"
#include "logtools/pending_file.h"
#include "persistence/character_db.h"

namespace quorvel {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throwErrno(errno, path);
}

// A file read front to back; one thread.
class FileReader {
 public:
  explicit FileReader(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throwErrno(errno, path_);
  }
  ~FileReader() { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // At most `max` bytes; empty only at the end of the file.
  std::string readSome(std::size_t max) {
    std::string buffer(max, '\0');
    while (true) {
      const ssize_t n = ::read(fd_, buffer.data(), max);
      if (n >= 0) {
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
      }
      if (errno != EINTR) throwErrno(errno, path_);
    }
  }

  // True when the next `size` bytes of the file are exactly `bytes`.
  bool nextBytesAre(const char* bytes, std::size_t size) {
    while (size > 0) {
      const std::string got = readSome(size);
      if (got.empty() || std::memcmp(got.data(), bytes, got.size()) != 0) return false;
      bytes += got.size();
      size -= got.size();
    }
    return true;
  }

  bool atEnd() { return readSome(1).empty(); }

 private:
  std::string path_;
  int fd_ = -1;
};

ChunkSource fileChunks(const std::string& path) {
  auto reader = std::make_shared<FileReader>(path);
  return [reader]() -> std::optional<std::string> {
    std::string chunk = reader->readSome(kFileChunkBytes);
    if (chunk.empty()) return std::nullopt;
    return chunk;
  };
}

[[noreturn]] void throwBzip2(const std::string& path, const std::string& what, int code) {
  throw InternalError("bzip2 " + what + " failed for " + path + " (code " + std::to_string(code) + ")");
}

// The bzip2 compressor as a chunked stream over the chunks of `input`.
class Compressor {
 public:
  Compressor(ChunkSource input, std::string path) : input_(std::move(input)), path_(std::move(path)) {
    std::memset(&stream_, 0, sizeof stream_);
    const int rc = BZ2_bzCompressInit(&stream_, 9, 0, 0);
    if (rc != BZ_OK) throwBzip2(path_, "compression start", rc);
  }
  ~Compressor() { BZ2_bzCompressEnd(&stream_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  std::optional<std::string> next() {
    if (ended_) return std::nullopt;
    std::string out(kCompressedChunkBytes, '\0');
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<unsigned>(out.size());
    while (stream_.avail_out > 0 && !ended_) {
      if (stream_.avail_in == 0 && !input_done_) {
        std::optional<std::string> chunk = input_();
        if (chunk) {
          pending_ = std::move(*chunk);
          stream_.next_in = pending_.data();
          stream_.avail_in = static_cast<unsigned>(pending_.size());
        } else {
          input_done_ = true;
        }
      }
      const int rc = BZ2_bzCompress(&stream_, input_done_ ? BZ_FINISH : BZ_RUN);
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
        throwBzip2(path_, "compression", rc);
      }
    }
    // Shrinks by erase, not resize: g++ 12 warns (-Wrestrict, a false
    // positive) on the growing branch of resize, which never runs here.
    out.erase(out.size() - stream_.avail_out);
    if (out.empty()) return std::nullopt;
    return out;
  }

 private:
  ChunkSource input_;
  std::string path_;
  bz_stream stream_;
  std::string pending_;  // the input chunk the stream is reading
  bool input_done_ = false;
  bool ended_ = false;
};

class Decompressor {
 public:
  explicit Decompressor(std::string path) : path_(std::move(path)) {
    std::memset(&stream_, 0, sizeof stream_);
    const int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) throwBzip2(path_, "decompression start", rc);
  }
  ~Decompressor() { BZ2_bzDecompressEnd(&stream_); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // True when the compressed chunks decompress to exactly the bytes of
  // `original`, with nothing after the end of the stream. A damaged or cut
  // stream is raised.
  bool givesBack(const std::vector<std::string>& chunks, FileReader& original) {
    std::string out(64 * 1024, '\0');
    bool ended = false;
    for (const std::string& chunk : chunks) {
      if (ended) return false;  // bytes after the end of the stream
      stream_.next_in = const_cast<char*>(chunk.data());
      stream_.avail_in = static_cast<unsigned>(chunk.size());
      do {
        stream_.next_out = out.data();
        stream_.avail_out = static_cast<unsigned>(out.size());
        const int rc = BZ2_bzDecompress(&stream_);
        if (rc != BZ_OK && rc != BZ_STREAM_END) throwBzip2(path_, "decompression", rc);
        if (!original.nextBytesAre(out.data(), out.size() - stream_.avail_out)) return false;
        if (rc == BZ_STREAM_END) {
          ended = true;
          if (stream_.avail_in > 0) return false;
          break;
        }
      } while (stream_.avail_in > 0 || stream_.avail_out == 0);
    }
    if (!ended) throw InternalError("bzip2 stream of " + path_ + " ends early");
    return original.atEnd();
  }

 private:
  std::string path_;
  bz_stream stream_;
};

// Runs of this process take turns; see the header.
std::mutex& compressionTurn() {
  static std::mutex mutex;
  return mutex;
}

void compressOne(const std::string& log_path, const Pause& pause) {
  const std::string compressed_path = log_path + ".bz2";
  if (fileExists(compressed_path)) {
    printLine("Error: " + showText(compressed_path) + " already exists.");
    return;
  }
  // Partial files of a run that was killed are of no use to anyone.
  removeLeftoverPartials(compressed_path);
  const std::string snapshot_target = log_path + ".snapshot";
  removeLeftoverPartials(snapshot_target);
  printLine("compressing " + log_path);

  // A log in WAL mode may hold rows in its -wal that the file alone lacks,
  // and its copy would want a -wal of its own when opened. What is
  // compressed then is a standalone copy with every row; it is checked like
  // the log itself would be.
  std::optional<PendingFile> snapshot;
  std::string source = log_path;
  if (isWalDatabase(log_path)) {
    snapshot.emplace(snapshot_target, 0600);
    snapshot->finish();
    backupDatabase(log_path, snapshot->path());
    source = snapshot->path();
  }
  auto compressor = std::make_shared<Compressor>(fileChunks(source), log_path);
  const std::vector<std::string> chunks = pace_chunks([compressor] { return compressor->next(); }, pause);

  PendingFile file(compressed_path, 0600);
  for (const std::string& chunk : chunks) file.write(chunk);
  file.finish();
  printLine("compressed " + log_path);

  // What is checked is the file on disk that becomes the .bz2, not the bytes
  // in memory.
  const std::vector<std::string> written = pace_chunks(fileChunks(file.path()), pause);
  FileReader original(source);
  if (!Decompressor(file.path()).givesBack(written, original)) {
    printLine("Error: compressed file is different from the original.");
    return;  // the partial file goes; the log stays
  }
  file.commit(false);
  printLine("compression ok, removing file " + log_path);
  if (::unlink(log_path.c_str()) != 0) throwErrno(errno, log_path);
  // A -wal left beside no database could be taken for part of a later file
  // of the same name.
  for (const char* side : {"-wal", "-shm"}) {
    const std::string side_path = log_path + side;
    if (::unlink(side_path.c_str()) != 0 && errno != ENOENT) throwErrno(errno, side_path);
  }
  syncDirectoryOf(log_path);
}

}  // namespace

void pauseTenthOfSecond() { std::this_thread::sleep_for(std::chrono::microseconds(100000)); }

std::vector<std::string> pace_chunks(const ChunkSource& next, const Pause& pause) {
  std::vector<std::string> chunks;
  while (std::optional<std::string> chunk = next()) {
    chunks.push_back(std::move(*chunk));
    pause();
  }
  return chunks;
}

void compress_log_file(const std::string& log_path, const Pause& pause) {
  std::lock_guard<std::mutex> turn(compressionTurn());
  compressOne(log_path, pause);
}

void compress_finished_logs(const std::string& character_name, std::int64_t current_ascension) {
  compress_finished_logs(character_name, current_ascension, pauseTenthOfSecond);
}

void compress_finished_logs(const std::string& character_name, std::int64_t current_ascension, const Pause& pause) {
  if (current_ascension <= 1) return;
  std::lock_guard<std::mutex> turn(compressionTurn());
  for (std::int64_t n = 1; n < current_ascension; ++n) {
    const std::string log_path = filePathFor("sqlite3 log", logDbFileName(character_name, n));
    if (!fileExists(log_path)) continue;
    compressOne(log_path, pause);
  }
}

}  // namespace quorvel
