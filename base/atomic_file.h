// Files that readers must never see half-written: the bytes go to a new
// temporary file, are flushed to disk and renamed over the target.
// One thread uses a TempFile; failures raise std::system_error naming the path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace quorvel {

// A new file "temp-file<N>.tmp" in a directory, N counting up from the process
// id past names already taken. It is removed on destruction unless it has been
// renamed into place by commit().
class TempFile {
 public:
  explicit TempFile(const std::string& directory) : fd_(create(directory, path_)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const Fd& fd() const { return fd_; }
  const std::string& path() const { return path_; }

  void write(const char* data, std::size_t size) { writeAll(fd_, data, size, path_); }

  // Flushes the contents to disk, closes the file and renames it over target.
  void commit(const std::string& target);

 private:
  static int create(const std::string& directory, std::string& path);

  std::string path_;  // set by create(), so declared before fd_
  Fd fd_;
  bool committed_ = false;
};

// Replaces `target` with `text` followed by one newline. The bytes go to a new
// temporary file "temp-file<N>.tmp" (mode 0600) in `directory`, are flushed to
// disk and renamed over the target, so readers see the old or the complete new
// contents. On failure the temporary file is removed and the target is left as
// it was. Several threads may write the same target at once; the last rename
// wins.
void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text);

}  // namespace quorvel
