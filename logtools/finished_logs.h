// Compression of finished ascension logs.
//
// Page loads always go to the log of the current ascension, so the logs of
// earlier ascensions no longer change. After a login they are compressed
// with bzip2 (block size 9), and an uncompressed log is removed only once its
// compressed copy has been written to a partial file, flushed to disk, read
// back and found to give exactly the bytes of the log, and renamed into place
// as "<log>.bz2". A run that fails or is killed on the way leaves the log as
// it was and no ".bz2" file under the final name.
//
// The work is paced: a pause (0.1 s) after every compressed chunk produced or
// read back, so that a run in the background never hogs the machine.
//
// Safe for concurrent use: runs of this process (a second login while the
// first run is at work) take turns, one whole run at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// Called after each chunk; the default sleeps 100 000 microseconds.
using Pause = std::function<void()>;
void pauseTenthOfSecond();

// A chunked byte stream: each call produces the next chunk; absent at the end.
using ChunkSource = std::function<std::optional<std::string>()>;

inline constexpr std::size_t kCompressedChunkBytes = 16376;
inline constexpr std::size_t kFileChunkBytes = 32760;

// Takes every chunk of `next` in order, pausing after each one; an empty
// stream returns at once without a pause.
std::vector<std::string> pace_chunks(const ChunkSource& next, const Pause& pause = pauseTenthOfSecond);

// Compresses one log (steps and lines as described above). A leftover
// "<log>.bz2" is reported and both files are left alone; a compressed copy
// that does not give the log back is reported and discarded. Read, write and
// decompression failures are raised; the log stays then.
void compress_log_file(const std::string& log_path, const Pause& pause = pauseTenthOfSecond);

// Compresses the logs of ascensions 1 .. current_ascension - 1 of the
// character that exist in the "sqlite3 log" directory, in ascending order.
// The first failure ends the run and is raised.
void compress_finished_logs(const std::string& character_name, std::int64_t current_ascension);
void compress_finished_logs(const std::string& character_name, std::int64_t current_ascension, const Pause& pause);

}  // namespace quorvel
