/*
 * Wraps the Linux calls for signals, starting the browser and looking at files, and raises their
 * failures except where a missing file is an ordinary answer. ignoreBrokenPipe changes the whole
 * process, and launch_browser undoes that change for its child.
 */
#include "base/os_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/system_error.h"

extern char** environ;

namespace quorvel {

void ignoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) throwErrno("sigaction SIGPIPE");
}

void launch_browser(int port) {
  std::string program = "xdg-open";
  std::string url = "http://localhost:" + std::to_string(port) + "/";
  char* argv[] = {program.data(), url.data(), nullptr};

  // The browser gets the default broken-pipe behaviour back, which we ignore.
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) throwSystemError(rc, "posix_spawnattr_init");
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An ignored signal stays ignored across exec; without this flag the set above would have no
  // effect and the child would inherit it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawnp returns its error code instead of setting errno, so rc is kept while the
  // attributes are destroyed and raised afterwards.
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throwSystemError(rc, "launch " + program);

  // Nobody waits for the browser; this thread only keeps it from staying a zombie.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool pathExists(const std::string& path) {
  struct stat st;
  // Follows symbolic links, and any failure of stat counts as absent, so a dangling link gives
  // false.
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> readFileIfPresent(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // errno still belongs to open here; a refused permission, for example, raises below.
    if (errno == ENOENT) return std::nullopt;
    throwErrno(path + ": openFile");
  }
  std::string text;
  char buffer[65536];
  while (const std::size_t got = readSome(fd, buffer, sizeof buffer, path + ": read")) text.append(buffer, got);
  return text;
}

}  // namespace quorvel
