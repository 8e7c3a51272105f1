// Page requests of a 50 KB page from a local fake server: through one
// connection manager (pipelined on a kept-alive connection) versus one new
// connection per request. Prints requests per second and the median and
// 99th-percentile latency of each.
//
//   pipeline [requests=2000] [in-flight=8]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/connection_manager.h"
#include "http/request_builder.h"
#include "http/single_exchange.h"
#include "tests/support/fake_http_server.h"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

// `seconds` is the wall time of the whole run, not the sum of the latencies, which overlap when
// several requests are in flight. Each finished request adds one latency.
struct Figures {
  double seconds = 0;
  std::vector<double> latencies_ms;
};

// Takes its own copy because the quantiles need the latencies sorted. The rate is their count
// divided by the wall time.
void report(const char* name, Figures f) {
  std::sort(f.latencies_ms.begin(), f.latencies_ms.end());
  auto at = [&](double q) {
    if (f.latencies_ms.empty()) return 0.0;
    // The quantile's index is cut to a whole number and held to the last element: of 2000
    // latencies the median is number 1000 and p99 number 1980, counted from 0.
    const std::size_t i = std::min(f.latencies_ms.size() - 1, static_cast<std::size_t>(q * f.latencies_ms.size()));
    return f.latencies_ms[i];
  };
  std::printf("%-24s %10.0f req/s   median %8.3f ms   p99 %8.3f ms\n", name,
              static_cast<double>(f.latencies_ms.size()) / f.seconds, at(0.5), at(0.99));
}

// One thread both sends and waits. It tops the window up, takes the oldest reply, then sends the
// next request, so at most `window` requests are unanswered.
Figures viaManager(const testing::FakeHttpServer& server, int n, int window) {
  auto manager = makeConnChan(server.upstreamKey());
  const Uri uri = *Uri::parse(server.baseUrl() + "/page.php");
  const Request request = buildRequest("bench", std::nullopt, uri, std::nullopt, true).second;
  struct InFlight {
    std::shared_ptr<ReplySlot> slot;
    Clock::time_point sent;
  };
  std::deque<InFlight> flying;
  Figures f;
  const auto start = Clock::now();
  int sent = 0;
  while (sent < n || !flying.empty()) {
    while (sent < n && static_cast<int>(flying.size()) < window) {
      auto slot = std::make_shared<ReplySlot>();
      flying.push_back({slot, Clock::now()});
      manager->send(SendItem{uri, request, slot, RefType{}});
      ++sent;
    }
    // Blocks until the oldest request has its outcome. Later replies stay in their slots
    // meanwhile, and that wait counts in their latency.
    ReplyOutcome outcome = flying.front().slot->take();
    // `failure` is tested first, since a failed outcome has no reply to look into. A bad reply is
    // reported but still timed.
    if (outcome.failure || outcome.reply->body.size() != 50 * 1024) std::fprintf(stderr, "bad reply\n");
    f.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - flying.front().sent).count());
    flying.pop_front();
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// Each of `window` threads claims requests one by one until `n` are taken. `mu` guards both the
// count and the latencies.
Figures connectionPerRequest(const testing::FakeHttpServer& server, int n, int window) {
  const Uri uri = *Uri::parse(server.baseUrl() + "/page.php");
  const Request request = buildRequest("bench", std::nullopt, uri, std::nullopt, true).second;
  std::mutex mu;
  Figures f;
  int next = 0;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < window; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        {
          // Held only while claiming, so that the exchanges themselves run side by side.
          std::lock_guard<std::mutex> lock(mu);
          if (next >= n) return;
          ++next;
        }
        const auto t0 = Clock::now();
        ExchangeResult r = doHTTPreq(uri, request);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r.body.size() != 50 * 1024) std::fprintf(stderr, "bad reply\n");
        std::lock_guard<std::mutex> lock(mu);
        f.latencies_ms.push_back(ms);
      }
    });
  }
  // After the joins no thread touches `f`, so it is read without the lock.
  for (auto& t : workers) t.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  // At least 1: with a window of 0 `viaManager` would send nothing and then read the front of an
  // empty queue.
  const int window = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  // Declared before the server because the handler refers to it: it is destroyed after the server.
  const std::string page(50 * 1024, 'x');
  testing::FakeHttpServer server;
  server.setHandler(
      [&](const testing::ReceivedRequest&) { return testing::FakeReply{testing::httpReply(200, "OK", page)}; });
  std::printf("%d requests of a 50 KB page, %d in flight\n", n, window);
  report("connection manager", viaManager(server, n, window));
  report("connection per request", connectionPerRequest(server, n, window));
  return 0;
}
