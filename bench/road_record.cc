// Records what a quorvel binary does over a fixed sequence of pages, so that
// two builds can be shown to behave alike: the bytes the browser gets, the
// requests the game gets, the four text logs and every database row, with
// moments, durations and ports masked.
//
// Usage: road_record record <quorvel binary> <directory>
//        road_record compare <directory> <directory>
// `compare` prints every file that differs (with its first differing line)
// and exits 0 only when the two records are the same.
#include <regex.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"

using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

// A whole header line with its line end, passed as it stands to each request of the sequence.
const std::string kCookie = "Cookie: PHPSESSID=abc123\r\n";
// Fixed, so that it reads the same in both records. The chat post sends the value that the status
// change step gave the character.
const std::string kPwd = "0123456789abcdef0123456789abcdef";

// Binary, so that line ends are compared as written. A file that cannot be opened reads as empty
// text.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Collects the command's standard output until it ends. The exit status is not looked at, so a
// caller who wants error text in the result redirects it, as the database dump does.
std::string runCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// Moments, durations and the run's ports differ between any two runs.
struct Masker {
  int game_port = 0;
  int proxy_port = 0;
  // Blanks around the values go too, since padding changes with their width: "  3.25 ms" and "
  // 12.50 ms" both become "<ms>". Ports are replaced as plain text with their colon, so the same
  // digits elsewhere stay.
  std::string operator()(std::string text) const {
    text = replacePattern(text, "[0-9]{4}-[0-9][0-9]-[0-9][0-9][ T][0-9][0-9]:[0-9][0-9]:[0-9][0-9](\\.[0-9]+)?( UTC)? *",
                          "<moment>");
    text = replacePattern(text, " *-?[0-9]+\\.[0-9]+ ?ms", "<ms>");
    text = replacePattern(text, "Date: [^\r\n]*", "Date: <date>");
    text = replaceAll(text, portText(game_port), ":<game-port>");
    text = replaceAll(text, portText(proxy_port), ":<proxy-port>");
    return text;
  }
  // POSIX patterns rather than std::regex, whose instantiation g++ 12 warns
  // about (-Wmaybe-uninitialized, a false positive) under the sanitizers.
  static std::string replacePattern(const std::string& text, const char* pattern, const std::string& to) {
    regex_t re;
    // A pattern that does not compile leaves the text as it was.
    if (regcomp(&re, pattern, REG_EXTENDED) != 0) return text;
    std::string out;
    std::size_t pos = 0;
    regmatch_t m[1];
    while (pos <= text.size()) {
      m[0].rm_so = static_cast<regoff_t>(pos);
      m[0].rm_eo = static_cast<regoff_t>(text.size());
      // REG_STARTEND bounds the search by offsets, so a zero byte in a reply does not end it and
      // the rest need not be copied for each match. The offsets found count from the start of
      // `text`. REG_NOTBOL keeps "^" from matching where a later search begins.
      if (regexec(&re, text.c_str(), 1, m, REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0)) != 0) break;
      const auto so = static_cast<std::size_t>(m[0].rm_so), eo = static_cast<std::size_t>(m[0].rm_eo);
      out.append(text, pos, so - pos);
      out += to;
      // An empty match would leave `pos` in place and loop for ever, so one character is copied
      // and stepped over. At the end of the text this puts `pos` one past the size, which the test
      // after the loop allows for.
      if (eo == so) {
        if (so < text.size()) out += text[so];
        pos = so + 1;
      } else {
        pos = eo;
      }
    }
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    regfree(&re);
    return out;
  }
  // Built by appending: g++ 12 warns (-Wrestrict, a false positive) on a
  // literal-first chain of temporaries.
  static std::string portText(int port) {
    std::string out = ":";
    out += std::to_string(port);
    return out;
  }
  static std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  }
};

// Sizes of every file under `root`: when they hold still, the background
// writers (log lines, database rows) have caught up.
std::map<std::string, std::uintmax_t> sizes(const fs::path& root) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  // The error codes keep a file that vanishes during the walk from throwing. A walk that fails
  // ends with the sizes found so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out[it->path().string()] = it->file_size(ec);
  }
  return out;
}

