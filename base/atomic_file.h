// Files that readers must never see half-written. The bytes go to a new
// temporary file, are flushed to disk and closed, the file is renamed onto its
// target, and the target's folder is flushed so that the rename survives a
// crash. Until the rename the target is untouched; a process killed on the way
// leaves at most the temporary file behind.
//
// One thread uses an AtomicFile. Failures raise std::system_error naming the
// path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/fd.h"

namespace quorvel {

// A temporary file for one target, removed on destruction unless committed.
class AtomicFile {
 public:
  // The temporary file is "temp-file<N>.tmp" (mode 0600) in `temp_directory`,
  // N counting up from the process id past names already taken. Several
  // writers may write the same target at once; the last rename wins.
  static AtomicFile numbered(std::string target, const std::string& temp_directory);
  // The temporary file is ".<target name>.partial-XXXXXX" (hidden, with
  // `mode`) beside the target, so removeLeftoverPartials() finds it.
  static AtomicFile hiddenPartial(std::string target, mode_t mode);

  ~AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // The temporary file, for reading it back or handing it to another writer.
  const std::string& path() const { return path_; }
  // Open until finish(); invalid afterwards.
  const Fd& fd() const { return fd_; }

  void write(std::string_view bytes);
  // Flushes the contents to disk and closes the file; nothing can be written
  // after it. Done by the commits when not done yet.
  void finish();
  // Renames the file onto the target, replacing it, and flushes the folder.
  void commit();
  // The same, but an existing target is never replaced: the commit fails
  // with EEXIST instead and the temporary file is removed on destruction.
  void commitWithoutReplacing();

 private:
  AtomicFile(std::string target, std::string path, Fd fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)) {}

  std::string target_;
  std::string path_;  // empty once committed or moved from
  Fd fd_;
};

// Replaces `target` with `text` followed by one newline, through a numbered
// temporary file in `directory`; on failure the target is left as it was.
void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text);

// Replaces `target` with exactly `bytes` through a hidden partial file.
void writeFileWhole(const std::string& target, std::string_view bytes, mode_t mode = 0644);

// Removes the hidden partial files that earlier writers of `target` left
// behind (a process killed while writing). Only for targets that one writer at
// a time produces.
void removeLeftoverPartials(const std::string& target);

// Makes earlier renames and removals in the folder of `path` durable.
void syncDirectoryOf(const std::string& path);

}  // namespace quorvel
