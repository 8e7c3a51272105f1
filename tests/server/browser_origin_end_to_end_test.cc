// The real quorvel binary answers only the player's own browser: requests
// addressed to another name, requests another site made the browser send to
// the pages that read or change the player's data, and targets naming other
// hosts are refused before they reach a session or the game server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/support/fake_game_server.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/proxy_process.h"

namespace quorvel::testing {
namespace {

// These texts are compared in full with the answer's body, including the final line break, so a
// change of wording in the server has to be repeated here.
const std::string kHostRefused =
    "Quorvel answers only requests addressed to this computer: open it at http://localhost or http://127.0.0.1 "
    "with its port.\n";
const std::string kCrossSiteRefused =
    "Quorvel refused a request made by another site: open this page from Quorvel's own pages, or type its address "
    "in the address bar.\n";
const std::string kOtherHostRefused = "Quorvel is not a proxy for other sites: the request names another host.\n";

// Runs the real binary in a work directory of its own against a fake game server. Members are
// destroyed in reverse order, so the proxy goes first, while the directory and the game server it
// uses still exist.
class BrowserOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.copyShippedScripts();
    dir_.markDataFilesFresh();
  }

  // Starts the proxy with the offline environment plus the extra variables. A failed start is
  // recorded without ending the test, and the process output is shown with it.
  ProxyProcess& start(std::map<std::string, std::string> extra = {}) {
    proxy_ = std::make_unique<ProxyProcess>(dir_, offlineEnv(game_.baseUrl(), extra));
    EXPECT_TRUE(proxy_->waitUntilServing()) << proxy_->output() << proxy_->errors();
    return *proxy_;
  }

  // Game requests that carried this session id.
  std::size_t gameRequestsWith(const std::string& session) const {
    std::size_t n = 0;
    for (const auto& r : game_.requestsMatching(""))
      if (r.head.find("PHPSESSID=" + session) != std::string::npos) ++n;
    return n;
  }

  WorkDir dir_;
  FakeGameServer game_;
  // Empty until start() is called, so each test chooses its environment first.
  std::unique_ptr<ProxyProcess> proxy_;
};

struct HostCase {
  // Held as whole lines with their line ends, so a row can send no Host, an empty one or two of
  // them.
  std::string host_lines;  // complete header lines
  int code;
};

// Each case runs on a session id of its own, so a refused one can be shown to
// have reached neither a session nor the game.
void checkHostTable(ProxyProcess& p, FakeGameServer& game, const std::vector<HostCase>& cases,
                    const std::string& request_line = "GET /main.php HTTP/1.1") {
  int n = 0;
  for (const HostCase& c : cases) {
    // The id is built from the row number, counting from 1, and the port. A caller that looks for
    // a row's requests afterwards must build it the same way.
    const std::string session = "hostcase" + std::to_string(++n) + std::to_string(p.port());
    // Taken before the exchange: a refused request may not even open a connection to the game,
    // which is stricter than sending no request.
    const std::size_t connections = game.server().connectionCount();
    HttpAnswer a =
        rawExchange(p.port(), request_line + "\r\n" + c.host_lines + "Cookie: PHPSESSID=" + session + "\r\n\r\n");
    EXPECT_EQ(a.code, c.code) << c.host_lines << a.raw;
    if (c.code == 200) {
      EXPECT_NE(a.body.find("page /main.php"), std::string::npos) << c.host_lines << a.raw;
    } else {
      EXPECT_NE(a.head.find("Content-Type: text/plain"), std::string::npos) << a.raw;
      // The first line break must be the last character, so the refusal is exactly one finished
      // line.
      EXPECT_EQ(a.body.find('\n'), a.body.size() - 1) << "one line: " << a.body;
      EXPECT_EQ(game.server().connectionCount(), connections) << c.host_lines;
    }
  }
}

