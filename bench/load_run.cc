// A bounded load run against a running quorvel with pass-through scripts:
//  1. many clients x pages through one browser session, counting every
//     answer that is not the page (0 expected);
//  2. thousands of slow connections (a partial request head, then a byte now
//     and then) held open while pages are still served; the page time with
//     them held is compared with the page time on the idle proxy.
// Usage: load_run [clients] [pages per client] [slow connections]
// Exit status 1 when a run misses its bound (an error, or more than 5x).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"

using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kCookie = "Cookie: PHPSESSID=abc123\r\n";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool isThePage(const HttpAnswer& a, const std::string& body) { return a.code == 200 && a.body == body; }

// Median time of `n` page loads, one after another.
double pageTime(int port, const std::string& body, int n, int& errors) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    HttpAnswer a = httpGet(port, "/main.php", kCookie);
    times.push_back(ms(Clock::now() - t0));
    if (!isThePage(a, body)) ++errors;
  }
  return median(times);
}

int slowConnection(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return -1;
  const std::string start = "GET /main.php HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
  const int per_client = argc > 2 ? std::atoi(argv[2]) : 200;
  const int slow_count = argc > 3 ? std::atoi(argv[3]) : 2000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  FakeGameServer game;
  const std::string body = "<html><body>" + std::string(20 * 1024, 'x') + "</body></html>";
  game.setPage("/main.php", body);
  WorkDir dir;
  dir.copyShippedScripts();
  dir.markDataFilesFresh();
  ProxyProcess proxy(dir, offlineEnv(game.baseUrl()));
  if (!proxy.waitUntilServing()) {
    std::fprintf(stderr, "quorvel did not start\n");
    return 1;
  }
  bool within_bounds = true;

  // 1. Clients x pages through one session.
  std::atomic<int> errors{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      for (int i = 0; i < per_client; ++i) {
        try {
          if (!isThePage(httpGet(proxy.port(), "/main.php", kCookie), body)) ++errors;
        } catch (...) {
          ++errors;
        }
      }
    });
  for (auto& t : threads) t.join();
  const double run_s = ms(Clock::now() - t0) / 1000;
  const int pages = clients * per_client;
  std::printf("%d clients x %d pages through one session: %d errors, %.1f s, %.0f pages/s\n", clients, per_client,
              errors.load(), run_s, pages / run_s);
  if (errors.load() != 0) within_bounds = false;

  // 2. Slow connections held open while pages are served.
  int page_errors = 0;
  const double idle_ms = pageTime(proxy.port(), body, 30, page_errors);
  std::vector<int> slow;
  for (int i = 0; i < slow_count; ++i) {
    int fd = slowConnection(proxy.port());
    if (fd >= 0) slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double loaded_ms = pageTime(proxy.port(), body, 30, page_errors);
  stop = true;
  trickle.join();
  // Every slow connection was still held by the proxy: none was answered or
  // closed while the pages were served.
  int closed = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++closed;
    ::close(fd);
  }
  std::printf("%zu slow connections held (%d answered or closed early); page median idle %.2f ms, with them %.2f ms "
              "(%.1fx), %d page errors\n",
              slow.size(), closed, idle_ms, loaded_ms, loaded_ms / idle_ms, page_errors);
  if (static_cast<int>(slow.size()) != slow_count || closed != 0 || page_errors != 0 || loaded_ms > 5 * idle_ms)
    within_bounds = false;
  std::printf("%s\n", within_bounds ? "within bounds" : "OUT OF BOUNDS");
  return within_bounds ? 0 : 1;
}
