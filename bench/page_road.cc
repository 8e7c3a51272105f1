// Cost of the page road, measured side by side with a direct fetch in one run
// (machines are noisy: read the ratios, not the absolute times).
//
// It measures what a browser sees: every request opens a new connection, and
// the game is a static web server of this program (canned replies, written
// in one call, nothing recorded), so that the direct fetch costs what a
// plain server costs and the ratio is not flattered by a slow fake server.
// The status API answers, so the state is readable and every shipped script
// runs. Two rows per size: "marker" (the shipped scripts plus a page script
// that appends a marker; the goals hold for it) and "pass" (the shipped
// scripts only). Printed figures:
//   - added latency (through quorvel minus direct) at 5 KB, 50 KB, 500 KB and
//     2 MB: median, and the ratio added median / direct median; at 50 KB also
//     added p99 / direct p99;
//   - CPU time per page over all of quorvel's threads (50 KB pages);
//   - 16 concurrent clients through one session: pages per second and p99;
//   - resident memory after 1,000 pages and its growth up to 10,000 pages.
// With `--baseline <quorvel binary>` (for example one built by
// bench/build_baseline.sh from an earlier commit) the CPU, concurrency and
// memory figures are measured for that binary too, in the same run.
//
// Usage: page_road [--baseline PATH] [--quick] [--memory | --latency]
// (--memory prints only the resident-memory figures, --latency only the
// latency rows; QUORVEL_KEEP_WORKDIR=1 keeps each quorvel's directory, logs
// included.)
// Build it in a plain Release build (no sanitizer) for meaningful figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proxy_process.h"

using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kCookie = "Cookie: PHPSESSID=abc123\r\n";
const std::string kMarker = "<!-- marked -->";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User plus system CPU seconds of every thread of `pid` so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
}

std::string page(std::size_t kb) {
  std::string body = "<html><body>";
  while (body.size() < kb * 1024) body += "<p>Some text of the game, repeated to fill the page.</p>\n";
  return body + "</body></html>";
}

std::string pagePath(std::size_t kb) { return "/page" + std::to_string(kb) + ".php"; }

// A static web server on 127.0.0.1: one thread per connection, keep-alive,
// each reply built once and written in one call. It serves the pages, the
// status API and a small page for anything else.
class StaticSite {
 public:
  StaticSite() {
    add("/api.php",
        "{\"status\":{\"name\":\"Tester\",\"turnsplayed\":100,\"ascensions\":4,\"daysthisrun\":2,"
        "\"pwd\":\"0123456789abcdef0123456789abcdef\"},\"inventory\":{\"1\":2}}",
        "application/json");
    for (std::size_t kb : {5, 50, 500, 2048}) add(pagePath(kb), page(kb), "text/html; charset=UTF-8");
    other_ = reply("<html><body>other</body></html>", "text/html; charset=UTF-8");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 512) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("static site");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  static std::string reply(const std::string& body, const std::string& type) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  void add(const std::string& path, const std::string& body, const std::string& type) {
    replies_[path] = reply(body, type);
  }
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }
  // Requests without bodies only (the page road's GETs and the status API).
  void serve(int fd) {
    std::string in;
    char buf[16384];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t start = in.find(' ') + 1;
      // Quorvel writes absolute-form targets.
      if (in.compare(start, 7, "http://") == 0) start = in.find('/', start + 7);
      const std::size_t stop = in.find_first_of(" ?", start);
      auto it = replies_.find(in.substr(start, stop - start));
      const std::string& out = it == replies_.end() ? other_ : it->second;
      in.erase(0, end + 4);
      std::size_t sent = 0;
      while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  std::map<std::string, std::string> replies_;  // written before the threads start
  std::string other_;
  int listener_ = -1;
  int port_ = 0;
};

// One quorvel process against the static site; `marker` adds the page script
// that appends kMarker.
struct Road {
  StaticSite& site;
  bool marker;
  WorkDir dir;
  std::unique_ptr<ProxyProcess> proxy;

  Road(StaticSite& s, const std::string& binary, bool with_marker) : site(s), marker(with_marker) {
    dir.copyShippedScripts();
    if (marker) {
      dir.write("scripts/process-page.lua", "return function(input) return input.text .. '" + kMarker + "' end\n");
    }
    dir.markDataFilesFresh();
    setenv("QUORVEL_BINARY", binary.c_str(), 1);
    proxy = std::make_unique<ProxyProcess>(dir, std::map<std::string, std::string>{{"QUORVEL_SERVER", site.baseUrl()}});
    if (!proxy->waitUntilServing()) {
      std::fprintf(stderr, "%s did not start\n", binary.c_str());
      std::exit(1);
    }
  }

  bool fetchThrough(std::size_t kb) {
    HttpAnswer a = httpGet(proxy->port(), pagePath(kb), kCookie);
    return a.code == 200 && a.body.size() > kb * 1024 && (!marker || a.body.find(kMarker) != std::string::npos);
  }
  void fetchDirect(std::size_t kb) { httpGet(site.port(), pagePath(kb), kCookie); }
};

struct Latency {
  double direct_median, direct_p99, added_median, added_p99;
  int failures;
};

