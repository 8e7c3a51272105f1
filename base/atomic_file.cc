#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace quorvel {

TempFile::~TempFile() {
  if (!committed_) ::unlink(path_.c_str());
}

void TempFile::commit(const std::string& target) {
  if (::fsync(fd_.get()) != 0) throwErrno(path_);
  fd_.close(path_);
  if (::rename(path_.c_str(), target.c_str()) != 0) throwErrno("rename " + path_ + " to " + target);
  committed_ = true;
}

int TempFile::create(const std::string& directory, std::string& path) {
    std::string prefix = directory;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    for (long long n = ::getpid();; ++n) {
      std::string candidate = prefix + "temp-file" + std::to_string(n) + ".tmp";
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        path = std::move(candidate);
        return fd;
      }
      if (errno != EEXIST) throwErrno(candidate);
    }
  }

void write_file_via_temp(const std::string& target, const std::string& directory, std::string_view text) {
  TempFile temp(directory);
  temp.write(text.data(), text.size());
  temp.write("\n", 1);
  temp.commit(target);
}

}  // namespace quorvel