// Returns after four comparisons in a row without a change, so at least 400 ms after the call. Any
// file that grows, appears or goes starts the count again.
void settle(const WorkDir& dir) {
  auto last = sizes(dir.path());
  for (int quiet = 0; quiet < 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = sizes(dir.path());
    quiet = now == last ? quiet + 1 : 0;
    last = std::move(now);
  }
}

// Runs the binary against a fake game server in a fresh working directory, takes the steps one at
// a time and writes the record only after the last. Returns 1 when the proxy does not start.
int record(const std::string& binary, const fs::path& out_dir) {
  FakeGameServer game;
  WorkDir dir;
  dir.copyShippedScripts();
  // Appends a marker to the text it is given, so that the script's work can be seen in the
  // recorded pages.
  dir.write("scripts/process-page.lua", "return function(input) return input.text .. '<!-- marked -->' end\n");
  dir.markDataFilesFresh();
  game.setPage("/main.php", "<html><body>The main page.</body></html>");
  game.setPage("/fight.php", "<html><body>You win the fight.</body></html>");
  std::string big = "<html><body>";
  while (big.size() < 200 * 1024) big += "<p>Some text of the game, repeated to fill the page.</p>\n";
  game.setPage("/big.php", big + "</body></html>");
  game.setRedirect("/redirect.php", "/main.php?from=redirect");
  // Set before the proxy is made, as none of its arguments carries the path.
  setenv("QUORVEL_BINARY", binary.c_str(), 1);
  ProxyProcess proxy(dir, offlineEnv(game.baseUrl()));
  if (!proxy.waitUntilServing()) {
    std::fprintf(stderr, "%s did not start\n%s", binary.c_str(), proxy.errors().c_str());
    return 1;
  }
  // Built once the proxy is serving, when both ports are known.
  Masker mask{game.server().port(), proxy.port()};
  // Lets the writes of the start end, so that they land under "start" and not under the first
  // step.
  settle(dir);

  struct Step {
    std::string name;
    std::function<HttpAnswer()> run;
  };
  const int port = proxy.port();
  // The order is part of the record: all steps share one proxy and one game server, so what a step
  // leaves behind shows in the later ones. The closures refer to locals of this function and must
  // not outlive it.
  const std::vector<Step> steps = {
      {"GET main", [&] { return httpGet(port, "/main.php", kCookie); }},
      {"GET with query", [&] { return httpGet(port, "/inventory.php?which=2&password=hidden", kCookie); }},
      {"POST fight", [&] { return httpPost(port, "/fight.php", "action=attack&whichskill=1", kCookie); }},
      {"GET redirect", [&] { return httpGet(port, "/redirect.php", kCookie); }},
      {"GET big page", [&] { return httpGet(port, "/big.php", kCookie); }},
      {"status change",
       [&] {
         // Changed before the fetch, so that this step's page is the first one asked for with the
         // new values.
         game.setCharacter("Tester", 4, 2, 101, kPwd);
         return httpGet(port, "/main.php?after=turn", kCookie);
       }},
      {"chat read", [&] { return httpGet(port, "/newchatmessages.php?lasttime=0", kCookie); }},
      {"chat post", [&] { return httpPost(port, "/submitnewchat.php", "graf=%2Fwho&pwd=" + kPwd, kCookie); }},
      {"new day",
       [&] {
         game.setCharacter("Tester", 4, 3, 102, kPwd);
         return httpGet(port, "/main.php?after=day", kCookie);
       }},
      {"GET main again", [&] { return httpGet(port, "/main.php", kCookie); }},
  };
  const std::vector<std::string> logs = {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"};
  std::map<std::string, std::string> log_record;
  std::map<std::string, std::size_t> log_seen;
  // Each step's new lines under its name. The HTTP log gets a line from each
  // fetch as it ends, and one page's fetches run side by side: its lines
  // within a step are sorted.
  auto takeLogs = [&](const std::string& step_name) {
    for (const std::string& log : logs) {
      const std::string text = dir.read("logs/info/" + log);
      // Only what was added since the last call: with 120 bytes seen and 200 there now, the last
      // 80. The minimum guards against a log that has become shorter, for which `substr` would
      // throw.
      std::string fresh = text.substr(std::min(log_seen[log], text.size()));
      log_seen[log] = text.size();
      if (log == "http-log.txt") {
        std::vector<std::string> lines;
        // Masked before sorting, since otherwise the moments and durations, which differ from run
        // to run, could decide the order.
        std::istringstream in(mask(fresh));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        fresh.clear();
        for (const std::string& line : lines) fresh += line + "\n";
      } else {
        fresh = mask(fresh);
      }
      // The heading is written even when a step added no lines, so that the sections of two
      // records line up.
      log_record[log] += "==== " + step_name + "\n" + fresh;
    }
  };
  takeLogs("start");
  std::string browser;
  for (const Step& step : steps) {
    const HttpAnswer answer = step.run();
    browser += "==== " + step.name + "\n" + mask(answer.raw) + "\n";
    // The logs are read only when the files hold still. Otherwise late lines of this step would be
    // counted to the next.
    settle(dir);
    takeLogs(step.name);
  }
  std::string requests;
  for (const ReceivedRequest& r : game.server().requests()) requests += "==== request\n" + mask(r.raw) + "\n";

  fs::create_directories(out_dir);
  writeFile(out_dir / "browser.txt", browser);
  writeFile(out_dir / "game-requests.txt", requests);
  for (const std::string& log : logs) writeFile(out_dir / ("log-" + log), log_record[log]);
  std::vector<fs::path> databases;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.path().extension() == ".sqlite3") databases.push_back(entry.path());
  std::sort(databases.begin(), databases.end());
  for (const fs::path& db : databases) {
    const std::string relative = fs::relative(db, dir.path()).string();
    std::string name = "db-" + relative;
    // `compare` looks at the top level of a directory only, so the path is flattened into the
    // name: "data/a.sqlite3" becomes "db-data_a.sqlite3.txt".
    std::replace(name.begin(), name.end(), '/', '_');
    // Error text of sqlite3 goes into the record too, so a dump that fails leaves its message
    // there.
    writeFile(out_dir / (name + ".txt"), mask(runCommand("sqlite3 '" + db.string() + "' .dump 2>&1")));
  }
  std::printf("recorded %zu steps, %zu game requests, %zu databases in %s\n", steps.size(),
              game.server().requests().size(), databases.size(), out_dir.c_str());
  return 0;
}