TEST_F(BrowserOrigin, HostValuesOnTheLoopbackListener) {
  ProxyProcess& p = start();
  const std::string port = std::to_string(p.port());
  // A port that differs from the listener's own, 8081 if that is 8080 and 8080 otherwise, to show
  // that the port in Host doesn't decide the answer.
  const std::string other = std::to_string(p.port() == 8080 ? 8081 : 8080);
  // A well-formed name or address that isn't this computer gets 403, while a Host that is missing,
  // empty or sent twice gets 400, even when both copies agree. Letter case and a trailing dot on
  // localhost make no difference.
  std::vector<HostCase> cases = {
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LOCALHOST:" + port + "\r\n", 200},
      {"Host: localhost.:" + port + "\r\n", 200},
      {"Host: localhost:" + other + "\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: quorvel.localhost:" + port + "\r\n", 200},
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: 10.1.2.3:" + port + "\r\n", 403},
      {"Host: localhost:" + port + "\r\nHost: localhost:" + port + "\r\n", 400},
      {"Host: localhost:" + port + "\r\nHost: evil.example\r\n", 400},
      {"Host: \r\n", 400},
      {"", 400},
  };
  checkHostTable(p, game_, cases);
  // Requests that made it to the game carried their own session; refused
  // ones never did.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Rebuilds the id that checkHostTable gave this row: index 0 there is hostcase1 followed by
    // the port.
    const std::string session = "hostcase" + std::to_string(i + 1) + std::to_string(p.port());
    if (cases[i].code == 200) {
      EXPECT_GT(gameRequestsWith(session), 0u) << cases[i].host_lines;
    } else {
      EXPECT_EQ(gameRequestsWith(session), 0u) << cases[i].host_lines;
    }
  }
  // HTTP/1.0 may leave the Host out, as before.
  HttpAnswer old = rawExchange(p.port(), "GET /main.php HTTP/1.0\r\nCookie: PHPSESSID=abc123\r\n\r\n");
  EXPECT_EQ(old.code, 200) << old.raw;

  // The refusal is the exact one-line answer, and the server's own pages are
  // behind the check as well.
  for (std::string target : {"/main.php", "/quorvel-test", "/quorvel-shutdown?secretkey=x", "/custom-logs"}) {
    HttpAnswer a = rawExchange(p.port(), "GET " + target + " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n");
    // Compares the raw answer rather than its parts, so an added header or a changed order fails
    // too.
    EXPECT_EQ(a.raw,
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n"
              "Connection: close\r\n\r\n" +
                  kHostRefused)
        << target;
  }
  // One of the refused targets was the shutdown page, so the process must still be running.
  EXPECT_EQ(p.waitForExit(std::chrono::milliseconds(100)), -1);
}

TEST_F(BrowserOrigin, HostValuesOnAWidenedListener) {
  char name[256] = {};
  // The buffer is zero-filled and one byte is held back, so the name stays terminated even if it
  // fills the rest.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  // Cuts the name at its first dot: "pc.lan" gives "pc". Without a dot, find returns npos and
  // substr keeps the whole name.
  const std::string bare = std::string(name).substr(0, std::string(name).find('.'));
  ProxyProcess& p = start({{"QUORVEL_LISTEN_ADDRESS", "0.0.0.0"}, {"QUORVEL_ALLOWED_HOSTS", "kol.home"}});
  const std::string port = std::to_string(p.port());
  checkHostTable(p, game_,
                 {
                     {"Host: localhost:" + port + "\r\n", 200},
                     {"Host: 10.1.2.3:" + port + "\r\n", 200},
                     {"Host: [fe80::1]:" + port + "\r\n", 200},
                     {"Host: 0.0.0.0:" + port + "\r\n", 200},
                     {"Host: " + bare + ":" + port + "\r\n", 200},
                     {"Host: " + bare + ".local:" + port + "\r\n", 200},
                     {"Host: KOL.home:" + port + "\r\n", 200},
                     {"Host: evil.example:" + port + "\r\n", 403},
                     {"", 400},
                 });
}

// Sends each of the 7 targets with each of the 11 header sets, 77 requests in all, to show that
// the verdict depends on the headers and not on the page.
TEST_F(BrowserOrigin, CrossSiteRequestsToThePlayersDataAreRefused) {
  ProxyProcess& p = start();
  const std::string host = "localhost:" + std::to_string(p.port());
  // The settings page is also asked for with a double slash, so that spelling can't slip past the
  // check. The login is a POST with a body, unlike the plain GET of the same path further down.
  struct Target {
    std::string method, target, body;
  } targets[] = {
      {"GET", "/custom-settings?action=set+state&stateset=character&name=x&value=1", ""},
      {"GET", "//custom-settings?action=set+state&stateset=character&name=x&value=1", ""},
      {"GET", "/custom-logs", ""},
      {"GET", "/custom-clear-lua-script-cache", ""},
      {"GET", "/quorvel-automation-script", ""},
      {"GET", "/quorvel-shutdown?secretkey=x", ""},
      {"POST", "/login.php", "loginname=Tester&password="},
  };
  struct Marker {
    std::string lines;
    bool refused;
  } markers[] = {
      {"", false},
      {"Sec-Fetch-Site: same-origin\r\n", false},
      {"Sec-Fetch-Site: none\r\n", false},
      {"Sec-Fetch-Site: same-site\r\n", true},
      {"Sec-Fetch-Site: cross-site\r\n", true},
      {"Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\nOrigin: http://" + host + "\r\n", true},
      {"Origin: http://" + host + "\r\n", false},
      {"Origin: http://evil.example\r\n", true},
      {"Origin: http://localhost:1\r\n", true},
      {"Origin: null\r\n", true},
  };
  for (const Target& t : targets) {
    for (const Marker& m : markers) {
      // Counted anew for each request, because accepted logins may raise the number; a refused one
      // must leave it as it was.
      const std::size_t logins = game_.requestsMatching("/login.php").size();
      std::string request =
          t.method + " " + t.target + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: PHPSESSID=abc123\r\n" + m.lines;
      if (!t.body.empty())
        request +=
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(t.body.size()) +
            "\r\n";
      HttpAnswer a = rawExchange(p.port(), request + "\r\n" + t.body);
      if (m.refused) {
        EXPECT_EQ(a.code, 403) << t.target << " " << m.lines << a.raw;
        EXPECT_EQ(a.body, kCrossSiteRefused) << t.target << " " << m.lines;
        EXPECT_EQ(game_.requestsMatching("/login.php").size(), logins) << t.target << " " << m.lines;
      } else {
        // The accepted targets don't share one status, so only the refusal and the lack of an
        // answer are ruled out.
        EXPECT_NE(a.code, 403) << t.target << " " << m.lines << a.raw;
        EXPECT_NE(a.code, 0) << t.target << " " << m.lines;
      }
    }
  }
  // The game's own pages keep their road, cross-site or not; the login page
  // itself (no body) is one of them.
  for (std::string target : {"/main.php", "/login.php"}) {
    HttpAnswer a = rawExchange(p.port(), "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                             "\r\nCookie: PHPSESSID=abc123\r\nSec-Fetch-Site: cross-site\r\n"
                                             "Origin: http://evil.example\r\n\r\n");
    EXPECT_EQ(a.code, 200) << target << a.raw;
  }
  // The shutdown page was asked for under every header set, the accepted ones included, with the
  // key x; the process has to outlive them all.
  EXPECT_EQ(p.waitForExit(std::chrono::milliseconds(100)), -1) << "a cross-site shutdown was refused";
}