Latency sideBySide(Road& road, std::size_t kb, int pages) {
  std::vector<double> direct, added;
  int failures = 0;
  for (int i = 0; i < pages; ++i) {
    auto t0 = Clock::now();
    road.fetchDirect(kb);
    auto t1 = Clock::now();
    if (!road.fetchThrough(kb)) ++failures;
    auto t2 = Clock::now();
    direct.push_back(ms(t1 - t0));
    added.push_back(ms(t2 - t1) - ms(t1 - t0));
  }
  return {percentile(direct, 0.5), percentile(direct, 0.99), percentile(added, 0.5), percentile(added, 0.99),
          failures};
}

double cpuPerPageMs(Road& road, int pages) {
  const double before = cpuSeconds(road.proxy->pid());
  for (int i = 0; i < pages; ++i) road.fetchThrough(50);
  return (cpuSeconds(road.proxy->pid()) - before) * 1000 / pages;
}

struct Concurrency {
  double pages_per_second, p99;
  int failures;
};

Concurrency concurrent(Road& road, int clients, int pages_each) {
  std::vector<std::vector<double>> times(clients);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < pages_each; ++i) {
        auto s = Clock::now();
        bool ok = false;
        try {
          ok = road.fetchThrough(50);
        } catch (...) {
        }
        if (!ok) ++failures;
        times[c].push_back(ms(Clock::now() - s));
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = ms(Clock::now() - t0) / 1000;
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  return {static_cast<double>(all.size()) / seconds, percentile(all, 0.99), failures.load()};
}

struct Memory {
  long after_first, after_last;
};

Memory memoryGrowth(Road& road, int first, int last) {
  for (int i = 0; i < first; ++i) road.fetchThrough(50);
  const long a = residentKb(road.proxy->pid());
  for (int i = first; i < last; ++i) road.fetchThrough(50);
  return {a, residentKb(road.proxy->pid())};
}

struct Figures {
  double cpu_ms;
  Concurrency conc;
  Memory mem;
};

Figures machineFigures(StaticSite& site, const std::string& binary, bool quick) {
  Road road(site, binary, true);
  for (int i = 0; i < 50; ++i) road.fetchThrough(50);  // warm the Lua cache and the session
  Figures f;
  f.mem = memoryGrowth(road, 1000, quick ? 2000 : 10000);
  f.cpu_ms = cpuPerPageMs(road, quick ? 300 : 1000);
  f.conc = concurrent(road, 16, quick ? 60 : 200);
  return f;
}

void printFigures(const char* name, const Figures& f) {
  std::printf("%-9s cpu/page %.2f ms | 16 clients %.0f pages/s p99 %.2f ms (%d failed) | rss %.1f MB after 1000, "
              "growth %+.1f MB\n",
              name, f.cpu_ms, f.conc.pages_per_second, f.conc.p99, f.conc.failures, f.mem.after_first / 1024.0,
              (f.mem.after_last - f.mem.after_first) / 1024.0);
}

// The binary is started from quorvel's own working directory.
std::string absolute(const char* path) {
  char* real = realpath(path, nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> baseline;
  bool quick = false;
  bool memory_only = false;
  bool latency_only = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--baseline") && i + 1 < argc) baseline = absolute(argv[++i]);
    else if (!std::strcmp(argv[i], "--quick")) quick = true;
    else if (!std::strcmp(argv[i], "--memory")) memory_only = true;
    else if (!std::strcmp(argv[i], "--latency")) latency_only = true;
  }
  const char* own = std::getenv("QUORVEL_BINARY");
  const std::string current = own ? own : QUORVEL_BINARY_PATH;

  StaticSite site;
  if (memory_only) {
    for (const std::string& binary : baseline ? std::vector<std::string>{current, *baseline}
                                              : std::vector<std::string>{current}) {
      Road road(site, binary, true);
      const Memory m = memoryGrowth(road, 1000, quick ? 2000 : 10000);
      std::printf("%-9s rss %.1f MB after 1000, growth %+.1f MB\n", binary == current ? "current" : "baseline",
                  m.after_first / 1024.0, (m.after_last - m.after_first) / 1024.0);
    }
    return 0;
  }
  std::printf("row    size    direct med  added med  added/direct med | direct p99  added p99  added/direct p99\n");
  for (bool marker : {true, false}) {
    Road road(site, current, marker);
    for (int i = 0; i < 50; ++i) road.fetchThrough(50);
    for (auto [kb, pages] : {std::pair<std::size_t, int>{5, 1000}, {50, 1000}, {500, 300}, {2048, 100}}) {
      if (quick) pages /= 5;
      Latency l = sideBySide(road, kb, pages);
      std::printf("%-6s %5zu KB %8.3f ms %8.3f ms %10.2fx        | %7.3f ms %8.3f ms %10.2fx%s\n",
                  marker ? "marker" : "pass", kb, l.direct_median, l.added_median, l.added_median / l.direct_median,
                  l.direct_p99, l.added_p99, l.added_p99 / l.direct_p99, l.failures ? "  (failures!)" : "");
    }
  }
  if (latency_only) return 0;
  const Figures now = machineFigures(site, current, quick);
  printFigures("current", now);
  if (baseline) {
    const Figures before = machineFigures(site, *baseline, quick);
    printFigures("baseline", before);
    std::printf("ratios    cpu/page %.2f | pages/s %.2fx | p99 %.2f\n", now.cpu_ms / before.cpu_ms,
                now.conc.pages_per_second / before.conc.pages_per_second, now.conc.p99 / before.conc.p99);
  }
  return 0;
}
