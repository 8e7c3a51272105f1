// The cost of one request-script call on a cached Lua state versus on a
// fresh state (set up, called and closed), for a script that rewrites a
// 50 KB page with string.gsub. Prints calls per second of each.
#include <chrono>
#include <cstdio>
#include <string>

#include "client/text_logs.h"
#include "scripting/script_runners.h"
#include "tests/support/script_test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double callsPerSecond(F&& call) {
  for (int i = 0; i < 5; ++i) call();  // warm-up
  const auto start = Clock::now();
  const auto limit = std::chrono::seconds(1);
  long calls = 0;
  while (Clock::now() - start < limit) {
    call();
    ++calls;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return calls / seconds;
}

}  // namespace

int main() {
  using namespace quorvel;
  testing::ScriptTestEnv env;
  // Log lines are not the subject here; drop them as they come.
  startDiscardingThread(env.log_chan);
  env.writeScript("process-page.lua",
                  "return function(t)\n"
                  "  local text = t.text:gsub('item', 'thing')\n"
                  "  return text\n"
                  "end");
  std::string page = "<html><body><table>";
  for (int i = 0; page.size() < 50 * 1024; ++i) page += "<tr><td>" + std::to_string(i) + "</td><td>an item</td></tr>";
  page += "</table></body></html>";
  const PageText page_text(page);

  const Uri uri = pathToUri("/inventory.php?which=2");
  const Params params{{"which", "2"}};
  const RefType cached = env.ref(true);
  const RefType fresh = env.ref(false);
  bool ok = true;
  auto run = [&](const RefType& ref) {
    auto out = run_process_page_lua(ref, uri, uri, page_text, params);
    ok = ok && out.ok() && out.value().size() > page.size();
  };

  const double cached_rate = callsPerSecond([&] { run(cached); });
  const double fresh_rate = callsPerSecond([&] { run(fresh); });
  if (!ok) {
    std::printf("script call failed\n");
    return 1;
  }
  std::printf("page: %zu bytes\n", page.size());
  std::printf("cached state: %10.1f calls/s\n", cached_rate);
  std::printf("fresh state:  %10.1f calls/s\n", fresh_rate);
  return 0;
}
