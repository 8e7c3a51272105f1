/*
 * Runs the program's binary in a temporary directory and talks HTTP to it over loopback sockets. A
 * WorkDir holds the input files and receives what the process writes; ProxyProcess starts the
 * binary there and sends its standard output and error to files, so the directory must last as
 * long as the process is in use. After construction a test calls waitUntilServing() before its
 * first request. httpGet() and httpPost() only compose text for rawExchange(), which opens a new
 * connection per call. The flag exited_ records that the child has been reaped, after which its
 * process id must not be used again.
 */
#include "tests/support/proxy_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {
namespace fs = std::filesystem;

WorkDir::WorkDir() {
  // An array rather than a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/quorvel-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  for (const char* sub : {"scripts", "cache/data", "cache/files", "logs/info", "data"})
    fs::create_directories(path_ + "/" + sub);
}

WorkDir::~WorkDir() {
  // Set to read a run's logs afterwards (a benchmark's timing log, say).
  if (std::getenv("QUORVEL_KEEP_WORKDIR")) return;
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WorkDir::write(const std::string& relative, const std::string& text) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that does not exist reads as the empty string, so callers can poll for one that is yet to
// be written.
std::string WorkDir::read(const std::string& relative) const {
  std::ifstream in(fs::path(path_) / relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// On time-out gives what was read last, so that a failing test can show it. The file is read at
// least once, even with a limit of zero.
std::string WorkDir::readOnceItHolds(const std::string& relative, const std::string& text,
                                     std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string bytes = read(relative);
  while (bytes.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bytes = read(relative);
  }
  return bytes;
}

bool WorkDir::exists(const std::string& relative) const { return fs::exists(fs::path(path_) / relative); }

// The environment variable takes precedence over the path compiled in.
std::string sourceFile(const std::string& relative) {
  const char* source = std::getenv("QUORVEL_SOURCE_DIR");
  if (!source) source = QUORVEL_SOURCE_PATH;
  return (fs::path(source) / relative).string();
}

// Copies the directory's direct entries without descending, over files of the same name. The
// target directory was made by the constructor.
void WorkDir::copyShippedScripts() const {
  for (const auto& entry : fs::directory_iterator(fs::path(sourceFile("scripts"))))
    fs::copy_file(entry.path(), fs::path(path_) / "scripts" / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
}

void WorkDir::markDataFilesFresh() const {
  std::time_t t = std::time(nullptr);
  // Broken down as UTC, since the text written names that zone; local time would shift the stamp
  // by the zone's offset.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  write("cache/data/last_update", std::string("(\"quorvel/3.0-rc6-beta\",") + buf + ")");
}

// Both data addresses point to port 1 on loopback, where normally nothing listens, so downloads
// are refused quickly and need no network. Entries of `extra` are applied last and win over these
// three.
std::map<std::string, std::string> offlineEnv(const std::string& game_url,
                                              const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = {{"QUORVEL_SERVER", game_url},
                                            {"QUORVEL_DATA_SOURCE_URL", "http://127.0.0.1:1/"},
                                            {"QUORVEL_DATA_MIRROR_URL", "http://127.0.0.1:1/"}};
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then tells. The socket is closed
  // before returning so that the program under test can bind that port.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

ProxyProcess::ProxyProcess(const WorkDir& dir, std::map<std::string, std::string> env,
                           std::vector<std::string> launcher)
    : dir_(dir) {
  const char* binary = std::getenv("QUORVEL_BINARY");
  if (!binary) binary = QUORVEL_BINARY_PATH;
  if (!env.count("QUORVEL_PORT")) env["QUORVEL_PORT"] = std::to_string(freePort());
  // Read back from the environment entry, so the requests go to the port the child is told,
  // whether the caller or freePort() chose it.
  port_ = std::atoi(env["QUORVEL_PORT"].c_str());
  if (!env.count("QUORVEL_DIRECTORY")) env["QUORVEL_DIRECTORY"] = dir.path() + "/data";
  if (!env.count("QUORVEL_LAUNCH_BROWSER")) env["QUORVEL_LAUNCH_BROWSER"] = "0";

  // The child inherits this process's environment with `env` laid over it; the map keeps one entry
  // per name. Splitting at the first '=' preserves later ones: "A=b=c" is the name A with the
  // value "b=c".
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> strings;
  for (auto& [k, v] : all) strings.push_back(k + "=" + v);
  // These pointers reach into `strings`, so that vector must be complete first and must outlive
  // the spawn call.
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = dir.path() + "/stdout.txt", err = dir.path() + "/stderr.txt";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncated at every start, so a second process in the same directory does not show the output
  // of the first.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  // The binary becomes the last word: a launcher of {"nice", "-n", "5"} runs nice with the binary
  // as its argument. With no launcher the binary is argv[0] and is started directly.
  launcher.push_back(binary);
  std::vector<char*> argv;
  for (auto& word : launcher) argv.push_back(word.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

// The wait after the kill reaps the child, so no zombie remains. A child already reaped is
// skipped, as the system may have given its id to another process.
ProxyProcess::~ProxyProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Polls every 50 ms until the test page answers 200. A refused connection throws in httpGet() and
// counts as not ready yet.
bool ProxyProcess::waitUntilServing(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      HttpAnswer a = httpGet(port_, "/quorvel-test");
      if (a.code == 200) return true;
    } catch (...) {
    }
    int status = 0;
    // A child that died during start-up ends the wait at once instead of using up the limit.
    if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives the exit code, or 128 plus the signal number as shells do: a child ended by SIGKILL (9)
// gives 137. A child still running at the limit gives -1 and is left running.
int ProxyProcess::waitForExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string ProxyProcess::output() const { return dir_.read("stdout.txt"); }
std::string ProxyProcess::errors() const { return dir_.read("stderr.txt"); }

// Searches the whole file each time, so a text that arrives in two writes is still found. A limit
// of zero returns false without looking.
bool ProxyProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The caller owns the descriptor and must close it; -1 means that no connection was made.
int connectLoopback(int port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Throws only when it cannot connect; on time-out or a broken connection it returns whatever has
// arrived. The limit covers the whole reply, not each read, and starts after sending.
HttpAnswer rawExchange(int port, const std::string& raw_request, std::chrono::milliseconds limit) {
  const int fd = connectLoopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  std::size_t sent = 0;
  while (sent < raw_request.size()) {
    // With MSG_NOSIGNAL a closed peer gives an error instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd, raw_request.data() + sent, raw_request.size() - sent, MSG_NOSIGNAL);
    // Goes on to read, since a server may answer and close before it has taken the whole request.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  HttpAnswer answer;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.raw.append(buf, static_cast<std::size_t>(n));
    // A server that keeps the connection (the fake game server) is done
    // once its announced length is in.
    auto head_end = answer.raw.find("\r\n\r\n");
    auto length_at = answer.raw.find("\r\nContent-Length: ");
    // The header must stand before the empty line, so the same words in a body are not taken for
    // it. Without it, reading goes on until the peer closes or time runs out.
    if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
      // The 18 skips the line break and "Content-Length: ". With the head's end found at 40 and a
      // length of 5, the reply is complete at 49 bytes.
      std::size_t length = std::strtoul(answer.raw.c_str() + length_at + 18, nullptr, 10);
      if (answer.raw.size() >= head_end + 4 + length) break;
    }
  }
  ::close(fd);
  auto split = answer.raw.find("\r\n\r\n");
  // Without an empty line everything received counts as head and the body stays empty.
  answer.head = answer.raw.substr(0, split == std::string::npos ? answer.raw.size() : split + 4);
  if (split != std::string::npos) answer.body = answer.raw.substr(split + 4);
  // "HTTP/1.1 " takes 9 characters, so the three digits of the code start at index 9. A shorter
  // reply leaves the code at its initial value.
  if (answer.raw.size() > 12) answer.code = std::atoi(answer.raw.substr(9, 3).c_str());
  return answer;
}

// Each line in `extra_headers` must bring its own line end, because the one added after them is
// the empty line that closes the head.
HttpAnswer httpGet(int port, const std::string& target, const std::string& extra_headers) {
  return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n");
}

HttpAnswer httpPost(int port, const std::string& target, const std::string& body, const std::string& extra_headers) {
  return rawExchange(port, "POST " + target +
                               " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body);
}

}  // namespace quorvel::testing