std::string firstDifference(const std::string& a, const std::string& b) {
  std::istringstream ia(a), ib(b);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(ia, la));
    const bool more_b = static_cast<bool>(std::getline(ib, lb));
    if (!more_a && !more_b) return "";
    if (!more_a || !more_b || la != lb) {
      return "line " + std::to_string(line) + ":\n  < " + (more_a ? la : "<end>") + "\n  > " + (more_b ? lb : "<end>");
    }
  }
}

// Goes through the union of the file names in sorted order, so a file that only one record has
// counts as a difference as well.
int compare(const fs::path& a, const fs::path& b) {
  std::set<std::string> names;
  for (const fs::path& d : {a, b})
    for (const auto& entry : fs::directory_iterator(d)) names.insert(entry.path().filename().string());
  int differing = 0;
  for (const std::string& name : names) {
    const bool in_a = fs::exists(a / name), in_b = fs::exists(b / name);
    if (!in_a || !in_b) {
      std::printf("%s: only in %s\n", name.c_str(), (in_a ? a : b).c_str());
      ++differing;
      continue;
    }
    const std::string diff = firstDifference(readFile(a / name), readFile(b / name));
    if (diff.empty()) {
      std::printf("%s: same\n", name.c_str());
    } else {
      std::printf("%s: DIFFERS at %s\n", name.c_str(), diff.c_str());
      ++differing;
    }
  }
  // The second text has no place for the number, and printf ignores an argument left over.
  std::printf(differing ? "%d files differ\n" : "the records are the same\n", differing);
  return differing ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !std::strcmp(argv[1], "record")) {
    // The binary runs in a working directory of its own.
    return record(fs::absolute(argv[2]).string(), argv[3]);
  }
  if (argc == 4 && !std::strcmp(argv[1], "compare")) return compare(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s record <quorvel binary> <directory>\n       %s compare <directory> <directory>\n",
               argv[0], argv[0]);
  // Kept apart from 1, which means that the records differ or that the proxy did not start.
  return 2;
}
