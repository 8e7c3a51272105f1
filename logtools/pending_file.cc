/*
 * Writes a file under a temporary name beside its target and moves it into place in one step. The
 * constructor creates the temporary file, write() fills it, and commit() runs finish() first, then
 * renames and syncs the directory. The descriptor and the committed flag tell the destructor what
 * is left to close or remove.
 */
#include "logtools/pending_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace quorvel {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// "logs/a.txt" gives "logs", "/a.txt" gives "/" and a bare "a.txt" gives ".".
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

// Shared by the constructor and removeLeftoverPartials, which must agree on it: "logs/a.txt" gives
// ".a.txt.partial-".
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
  // Only these two errors lead to the link below; an existing target (EEXIST) is raised here.
  if (errno != EINVAL && errno != ENOSYS) throwErrno(errno, "rename " + from + " to " + to);
  if (::link(from.c_str(), to.c_str()) != 0) throwErrno(errno, "link " + from + " to " + to);
  ::unlink(from.c_str());
}

}  // namespace

PendingFile::PendingFile(std::string target, mode_t mode) : target_(std::move(target)) {
  std::string pattern = directoryOf(target_) + "/" + partialPrefix(target_) + "XXXXXX";
  // mkostemp writes the chosen name over the six X's, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throwErrno(errno, pattern);
  path_ = name.data();
  // mkostemp creates the file with mode 0600; fchmod sets the requested mode unaffected by the
  // umask.
  if (::fchmod(fd_, mode) != 0) {
    // The destructor does not run when a constructor throws, so the cleanup happens here, with
    // errno saved before it can change.
    const int error = errno;
    ::close(fd_);
    ::unlink(path_.c_str());
    throwErrno(error, path_);
  }
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
}

void PendingFile::write(std::string_view bytes) {
  if (fd_ < 0) throwErrno(EBADF, path_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, path_);
    }
    // A write may be short: if 4 of 10 bytes are taken, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PendingFile::finish() {
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0) throwErrno(errno, path_);
  const int fd = fd_;
  // Cleared before the close, so that the destructor cannot close the same descriptor again if
  // close fails.
  fd_ = -1;
  if (::close(fd) != 0) throwErrno(errno, path_);
}

void PendingFile::commit(bool replace) {
  finish();
  if (replace) {
    if (::rename(path_.c_str(), target_.c_str()) != 0) throwErrno(errno, "rename " + path_ + " to " + target_);
  } else {
    renameNoReplace(path_, target_);
  }
  // Set before the directory sync: if that throws, the target is already in place.
  committed_ = true;
  syncDirectoryOf(target_);
}

void writeFileWhole(const std::string& target, std::string_view bytes, mode_t mode) {
  PendingFile file(target, mode);
  file.write(bytes);
  file.commit(true);
}

void removeLeftoverPartials(const std::string& target) {
  const std::string directory = directoryOf(target);
  const std::string prefix = partialPrefix(target);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
  if (!dir) throwErrno(errno, directory);
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    // The 6 stands for the characters that replaced the X's.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) leftovers.push_back(name);
  }
  for (const std::string& name : leftovers) ::unlink((directory + "/" + name).c_str());
}

void syncDirectoryOf(const std::string& path) {
  const std::string directory = directoryOf(path);
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno(errno, directory);
  const int rc = ::fsync(fd);
  // Saved because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0) throwErrno(error, directory);
}

}  // namespace quorvel
