// Which Host values and cross-site markers a browser request may carry.
#include "http/host_check.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvel {
namespace {

// The target goes through pathToUri, so one string can hold a path, an absolute address or the
// authority form. Method and body keep their defaults.
Request requestWith(const std::string& target, Headers headers) {
  Request r;
  r.uri = pathToUri(target);
  r.headers = std::move(headers);
  return r;
}

TEST(HostCheck, AuthoritiesByListener) {
  const AcceptedHosts loopback = acceptedHostsFromSettings("127.0.0.1");
  AcceptedHosts widened;
  widened.widened = true;
  widened.names = {"192.168.1.5", "kolbox", "kolbox.local", "game.home"};
  struct Case {
    const char* authority;
    bool on_loopback;
    bool on_widened;
  } cases[] = {
      {"localhost", true, true},
      {"localhost:18481", true, true},
      {"LOCALHOST:18481", true, true},
      {"localhost.:18481", true, true},
      {"localhost:8080", true, true},  // a port forward keeps working: the name decides
      {"localhost:", true, true},
      {"app.localhost:1", true, true},
      {"127.0.0.1:18481", true, true},
      {"[::1]:18481", true, true},
      {"[::1]", true, true},
      {"[0:0:0:0:0:0:0:1]", false, true},  // another spelling is an IP literal, not the name
      {"evil.example:18481", false, false},
      {"localhost.evil.example", false, false},
      {"evillocalhost", false, false},
      {"127.0.0.2", false, true},
      {"10.0.0.7:18481", false, true},
      {"[fe80::1]:18481", false, true},
      {"192.168.1.5:18481", false, true},
      {"KolBox:18481", false, true},
      {"kolbox.local.", false, true},
      {"game.home", false, true},
      {"other.home", false, false},
      {"localhost..", false, false},
      {".localhost", false, false},
      {"localhost:80:80", false, false},
      {"localhost:abc", false, false},
      {"user@localhost", false, false},
      {"[::1", false, false},
      {"[nonsense]", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostAccepted(c.authority, loopback), c.on_loopback) << c.authority;
    EXPECT_EQ(hostAccepted(c.authority, widened), c.on_widened) << c.authority;
  }
}

TEST(HostCheck, WidenedListenerAcceptsItsAddressMachineNameAndListedNames) {
  ::setenv("QUORVEL_ALLOWED_HOSTS", "Game.Home, kol.lan.", 1);
  // The variable has to be set during this call. The result keeps the names, so the checks below
  // still pass after it is unset. Capitals, the blank after the comma and the trailing dot in the
  // setting make no difference to the match.
  const AcceptedHosts accepted = acceptedHostsFromSettings("0.0.0.0");
  ::unsetenv("QUORVEL_ALLOWED_HOSTS");
  EXPECT_TRUE(accepted.widened);
  EXPECT_TRUE(hostAccepted("game.home:18481", accepted));
  EXPECT_TRUE(hostAccepted("kol.lan", accepted));
  EXPECT_FALSE(hostAccepted("other.lan", accepted));
  char name[256] = {};
  // One byte is held back so that the zeroed array always ends in a terminator, since gethostname
  // need not write one when it cuts a long name.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  // Cuts the name at its first dot: box.lan would give box. Without a dot, find returns npos and
  // substr keeps the whole name.
  std::string bare = std::string(name).substr(0, std::string(name).find('.'));
  EXPECT_TRUE(hostAccepted(name, accepted)) << name;
  EXPECT_TRUE(hostAccepted(bare + ".local:1", accepted)) << name;
  // Listed names count only when the listener is open to other machines.
  ::setenv("QUORVEL_ALLOWED_HOSTS", "game.home", 1);
  const AcceptedHosts loopback = acceptedHostsFromSettings("127.0.0.1");
  ::unsetenv("QUORVEL_ALLOWED_HOSTS");
  EXPECT_FALSE(loopback.widened);
  EXPECT_FALSE(hostAccepted("game.home", loopback));
  // The machine's own name is likewise left out on a loopback listener.
  EXPECT_FALSE(hostAccepted(bare, loopback));
}

// A missing, repeated or unreadable Host gives 400, even when both repeated lines are equal. A
// readable Host that names another server gives 403. An absolute target is judged too: one naming
// another host gives 400 despite a good Host line, but a target of ours does not make up for a
// foreign Host, which stays 403.
TEST(HostCheck, RequestRefusals) {
  const AcceptedHosts loopback = acceptedHostsFromSettings("127.0.0.1");
  // The version travels as a header entry. A request without it counts as 1.1, which is why the
  // empty header list is refused while this entry alone is accepted.
  const Header http10{std::string(kHttpVersionHeader), "HTTP/1.0"};
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int code;  // 0: accepted
  } cases[] = {
      {"own host", "/main.php", {{"Host", "localhost:1"}}, 0},
      {"blank around the value", "/main.php", {{"Host", " localhost:1 "}}, 0},
      {"other host", "/main.php", {{"Host", "evil.example:1"}}, 403},
      {"two host lines", "/main.php", {{"Host", "localhost:1"}, {"Host", "localhost:1"}}, 400},
      {"two host lines, other case", "/main.php", {{"Host", "localhost:1"}, {"host", "evil.example"}}, 400},
      {"empty host", "/main.php", {{"Host", ""}}, 400},
      {"unreadable host", "/main.php", {{"Host", "local host"}}, 400},
      {"no host on 1.1", "/main.php", {}, 400},
      {"no host on 1.0", "/main.php", {http10}, 0},
      {"absolute target of this server", "http://localhost:1/main.php", {{"Host", "localhost:1"}}, 0},
      {"absolute target on 1.0 without host", "http://127.0.0.1:1/main.php", {http10}, 0},
      {"absolute target of another host", "http://169.254.169.254/x", {{"Host", "localhost:1"}}, 400},
      {"absolute target, another port of ours", "http://127.0.0.1:22/", {{"Host", "localhost:1"}}, 0},
      {"absolute https target", "https://localhost/main.php", {{"Host", "localhost"}}, 400},
      {"authority-form target", "evil.example:443", {{"Host", "evil.example:443"}}, 400},
      {"absolute target of ours, other host header", "http://localhost/x", {{"Host", "evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    auto refusal = hostRefusal(requestWith(c.target, c.headers), loopback);
    // No refusal is written as 0, so accepted and refused cases share one column.
    EXPECT_EQ(refusal ? refusal->code : 0, c.code) << c.name;
    if (refusal) {
      // A refusal's reason must stay on one line.
      EXPECT_EQ(refusal->reason.find('\n'), std::string::npos) << c.name;
    }
  }
}

TEST(HostCheck, CrossSiteMarkers) {
  struct Case {
    const char* name;
    Headers headers;
    bool refused;
  } cases[] = {
      {"neither header", {{"Host", "localhost:1"}}, false},
      {"same-origin", {{"Host", "localhost:1"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"typed address", {{"Host", "localhost:1"}, {"Sec-Fetch-Site", "none"}}, false},
      {"same-site", {{"Host", "localhost:1"}, {"Sec-Fetch-Site", "same-site"}}, true},
      {"cross-site", {{"Host", "localhost:1"}, {"sec-fetch-site", "cross-site"}}, true},
      {"fetch site decides over origin",
       {{"Host", "localhost:1"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
       false},
      {"own origin", {{"Host", "localhost:1"}, {"Origin", "http://localhost:1"}}, false},
      {"own origin, other case", {{"Host", "LocalHost:1"}, {"Origin", "http://localhost:1"}}, false},
      {"other origin", {{"Host", "localhost:1"}, {"Origin", "http://evil.example"}}, true},
      {"other port", {{"Host", "localhost:1"}, {"Origin", "http://localhost:2"}}, true},
      {"other scheme", {{"Host", "localhost:1"}, {"Origin", "https://localhost:1"}}, true},
      {"null origin", {{"Host", "localhost:1"}, {"Origin", "null"}}, true},
      {"origin without host", {{"Origin", "http://localhost:1"}}, true},
  };
  for (const Case& c : cases) {
    auto refusal = crossSiteRefusal(requestWith("/custom-settings", c.headers));
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name;
    if (refusal) {
      EXPECT_EQ(refusal->code, 403) << c.name;
    }
  }
}

TEST(HostCheck, AbsoluteTargetIsAskedForByPathAndQuery) {
  EXPECT_EQ(originFormTarget(pathToUri("http://localhost:1/main.php?a=1")).text(), "/main.php?a=1");
  // An absolute address without a path still needs one to ask for, so it becomes a single slash.
  EXPECT_EQ(originFormTarget(pathToUri("http://localhost:1")).text(), "/");
  EXPECT_EQ(originFormTarget(pathToUri("/x?y")).text(), "/x?y");
}

}  // namespace
}  // namespace quorvel
