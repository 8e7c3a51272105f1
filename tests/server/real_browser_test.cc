// A real headless Chromium through the real quorvel binary against the fake
// game server, driven over the DevTools protocol by tests/browser/
// drive_chromium.py. Outside CI it is skipped when Chromium or the Python
// WebSocket client is missing; with CI=true it never skips.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/fake_game_server.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/proxy_process.h"

namespace quorvel::testing {
namespace {

const std::string kPwd = "0123456789abcdef0123456789abcdef";

// The command's output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {"popen failed", -1};
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string shellWord(const std::string& word) { return "'" + word + "'"; }

TEST(RealBrowser, LogsInBrowsesTheGuardedPagesAndLogsOutAndRefusesOtherSites) {
  const char* ci = std::getenv("CI");
  const bool in_ci = ci && std::string(ci) == "true";
  auto chromium = run("command -v chromium || command -v chromium-browser");
  // Debian's interpreter, where python3-websocket is installed, even when
  // another python3 comes first on the PATH.
  const std::string python = run("test -x /usr/bin/python3").second == 0 ? "/usr/bin/python3" : "python3";
  auto websocket = run(python + " -c 'import websocket'");
  if (chromium.second != 0 || websocket.second != 0) {
    if (in_ci) FAIL() << "chromium or python3-websocket missing: " << chromium.first << websocket.first;
    GTEST_SKIP() << "chromium or python3-websocket not installed";
  }
  std::string binary = chromium.first.substr(0, chromium.first.find('\n'));

  FakeGameServer game;
  game.setRedirect("/", "/login.php");
  // With no referrer at all the browser sends "Origin: null" on the post;
  // its Sec-Fetch-Site still says same-origin, and the login goes through.
  game.setPage("/login.php",
               "<html><head><meta name=\"referrer\" content=\"no-referrer\"></head>"
               "<body><form id=\"login\" action=\"login.php\" method=\"post\">"
               "<input name=\"loginname\"><input name=\"password\" type=\"password\">"
               "<input name=\"secret\" type=\"hidden\" value=\"not-a-real-secret\">"
               "<input type=\"submit\" value=\"Log in\"></form></body></html>");
  game.setPage("/main.php", "<html><body><h1 id=\"main\">Main</h1></body></html>");
  game.setPage("/logout.php", "<html><body>Logged out.</body></html>");
  WorkDir dir;
  dir.copyShippedScripts();
  dir.markDataFilesFresh();
  dir.write("scripts/process-page.lua",
            "return function(input)\n"
            "  return (input.text:gsub('</body>', '<div id=\"quorvel-marker\">processed</div></body>', 1))\n"
            "end\n");
  ProxyProcess proxy(dir, offlineEnv(game.baseUrl()));
  ASSERT_TRUE(proxy.waitUntilServing()) << proxy.output();

  // Another site: its page submits a login form to Quorvel as soon as it loads.
  const std::string port = std::to_string(proxy.port());
  FakeHttpServer other_site;
  const std::string attack =
      "<html><body><form id=\"f\" action=\"http://localhost:" + port +
      "/login.php\" method=\"post\"><input name=\"loginname\" value=\"Attacker\">"
      "<input name=\"password\" value=\"\"></form><script>document.getElementById('f').submit()</script>"
      "</body></html>";
  other_site.setHandler([attack](const ReceivedRequest&) {
    return FakeReply{httpReply(200, "OK", attack, {{"Content-Type", "text/html"}}), {}, true};
  });

  const std::string base = "http://127.0.0.1:" + port;
  auto [out, status] = run(python + " " + shellWord(sourceFile("tests/browser/drive_chromium.py")) + " " +
                           shellWord(binary) + " " + shellWord(base) + " " + shellWord(dir.path()) + " " + kPwd +
                           " " + shellWord("http://localhost:" + port) + " " +
                           shellWord("http://evil.test:" + std::to_string(other_site.port()) + "/") + " " +
                           shellWord("http://rebound.test:" + port));
  if (status == 2 && !in_ci) GTEST_SKIP() << out;
  if (status != 0) {
    // The work folder goes with the test; its screenshots and the browser's
    // log are kept where they can be looked at.
    std::string kept = "/tmp/quorvel-browser-" + std::to_string(::getpid());
    run("mkdir -p " + kept + " && cp " + shellWord(dir.path()) + "/*.png " + shellWord(dir.path()) +
        "/chromium.log " + kept);
    ADD_FAILURE() << out << "\nscreenshots kept in " << kept << "\n--- quorvel output:\n" << proxy.output();
  }
  // The login went through the login road, with the form's secret kept out.
  EXPECT_NE(proxy.output().find("Logging in as Tester"), std::string::npos) << proxy.output();
  EXPECT_EQ(proxy.output().find("not-a-real-secret"), std::string::npos);
  // One login at each of the player's two addresses; the other site's never
  // reached the game.
  int posts = 0;
  for (const auto& r : game.requestsMatching("/login.php")) {
    posts += r.request_line.rfind("POST ", 0) == 0;
    EXPECT_EQ(r.body.find("Attacker"), std::string::npos);
  }
  EXPECT_EQ(posts, 2);
  EXPECT_FALSE(other_site.requests().empty()) << "the other site's page was opened";
  EXPECT_FALSE(game.requestsMatching("/logout.php").empty());
  EXPECT_TRUE(dir.exists("02-after-login.png"));
}

}  // namespace
}  // namespace quorvel::testing