TEST_F(BrowserOrigin, TargetsNamingAnotherHostNeverReachTheUpstreamProxy) {
  // The upstream proxy answers whatever it is asked for and records every
  // request line.
  FakeHttpServer upstream;
  upstream.setHandler([](const ReceivedRequest&) {
    return FakeReply{httpReply(200, "OK", "page via proxy", {{"Content-Type", "text/html"}})};
  });
  // The targets must be refused both when the proxy would forward through an upstream and when it
  // connects to the game directly.
  for (bool with_proxy : {true, false}) {
    std::map<std::string, std::string> extra;
    if (with_proxy) extra["QUORVEL_USE_PROXY_SERVER"] = "127.0.0.1:" + std::to_string(upstream.port());
    ProxyProcess& p = start(extra);
    const std::string host = "Host: localhost:" + std::to_string(p.port()) + "\r\n";
    // Covers full addresses with http and https, the bare host:port form used by CONNECT, and an
    // upper-case scheme.
    for (std::string target :
         {"http://169.254.169.254/latest/meta-data/", "http://127.0.0.2:22/", "http://evil.example/x",
          "https://evil.example/x", "evil.example:443", "HTTP://EVIL.example/main.php"}) {
      // Tried without and with a session cookie, as the refusal may not depend on having a
      // session.
      for (std::string cookie : {std::string(), std::string("Cookie: PHPSESSID=abc123\r\n")}) {
        HttpAnswer a = rawExchange(p.port(), "GET " + target + " HTTP/1.1\r\n" + host + cookie + "\r\n");
        EXPECT_EQ(a.code, 400) << target << a.raw;
        EXPECT_EQ(a.body, kOtherHostRefused) << target;
      }
    }
    // A target naming this server is asked of the game server by its path.
    HttpAnswer own =
        rawExchange(p.port(), "GET http://localhost:" + std::to_string(p.port()) + "/main.php?x=1 HTTP/1.1\r\n" + host +
                                  "Cookie: PHPSESSID=abc123\r\n\r\n");
    // Only the refusals and a missing answer are ruled out, since the reply comes from the
    // upstream in one round and from the game server in the other.
    EXPECT_TRUE(own.code != 0 && own.code != 400 && own.code != 403) << own.raw;
    // start() constructs the new process before it lets go of the old one, so without this two
    // would run in the same work directory at once.
    proxy_.reset();
  }
  const std::string game_authority = "127.0.0.1:" + std::to_string(game_.server().port());
  for (const ReceivedRequest& r : upstream.requests()) {
    // The leading space and the closing slash pin the match to the start of the target and to the
    // full port, so an address inside a query or a longer port number doesn't count.
    EXPECT_NE(r.request_line.find(" http://" + game_authority + "/"), std::string::npos) << r.request_line;
  }
  // Without at least one recorded request the loop above would pass without checking anything.
  EXPECT_FALSE(upstream.requests().empty());
  for (const ReceivedRequest& r : game_.requestsMatching("")) {
    EXPECT_EQ(r.request_line.find("evil"), std::string::npos) << r.request_line;
    EXPECT_EQ(r.request_line.find("169.254"), std::string::npos) << r.request_line;
    EXPECT_EQ(r.request_line.find("127.0.0.2"), std::string::npos) << r.request_line;
  }
}

}  // namespace
}  // namespace quorvel::testing
