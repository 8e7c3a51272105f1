// Newline-dense data downloads: what a source of nothing but line feeds costs.
// Printed figures:
//   - each line reader's parse time (and the allocations it keeps, by the
//     resident memory of this process) on 16 MiB and 64 MiB of line feeds,
//     with the reader's opening line in front where it has a block;
//   - the real binary started with no cached data and a pulverize source of
//     16 MiB of line feeds (every other file served whole): the seconds until
//     it serves pages again (it answers 503 while the update runs), the time
//     to the first page through it, its peak resident memory, and the line
//     the update ended with (the pulverize step finds no group names in such
//     a source, so the update fails, as it should, but at once).
// With `--baseline <quorvel binary>` (for example one built by
// bench/build_baseline.sh from an earlier commit) the binary's figures are
// measured for that binary too. Build it in a plain Release build (no
// sanitizer) for meaningful figures.
// Usage: newline_dense [--baseline PATH] [--skip-parse]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "gamedata/choice_spoilers.h"
#include "gamedata/consumption_files.h"
#include "gamedata/data_download.h"
#include "gamedata/faxbot_list.h"
#include "gamedata/pulverize_groups.h"
#include "gamedata/semirares.h"
#include "tests/support/fake_data_sources.h"
#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"

using namespace quorvel;
using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when unknown.
long statusKiB(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

struct Reader {
  const char* name;
  std::function<std::size_t(std::string_view)> parse;
  std::string head;
};

std::size_t pulverizeGroups(std::string_view text) {
  try {
    return parse_pulverize_groups(text).size();
  } catch (const InternalError&) {
    return 0;
  }
}

void parseTimes() {
  const std::vector<Reader> readers = {
      {"tab-separated rows (consumption)",
       [](std::string_view t) {
         return parseTsvText<std::pair<std::string, std::int64_t>>("fullness.txt", t, parse_consumption_row).size();
       },
       "1\n"},
      {"semirares", [](std::string_view t) { return parse_semirares(t).size(); }, ""},
      {"choice spoilers (inside the block)", [](std::string_view t) { return parse_choice_spoilers(t).size(); },
       "var advOptions = {\n"},
      {"pulverize groups (no block)", pulverizeGroups, ""},
      {"pulverize groups (inside a block)", pulverizeGroups, "var groupNames = [];\nvar worthless = ({\n"},
      {"faxbot list (inside a chunk)", [](std::string_view t) { return parse_faxbot_monsterlist(t).size(); },
       "<monsterdata>\n"},
  };
  std::printf("parse of line feeds only      %12s %12s   (resident memory after, MiB)\n", "16 MiB", "64 MiB");
  for (const Reader& reader : readers) {
    std::printf("  %-34s", reader.name);
    for (std::size_t mib : {16u, 64u}) {
      const std::string text = reader.head + std::string(mib << 20, '\n');
      const auto start = Clock::now();
      const std::size_t records = reader.parse(text);
      const double took = seconds(Clock::now() - start);
      std::printf(" %7.3f s%s", took, records ? " (records!)" : "");
    }
    std::printf("   %ld\n", statusKiB("self", "VmRSS") / 1024);
  }
}

struct BinaryRun {
  bool serving = false;
  double serving_s = 0;
  double first_page_s = 0;
  long peak_mib = 0;
  std::string outcome;
};

BinaryRun runBinary(const std::optional<std::string>& binary) {
  FakeDataSources sources;
  sources.serveFixturesFromSource();
  sources.answerSource("67792.user.js", SourceAnswer::ok(std::string(16u << 20, '\n')));
  ::setenv("QUORVEL_FETCH_TIMEOUT", "30", 1);
  FakeGameServer game;
  const std::string body = "<html><body>page</body></html>";
  game.setPage("/main.php", body);
  if (binary) ::setenv("QUORVEL_BINARY", binary->c_str(), 1);
  WorkDir dir;
  dir.copyShippedScripts();
  BinaryRun run;
  const auto start = Clock::now();
  {
    ProxyProcess proxy(dir, {{"QUORVEL_SERVER", game.baseUrl()}});
    run.serving = proxy.waitUntilServing(std::chrono::seconds(600));
    run.serving_s = seconds(Clock::now() - start);
    const auto page_start = Clock::now();
    const HttpAnswer page = httpGet(proxy.port(), "/main.php", "Cookie: PHPSESSID=abc123\r\n");
    run.first_page_s = page.code == 200 ? seconds(Clock::now() - page_start) : -1;
    run.peak_mib = statusKiB(std::to_string(proxy.pid()), "VmHWM") / 1024;
    proxy.waitForOutput(" data files", std::chrono::seconds(5));
    const std::string out = proxy.output();
    for (const char* line : {"Data files updated.", "Failed to update data files: "}) {
      const std::size_t at = out.find(line);
      if (at != std::string::npos) run.outcome = out.substr(at, out.find('\n', at) - at);
    }
  }
  ::unsetenv("QUORVEL_BINARY");
  return run;
}

void printRun(const char* which, const BinaryRun& run) {
  std::printf("  %-10s serving after %7.2f s%s, first page %.3f s, peak resident %ld MiB\n", which, run.serving_s,
              run.serving ? "" : " (NOT SERVING)", run.first_page_s, run.peak_mib);
  std::printf("  %-10s %s\n", "", run.outcome.empty() ? "(the update printed no outcome)" : run.outcome.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> baseline;
  bool parse = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--baseline") && i + 1 < argc) baseline = argv[++i];
    if (!std::strcmp(argv[i], "--skip-parse")) parse = false;
  }
  if (parse) parseTimes();
  std::printf("first start with a pulverize source of 16 MiB of line feeds\n");
  printRun("this build", runBinary(std::nullopt));
  if (baseline) printRun("baseline", runBinary(baseline));
  return 0;
}
