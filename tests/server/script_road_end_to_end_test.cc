// The real binary with the shipped scripts against the fake game server: what
// the browser sends is what the game receives, and no script, however
// hostile or missing, stops the proxy from serving.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/text.h"
#include "tests/support/fake_game_server.h"
#include "tests/support/game_client_env.h"
#include "tests/support/proxy_process.h"

namespace quorvel::testing {
namespace {

// Runs the proxy as a separate process in a work folder, sends it HTTP requests as a browser
// would, and compares two ends: the answer the browser gets and the requests the fake game server
// recorded. Scripts and game pages are put in place first, then start() launches the proxy, then
// the requests go out. The fixture's folder, game server and proxy are shared by its helpers, and
// recorded requests pile up during a test, so the checks pick theirs by path or by taking the last
// one.
const char* const kCookie = "Cookie: PHPSESSID=abc123\r\n";

class ScriptRoadEndToEnd : public ::testing::Test {
 protected:
  // Runs before each test body, so a script that a test writes afterwards replaces the shipped one
  // of the same name.
  void SetUp() override {
    dir_.copyShippedScripts();
    dir_.markDataFilesFresh();
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; a
  // failed start is recorded and the test goes on. Scripts must be in the folder before this call.
  // The returned reference is valid until proxy_ is reset or replaced.
  ProxyProcess& start() {
    proxy_ = std::make_unique<ProxyProcess>(dir_, offlineEnv(game_.baseUrl()));
    EXPECT_TRUE(proxy_->waitUntilServing()) << proxy_->output() << proxy_->errors();
    return *proxy_;
  }

  // The one request the game server received whose line names `path`.
  ReceivedRequest receivedFor(const std::string& path) {
    auto found = game_.requestsMatching(path);
    EXPECT_EQ(found.size(), 1u) << path;
    // An empty request instead of back() on an empty list, which would be undefined; the caller's
    // comparisons then fail normally.
    return found.empty() ? ReceivedRequest{} : found.back();
  }

  // Needs an earlier start(), since proxy_ is null until then.
  bool stillServing() { return httpGet(proxy_->port(), "/quorvel-test").code == 200; }

  WorkDir dir_;
  FakeGameServer game_;
  // Declared last so that it is destroyed first, while the folder and the game server it was
  // started with still exist.
  std::unique_ptr<ProxyProcess> proxy_;
};

// Every byte that the printed escapes once altered, as a browser encodes it.
const std::string kAlteredBytes = "m=price+%E2%82%AC5&x=caf%C3%A9%261&c=%01&d=%00b&e=%7F&f=%1F%5C%22";

TEST_F(ScriptRoadEndToEnd, ThePassThroughSendsTheGameWhatTheBrowserSent) {
  struct Case {
    std::string target;  // the browser's request target
    std::string body;    // a form POST when not empty
    bool post;
    std::string line;           // the game's request line, without " HTTP/1.1"
    std::string expected_body;  // what the game's body holds
  };
  // A query must arrive byte for byte, even "%7e" in lower case and the empty part in "b&&c". A
  // form body is compared in re-encoded form: a bare "n" becomes "n=", "%7E" becomes "~" and "%2A"
  // becomes "*", while "%2F" stays. The query of a POST still follows the first rule, so "&z"
  // gains no "=".
  const Case cases[] = {
      {"/g1.php?" + kAlteredBytes, "", false, "GET /g1.php?" + kAlteredBytes, ""},
      {"/g2.php?flag", "", false, "GET /g2.php?flag", ""},
      {"/g3.php?a=&a=2&b&&c=%7e", "", false, "GET /g3.php?a=&a=2&b&&c=%7e", ""},
      {"/g4.php", "", false, "GET /g4.php", ""},
      {"/g5.php?", "", false, "GET /g5.php?", ""},
      {"/p1.php", kAlteredBytes, true, "POST /p1.php", kAlteredBytes},
      {"/p2.php?action=attack", "whichskill=1", true, "POST /p2.php?action=attack", "whichskill=1"},
      {"/p3.php?q=1&q=2&z", "m=1&m=&n", true, "POST /p3.php?q=1&q=2&z", "m=1&m=&n="},
      {"/p4.php", "t=a%2Fb+c%7E%2A&u=%3A%40", true, "POST /p4.php", "t=a%2Fb+c~*&u=%3A%40"},
  };
  ProxyProcess& p = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer a = c.post ? httpPost(p.port(), c.target, c.body, kCookie) : httpGet(p.port(), c.target, kCookie);
    EXPECT_EQ(a.code, 200) << a.raw;
    EXPECT_EQ(a.body.find("error"), std::string::npos) << a.body;
    // The first seven characters are the bare path, such as "/g1.php". Each row has its own path,
    // so the requests of earlier rows do not upset the count of one.
    const ReceivedRequest got = receivedFor(c.target.substr(0, 7));
    // The game is asked in absolute form: method, its address, then the target.
    const std::size_t blank = c.line.find(' ');
    // For "GET /g2.php?flag" this joins "GET ", the game's base URL, "/g2.php?flag" and "
    // HTTP/1.1".
    EXPECT_EQ(got.request_line,
              c.line.substr(0, blank) + " " + game_.server().baseUrl() + c.line.substr(blank + 1) + " HTTP/1.1");
    EXPECT_EQ(got.body, c.expected_body);
  }
  EXPECT_EQ(p.output().find("intercept.lua error"), std::string::npos) << p.output();
}

TEST_F(ScriptRoadEndToEnd, ScriptParametersReachTheGameAsTheScriptGaveThem) {
  // The bytes that mean something in a query: each must arrive as itself.
  const Params pairs = {{"h#", "a#b"}, {"amp&", "x&y"}, {"eq=", "1=2"}, {"plus+", "p+q r"},
                        {"pct%", "100%25"}, {"last", "v"}};
  // Builds a Lua table literal without escaping, so a name or value added to the pairs must hold
  // no single quote, backslash or line break.
  std::string table = "{";
  for (const auto& [name, value] : pairs) table += "{key='" + name + "', value='" + value + "'},";
  table += "}";
  dir_.write("scripts/intercept.lua",
             "return function(input)\n"
             "  if input.requestpath == '/post.php' then return submit_page('POST', '/sent.php', " + table + ") end\n"
             "  return submit_page('GET', '/sent.php', " + table + ")\n"
             "end\n");
  ProxyProcess& p = start();
  // The browser sends a GET both times; the script picks the method of the game request from the
  // path.
  for (const char* target : {"/get.php", "/post.php"}) {
    SCOPED_TRACE(target);
    HttpAnswer a = httpGet(p.port(), target, kCookie);
    EXPECT_EQ(a.code, 200) << a.raw;
    auto sent = game_.requestsMatching("/sent.php");
    ASSERT_FALSE(sent.empty()) << p.output();
    // The second round also finds the first round's request, so the last one is taken.
    const ReceivedRequest& got = sent.back();
    std::string encoded = got.body;
    if (std::string(target) == "/get.php") {
      const std::size_t q = got.request_line.find('?');
      ASSERT_NE(q, std::string::npos) << got.request_line;
      // Cuts out what lies between the question mark and the protocol version; the extra 1 leaves
      // out the question mark itself.
      encoded = got.request_line.substr(q + 1, got.request_line.rfind(" HTTP/1.1") - q - 1);
    }
    // Comparing decoded pairs accepts any valid encoding but catches a missing or doubled one:
    // "100%25" sent as it stands would decode to "100%".
    EXPECT_EQ(decodeFormText(encoded), pairs) << encoded;
  }
}

TEST_F(ScriptRoadEndToEnd, ScriptedRequestsCarryTheCookieAndAgentOfTheRequestServed) {
  // The session id is the same in all three and only the rest differs, so a cookie remembered per
  // session from an earlier request would show up.
  const std::string cookies[] = {"PHPSESSID=abc123; appserver=www1", "PHPSESSID=abc123; appserver=www2",
                                 "PHPSESSID=abc123; appserver=www3; added=yes"};
  // A state change on every page: each one stores the settings on the game
  // server, in the name of the request being served.
  dir_.write("scripts/process-page.lua",
             "return function(input)\n"
             "  set_state('ascension', 'seen', get_state('ascension', 'seen') .. 'x')\n"
             "  return input.text\n"
             "end\n");
  ProxyProcess& p = start();
  // One at a time: each answer is read before the next request goes out, which the order check
  // below relies on.
  for (int n = 1; n <= 3; ++n) {
    const std::string target = "/see" + std::to_string(n) + ".php";
    HttpAnswer a = httpGet(p.port(), target,
                           "Cookie: " + cookies[n - 1] + "\r\nUser-Agent: Browser/" + std::to_string(n) + "\r\n");
    EXPECT_EQ(a.code, 200) << a.raw;
    EXPECT_NE(a.body.find("page " + target), std::string::npos) << a.body;
  }
  // Every request the game got on the way (pages, statuses, state) is in the
  // name of the browser request being served at the time: the numbers never
  // go back, and each page carries its own.
  int served = 0;
  for (const ReceivedRequest& r : game_.server().requests()) {
    const std::string cookie = headerOf(r, "Cookie");
    int n = 0;
    for (int i = 1; i <= 3; ++i)
      if (cookie == cookies[i - 1]) n = i;
    // Zero means the whole cookie text equals none of the three, for example when parts are
    // missing or mixed.
    ASSERT_NE(n, 0) << r.head;
    EXPECT_EQ(headerOf(r, "User-Agent"), "quorvel/3.0-rc6-beta (linux) Browser/" + std::to_string(n)) << r.head;
    // The sequence 1, 1, 2, 3 passes; 1, 2, 1 fails, as a request made in the name of an earlier
    // page.
    EXPECT_GE(n, served) << r.request_line;
    served = n;
    if (r.request_line.find("/see") != std::string::npos) {
      EXPECT_NE(r.request_line.find("/see" + std::to_string(n) + ".php"), std::string::npos) << r.request_line;
    }
  }
  EXPECT_EQ(served, 3);
  EXPECT_EQ(game_.requestsMatching("/see").size(), 3u);
  std::size_t stored = 0;
  // Counts only lines that begin with "POST ", adding each comparison as 0 or 1, so a GET of the
  // same page is left out.
  for (const ReceivedRequest& r : game_.requestsMatching("/actionbar.php")) stored += r.request_line.rfind("POST ", 0) == 0;
  EXPECT_EQ(stored, 3u) << p.output();
}

TEST_F(ScriptRoadEndToEnd, HostileScriptsGiveRedBoxesAndTheProxyKeepsServing) {
  struct Case {
    const char* file;
    std::string script;
    std::string shown;  // in the page body
  };
  // In the first row the guarded global table raises on any undefined global, so "[strict]" shows
  // that the script still ran to its end. In the third row the error value's own __tostring raises
  // too, so the text falls back to naming the value's type.
  const Case cases[] = {
      {"process-page.lua",
       "setmetatable(_G, {__newindex = function(t, k) error('no globals: ' .. k) end,\n"
       "                  __index = function(t, k) error('undefined global: ' .. k) end})\n"
       "return function(input) return input.text .. '[strict]' end\n",
       "[strict]"},
      {"process-page.lua",
       "setmetatable(_G, {__newindex = function(t, k) error('no globals: ' .. k) end})\n"
       "return function(input) leaked = 1 return input.text end\n",
       "no globals: leaked"},
      {"process-page.lua",
       "return function(input) error(setmetatable({}, {__tostring = function() error('x') end})) end\n",
       "(error value of type table)"},
      {"printer.lua",
       "return function(input)\n"
       "  setmetatable(input, {__index = function() error('read trap') end})\n"
       "  return input.missing\n"
       "end\n",
       "read trap"},
      {"printer.lua", "return function(input) return setmetatable({}, {__tostring = function() error('y') end}) end\n",
       "Lua printer call error, return values = [Nothing]"},
      {"intercept.lua", "return function(input) return 'page text', '/x y' end\n", "Invalid URI: /x y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Puts back the script the previous row replaced, so only this row's file is hostile; it has
    // to come before the write.
    dir_.copyShippedScripts();
    dir_.write(std::string("scripts/") + c.file, c.script);
    ProxyProcess& p = start();
    // The second round shows that the first failure left nothing behind that changes the next
    // page.
    for (int round = 0; round < 2; ++round) {
      HttpAnswer a = httpGet(p.port(), "/main.php", kCookie);
      EXPECT_EQ(a.code, 200) << a.raw;
      EXPECT_NE(a.body.find(c.shown), std::string::npos) << a.body;
      EXPECT_TRUE(stillServing()) << p.output();
    }
    // Lua's standalone panic handler prints this word when an error escapes every protected call,
    // just before the process aborts.
    EXPECT_EQ(p.output().find("PANIC"), std::string::npos) << p.output();
    // Ends this row's process before the next start(), which would otherwise build the new one
    // while the old still ran.
    proxy_.reset();
  }
}

TEST_F(ScriptRoadEndToEnd, ChatWorksWithItsScriptsMissing) {
  for (const char* file : {"chat.lua", "sendchat.lua", "sentchat.lua"})
    std::remove((dir_.path() + "/scripts/" + file).c_str());
  game_.setPage("/newchatmessages.php", "{\"msgs\":[1]}");
  game_.setPage("/submitnewchat.php", "{\"output\":\"sent\"}");
  ProxyProcess& p = start();
  HttpAnswer news = httpGet(p.port(), "/newchatmessages.php?lasttime=1", kCookie);
  // The whole reply is compared, so the empty reason phrase, the header order and the absence of a
  // length header are all fixed here.
  EXPECT_EQ(news.raw,
            "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "{\"msgs\":[1]}");
  HttpAnswer sent = httpGet(p.port(), "/submitnewchat.php?graf=hi", kCookie);
  EXPECT_EQ(sent.code, 200) << sent.raw;
  EXPECT_EQ(sent.body, "{\"output\":\"sent\"}");
  // Exactly one: without its scripts the message is neither dropped nor sent twice.
  EXPECT_EQ(game_.requestsMatching("/submitnewchat.php?graf=hi").size(), 1u);
  for (const char* line : {"chat error: scripts/chat.lua: No such file or directory\n",
                           "sendchat error: scripts/sendchat.lua: No such file or directory\n",
                           "sentchat error: scripts/sentchat.lua: No such file or directory\n"})
    EXPECT_TRUE(p.waitForOutput(line)) << line << p.output();
}

}  // namespace
}  // namespace quorvel::testing
