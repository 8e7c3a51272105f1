// Files of the ascension-log tools that must never be seen half-written: the
// parse results and the compressed logs.
//
// A PendingFile is a new file next to its target, named
// ".<target name>.partial-XXXXXX" (hidden, and never of the form of a log
// name). It is written, flushed to disk and closed, may be read back, and is
// then renamed onto its target; until then the target is untouched, and a
// file that is never committed is removed by the destructor. A process killed
// on the way leaves at most the partial file behind.
//
// One thread uses a PendingFile. Failures of the file system are raised as
// std::system_error naming the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quorvel {

// Owns one partial file until it is committed onto its target (see above).
class PendingFile {
 public:
  PendingFile(std::string target, mode_t mode);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void write(std::string_view bytes);
  // Flushes the contents to disk and closes the file; nothing can be written
  // after it.
  void finish();
  // The partial file, for reading it back after finish().
  const std::string& path() const { return path_; }

  // Renames the finished file onto the target and makes the rename durable.
  // With `replace` false an existing target is never replaced: the commit
  // fails with EEXIST instead and the partial file is removed.
  void commit(bool replace);

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Replaces `target` with exactly `bytes` through a PendingFile.
void writeFileWhole(const std::string& target, std::string_view bytes, mode_t mode = 0644);

// Removes the partial files that earlier writers of `target` left behind
// (a process killed while writing). Only for targets that one writer at a
// time produces.
void removeLeftoverPartials(const std::string& target);

// Makes earlier renames and removals in the directory of `path` durable.
void syncDirectoryOf(const std::string& path);

}  // namespace quorvel
