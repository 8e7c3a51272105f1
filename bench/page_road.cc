// Added latency of the page road: 50 KB pages fetched straight from a local
// fake game server and through a running quorvel with pass-through scripts,
// in the same run. Prints the median and 99th-percentile added latency,
// pages per second, and quorvel's resident memory after the pages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"

using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}


}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 1000;
  FakeGameServer game;
  game.setPage("/main.php", std::string(50 * 1024, 'x'));
  WorkDir dir;
  dir.copyShippedScripts();
  dir.markDataFilesFresh();
  ProxyProcess proxy(dir, {{"QUORVEL_SERVER", game.baseUrl()}});
  if (!proxy.waitUntilServing()) {
    std::fprintf(stderr, "quorvel did not start\n");
    return 1;
  }
  const std::string cookie = "Cookie: PHPSESSID=abc123\r\n";
  std::vector<double> direct, proxied;
  auto t_all = Clock::now();
  for (int i = 0; i < pages; ++i) {
    auto t0 = Clock::now();
    httpGet(game.server().port(), "/main.php", cookie);
    auto t1 = Clock::now();
    httpGet(proxy.port(), "/main.php", cookie);
    auto t2 = Clock::now();
    direct.push_back(ms(t1 - t0));
    proxied.push_back(ms(t2 - t1));
  }
  double total_proxied = 0;
  for (double v : proxied) total_proxied += v;
  std::vector<double> added;
  for (std::size_t i = 0; i < direct.size(); ++i) added.push_back(proxied[i] - direct[i]);
  std::printf("pages: %d (50 KB each), run %.1f s\n", pages, ms(Clock::now() - t_all) / 1000);
  std::printf("direct   median %.2f ms  p99 %.2f ms\n", percentile(direct, 0.5), percentile(direct, 0.99));
  std::printf("proxied  median %.2f ms  p99 %.2f ms  %.1f pages/s\n", percentile(proxied, 0.5),
              percentile(proxied, 0.99), pages / (total_proxied / 1000));
  std::printf("added    median %.2f ms  p99 %.2f ms\n", percentile(added, 0.5), percentile(added, 0.99));
  std::printf("quorvel resident memory after %d pages: %ld KB\n", pages, residentKb(proxy.pid()));
  return 0;
}
