/*
 * Replaces files by filling a temporary one and renaming it onto the target. A factory opens the
 * temporary file, write() fills it, and either commit runs finish(), the rename and a sync of the
 * folder, in that order. A non-empty path_ means the object still has a temporary file to remove:
 * the destructor unlinks it, and a commit clears path_ once the rename has succeeded.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/system_error.h"

namespace quorvel {

namespace {

// Gives a folder that can be opened in each case: "a/b" yields "a", "/b" yields "/", and a bare
// "b" yields ".".
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string partialPrefix(const std::string& target) {
  // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
  // a chain of temporaries that starts with a literal.
  std::string prefix = ".";
  prefix += baseNameOf(target);
  prefix += ".partial-";
  return prefix;
}

// Renames without ever replacing `to`. Where the file system cannot do that
// in one step, a hard link (which fails on an existing name) stands in.
void renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throwErrno("rename " + from + " to " + to);
  // For a moment both names lead to the same file. Unlinking the old one second means the contents
  // have a name throughout.
  if (::link(from.c_str(), to.c_str()) != 0) throwErrno("link " + from + " to " + to);
  ::unlink(from.c_str());
}

}  // namespace

AtomicFile AtomicFile::numbered(std::string target, const std::string& temp_directory) {
  std::string prefix = temp_directory;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (long long n = ::getpid();; ++n) {
    std::string candidate = prefix + "temp-file" + std::to_string(n) + ".tmp";
    // O_EXCL makes the open fail on an existing name, so two writers that try the same N cannot
    // share one file.
    Fd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) return AtomicFile(std::move(target), std::move(candidate), std::move(fd));
    // Only a taken name moves on to the next N. Another error, such as a missing folder, would
    // recur for each N and keep the loop going.
    if (errno != EEXIST) throwErrno(candidate);
  }
}

AtomicFile AtomicFile::hiddenPartial(std::string target, mode_t mode) {
  const std::string pattern = directoryOf(target) + "/" + partialPrefix(target) + "XXXXXX";
  // mkostemp overwrites the six X characters in place, so it needs a writable, NUL-terminated copy
  // of the pattern.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) throwErrno(pattern);
  // The object takes over the file before fchmod runs, so that a failure there still removes it
  // through the destructor.
  AtomicFile file(std::move(target), name.data(), std::move(fd));
  if (::fchmod(file.fd_.get(), mode) != 0) throwErrno(file.path_);
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
  // A moved-from string may still hold text; without the clear, the source's destructor could
  // unlink the file that now belongs to this object.
  other.path_.clear();
}

AtomicFile::~AtomicFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void AtomicFile::write(std::string_view bytes) { writeAll(fd_, bytes.data(), bytes.size(), path_); }

void AtomicFile::finish() {
  if (!fd_.valid()) return;
  // The contents must reach the disk before the rename does, or a crash could leave the target's
  // name on incomplete data.
  if (::fsync(fd_.get()) != 0) throwErrno(path_);
  fd_.close(path_);
}

void AtomicFile::commit() {
  finish();
  if (::rename(path_.c_str(), target_.c_str()) != 0) throwErrno("rename " + path_ + " to " + target_);
  // Cleared before the folder is synced: if that sync throws, the target has already been replaced
  // and nothing is left to unlink.
  path_.clear();
  syncDirectoryOf(target_);
}

void AtomicFile::commitWithoutReplacing() {
  finish();
  renameNoReplace(path_, target_);
  path_.clear();
  syncDirectoryOf(target_);
}

void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text) {
  AtomicFile file = AtomicFile::numbered(target, directory);
  file.write(text);
  file.write("\n");
  file.commit();
}

void writeFileWhole(const std::string& target, std::string_view bytes, mode_t mode) {
  AtomicFile file = AtomicFile::hiddenPartial(target, mode);
  file.write(bytes);
  file.commit();
}

void removeLeftoverPartials(const std::string& target) {
  const std::string directory = directoryOf(target);
  const std::string prefix = partialPrefix(target);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
  if (!dir) throwErrno(directory);
  // Names are gathered first and removed afterwards, so the folder does not change while readdir
  // walks it.
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    // The 6 is the length of mkostemp's random ending. For target "a/log" the prefix
    // ".log.partial-" has 13 characters, so only names of 19 match.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) leftovers.push_back(name);
  }
  for (const std::string& name : leftovers) ::unlink((directory + "/" + name).c_str());
}

void syncDirectoryOf(const std::string& path) {
  const std::string directory = directoryOf(path);
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throwErrno(directory);
  if (::fsync(fd.get()) != 0) throwErrno(directory);
}

}  // namespace quorvel
