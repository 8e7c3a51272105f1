// Runs the real quorvel binary for end-to-end tests, in a temporary working
// directory of its own, and talks to it as a browser would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testing {

// A temporary directory with scripts/, cache/data, cache/files and
// logs/info, removed on destruction.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }
  void write(const std::string& relative, const std::string& text) const;
  std::string read(const std::string& relative) const;
  // The file once it holds `text` (the log thread writes lines some time
  // after the page that made them), or as it stands when `limit` runs out.
  std::string readOnceItHolds(const std::string& relative, const std::string& text,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool exists(const std::string& relative) const;
  // The shipped pass-through scripts, copied into scripts/.
  void copyShippedScripts() const;
  // A success marker of now, so the data-file update returns at once and
  // needs no network.
  void markDataFilesFresh() const;

 private:
  std::string path_;
};

// The settings of a quorvel against the game at `game_url` that never reaches
// a data source (both point at a closed port), with `extra` over them.
std::map<std::string, std::string> offlineEnv(const std::string& game_url,
                                              const std::map<std::string, std::string>& extra = {});

// One running quorvel process. Its standard output and error go to files in
// the work directory.
class ProxyProcess {
 public:
  // `env` adds to (and overrides) the test's own environment; QUORVEL_PORT
  // is picked free unless given. `launcher` is a command put in front of the
  // binary (for example prlimit with its options and "--").
  ProxyProcess(const WorkDir& dir, std::map<std::string, std::string> env, std::vector<std::string> launcher = {});
  ~ProxyProcess();  // kills the process if it still runs
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Waits until the server answers /quorvel-test with 200 (false on time-out).
  bool waitUntilServing(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or -1 on time-out.
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything printed on standard output so far.
  std::string output() const;
  std::string errors() const;
  // Waits until standard output contains `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  const WorkDir& dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool exited_ = false;
};

struct HttpAnswer {
  int code = 0;
  std::string head;  // status line and headers, as received
  std::string body;
  std::string raw;
};

// A blocking TCP connection to 127.0.0.1:port (close-on-exec), or -1.
// `receive_buffer`, when not 0, is set before connecting (a small window
// makes a server's answer stall).
int connectLoopback(int port, int receive_buffer = 0);
// Sends `raw_request` to 127.0.0.1:port and reads until the server closes.
HttpAnswer rawExchange(int port, const std::string& raw_request,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
// A GET (or, with a body, a form POST) with the given extra header lines.
HttpAnswer httpGet(int port, const std::string& target, const std::string& extra_headers = "");
HttpAnswer httpPost(int port, const std::string& target, const std::string& body,
                    const std::string& extra_headers = "");

// A file of the source tree (QUORVEL_SOURCE_DIR, else the configured one).
std::string sourceFile(const std::string& relative);

// A free TCP port on 127.0.0.1 (bound and released).
int freePort();

}  // namespace quorvel::testing
