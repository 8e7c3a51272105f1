#include "logtools/finished_logs.h"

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

#include "base/atomic_file.h"
#include "base/bzip2.h"
#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/fd.h"
#include "base/printed_value.h"
#include "base/settings.h"
#include "base/system_error.h"
#include "persistence/character_db.h"
#include "persistence/db_copy.h"

namespace quorvel {

namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throwErrno(path);
}

// A file read front to back; one thread.
class FileReader {
 public:
  explicit FileReader(std::string path) : path_(std::move(path)), fd_(openForReading(path_)) {}

  // At most `max` bytes; empty only at the end of the file.
  std::string readSome(std::size_t max) {
    std::string buffer(max, '\0');
    buffer.resize(quorvel::readSome(fd_, buffer.data(), max, path_));
    return buffer;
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
  Fd fd_;
};

ChunkSource fileChunks(const std::string& path) {
  auto reader = std::make_shared<FileReader>(path);
  return [reader]() -> std::optional<std::string> {
    std::string chunk = reader->readSome(kFileChunkBytes);
    if (chunk.empty()) return std::nullopt;
    return chunk;
  };
}

// A libbzip2 failure as this tool reports it, naming the file.
template <typename Work>
auto namingFile(const std::string& path, Work&& work) {
  try {
    return work();
  } catch (const Bzip2Error& e) {
    throw InternalError("bzip2 " + e.step() + " failed for " + path + " (code " + std::to_string(e.code()) + ")");
  }
}

// The bzip2 compressor as a chunked stream over the chunks of `input`.
class Compressor {
 public:
  Compressor(ChunkSource input, std::string path) : input_(std::move(input)), path_(std::move(path)) {}

  std::optional<std::string> next() {
    if (ended_) return std::nullopt;
    std::string out(kCompressedChunkBytes, '\0');
    Bzip2Buffers io{unread_, out.data(), out.size()};
    while (io.out_size > 0 && !ended_) {
      if (io.in.empty() && !input_done_) {
        std::optional<std::string> chunk = input_();
        if (chunk) {
          pending_ = std::move(*chunk);
          io.in = pending_;
        } else {
          input_done_ = true;
        }
      }
      ended_ = namingFile(path_, [&] { return stream_.compress(io, input_done_); });
    }
    unread_ = io.in;
    out.resize(out.size() - io.out_size);
    if (out.empty()) return std::nullopt;
    return out;
  }

 private:
  ChunkSource input_;
  std::string path_;
  Bzip2Compressor stream_{namingFile(path_, [] { return Bzip2Compressor(9); })};
  std::string pending_;      // the input chunk the stream is reading
  std::string_view unread_;  // the part of it not yet taken
  bool input_done_ = false;
  bool ended_ = false;
};

// True when the compressed chunks decompress to exactly the bytes of
// `original`, with nothing after the end of the stream. A damaged or cut
// stream is raised.
bool givesBack(const std::vector<std::string>& chunks, FileReader& original, const std::string& path) {
  return namingFile(path, [&] {
    Bzip2Decompressor stream;
    std::string out(64 * 1024, '\0');
    bool ended = false;
    for (const std::string& chunk : chunks) {
      if (ended) return false;  // bytes after the end of the stream
      Bzip2Buffers io{chunk, nullptr, 0};
      do {
        io.out = out.data();
        io.out_size = out.size();
        ended = stream.decompress(io);
        if (!original.nextBytesAre(out.data(), out.size() - io.out_size)) return false;
        if (ended) {
          if (!io.in.empty()) return false;
          break;
        }
      } while (!io.in.empty() || io.out_size == 0);
    }
    if (!ended) throw InternalError("bzip2 stream of " + path + " ends early");
    return original.atEnd();
  });
}

// Runs of this process take turns; see the header.
std::mutex& compressionTurn() {
  static std::mutex mutex;
  return mutex;
}

void compressHeldLog(const std::string& log_path, const Pause& pause) {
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
  // the log itself would be. Any other file is read as it is: no connection
  // of the process holds it now.
  std::optional<AtomicFile> snapshot;
  std::string source = log_path;
  if (databaseFileMode(log_path) == DbFileMode::Wal) {
    snapshot.emplace(AtomicFile::hiddenPartial(snapshot_target, 0600));
    snapshot->finish();
    backupDatabase(log_path, snapshot->path());
    source = snapshot->path();
  }
  auto compressor = std::make_shared<Compressor>(fileChunks(source), log_path);
  const std::vector<std::string> chunks = pace_chunks([compressor] { return compressor->next(); }, pause);

  AtomicFile file = AtomicFile::hiddenPartial(compressed_path, 0600);
  for (const std::string& chunk : chunks) file.write(chunk);
  file.finish();
  printLine("compressed " + log_path);

  // What is checked is the file on disk that becomes the .bz2, not the bytes
  // in memory.
  const std::vector<std::string> written = pace_chunks(fileChunks(file.path()), pause);
  FileReader original(source);
  if (!givesBack(written, original, file.path())) {
    printLine("Error: compressed file is different from the original.");
    return;  // the partial file goes; the log stays
  }
  file.commitWithoutReplacing();
  printLine("compression ok, removing file " + log_path);
  if (::unlink(log_path.c_str()) != 0) throwErrno(log_path);
  // A -wal left beside no database could be taken for part of a later file
  // of the same name.
  for (const char* side : {"-wal", "-shm"}) {
    const std::string side_path = log_path + side;
    if (::unlink(side_path.c_str()) != 0 && errno != ENOENT) throwErrno(side_path);
  }
  syncDirectoryOf(log_path);
}

// The log's worker and checkpoint thread are drained and closed first, and
// rows for it wait meanwhile: the process holds no connection to a file that
// is read here by other means and then removed.
void compressOne(const std::string& log_path, const Pause& pause) {
  const std::size_t slash = log_path.rfind('/');
  const std::string file_name = slash == std::string::npos ? log_path : log_path.substr(slash + 1);
  withDatabaseClosed(DbKind::PageLoadLog, file_name, [&] { compressHeldLog(log_path, pause); });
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
