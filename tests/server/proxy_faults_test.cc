// The real quorvel binary under faults: descriptors running out, unreadable
// requests, malformed game replies, start-up in a bare directory, and the
// loading phase.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/test_tls.h"

namespace quorvel::testing {
namespace {

// A whole header line with its line end, so it can be spliced into request text written by hand as
// well as passed to httpGet.
const char* const kCookie = "Cookie: PHPSESSID=abc123\r\n";
const std::string kPwd = "0123456789abcdef0123456789abcdef";

// A test fills `extra_env_` and sets up game replies first, then calls start(), which launches the
// process with both in place. Tests that need a process which fails to start, or an environment
// edited after env(), build a ProxyProcess themselves.
class ProxyFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.copyShippedScripts();
    dir_.markDataFilesFresh();
  }

  // Reads `extra_env_` at the moment of the call, so a change made after start() does not reach
  // the process already running.
  std::map<std::string, std::string> env() const {
    return offlineEnv(game_.baseUrl(), extra_env_);
  }

  // Launches the process, with the `launcher` words such as a prlimit command line, and waits
  // until it serves. The check is an EXPECT because gtest's ASSERT macros need a function
  // returning void. On a second call the new process is built before the assignment ends the old
  // one; reset `proxy_` first if the two must not overlap.
  ProxyProcess& start(std::vector<std::string> launcher = {}) {
    proxy_ = std::make_unique<ProxyProcess>(dir_, env(), std::move(launcher));
    EXPECT_TRUE(proxy_->waitUntilServing()) << proxy_->output() << proxy_->errors();
    return *proxy_;
  }

  WorkDir dir_;
  FakeGameServer game_;
  std::map<std::string, std::string> extra_env_;
  // Declared last so that it is destroyed first: the process goes away while the directory and the
  // game server declared above still exist.
  std::unique_ptr<ProxyProcess> proxy_;
};

// A connection started without waiting for it to complete, so connections
// beyond the listen backlog do not block the test.
int connectWithoutWaiting(int port) {
  // SOCK_NONBLOCK makes connect return at once with the handshake still under way, which is why
  // its result is not looked at. SOCK_CLOEXEC keeps these sockets out of programs the test process
  // executes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> descriptorLimits(pid_t pid) {
  // Linux lists one limit per line here, as a name followed by the soft value, the hard value and
  // the unit.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("Max open files", 0) != 0) continue;
    // "Max open files" is 14 characters long, so what remains starts with the padding before the
    // soft value. The values stay strings because a limit can also read "unlimited".
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  // Two empty strings when the process is gone or the line is absent, so a comparison with real
  // numbers fails instead of passing by accident.
  return {};
}

TEST_F(ProxyFaults, RunningOutOfDescriptorsDoesNotEndTheServer) {
  // Soft and hard limit are equal, which leaves no room for the raising that the next test checks.
  // prlimit replaces itself with the command it runs, so the limits can be read under the same
  // pid.
  ProxyProcess& p = start({"prlimit", "--nofile=256:256", "--"});
  EXPECT_EQ(descriptorLimits(p.pid()), (std::pair<std::string, std::string>{"256", "256"}));
  std::vector<int> idle;
  // 300 connections against a limit of 256, part of which the process needs for its own files:
  // accepting has to fail before the last one is taken.
  for (int i = 0; i < 300; ++i) idle.push_back(connectWithoutWaiting(p.port()));
  ASSERT_TRUE(p.waitForOutput("accept error (going on): ", std::chrono::seconds(10))) << p.output();
  // -1 is the result expected while the process is still running after the half second; an accept
  // loop that gave up would show up here as an exit.
  EXPECT_EQ(p.waitForExit(std::chrono::milliseconds(500)), -1) << p.output();
  // Closing the client ends lets the proxy drop its own ends and get descriptors back, which the
  // page fetch below depends on.
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(p.waitUntilServing()) << p.output();
  HttpAnswer page = httpGet(p.port(), "/main.php", kCookie);
  EXPECT_EQ(page.code, 200);
  EXPECT_NE(page.body.find("page /main.php"), std::string::npos) << page.raw;
  EXPECT_EQ(p.output().find("mainError"), std::string::npos) << p.output();
}

TEST_F(ProxyFaults, SoftDescriptorLimitIsRaisedToTheHardOne) {
  // The two limits start out different, so reading 2048 for both shows that the process raised the
  // soft one itself.
  ProxyProcess& p = start({"prlimit", "--nofile=256:2048", "--"});
  EXPECT_EQ(descriptorLimits(p.pid()), (std::pair<std::string, std::string>{"2048", "2048"}));
}

std::string longHead() {
  std::string s = "GET /main.php HTTP/1.1\r\nCookie: PHPSESSID=abc123\r\n";
  while (s.size() < 70 * 1024) s += "X-Filler: " + std::string(100, 'f') + "\r\n";
  return s + "\r\n";
}

TEST_F(ProxyFaults, UnreadableRequestsAreAnsweredAndPrinted) {
  ProxyProcess& p = start();
  const std::string tail = "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  // The two oversized heads print the same message but differ in status: 414 when the request line
  // itself does not end, 431 when it does and the headers run on. The last case declares 16777217
  // bytes, one more than 16 MiB, and sends three, so the refusal must rest on the declared length.
  struct Case {
    std::string request;
    std::string status_line;
    std::string reason;
    std::string printed;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", "The request line cannot be read.",
       "recverror ErrorParse \"parseRequestHead Request command line parse failure: GARBAGE\""},
      // The quoted request line is cut where the line ends: the cookie after
      // a bare CR never reaches the output.
      {"GET /%zz\rCookie: PHPSESSID=secretvalue\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "The request line cannot be read.",
       "recverror ErrorParse \"parseRequestHead Request command line parse failure: GET /%zz\""},
      {"GET /main.php?a=%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "The request line cannot be read.",
       "recverror ErrorParse \"parseRequestHead Request command line parse failure: GET /main.php?a=%zz HTTP/1.1\""},
      {"POST /main.php HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "The request's Content-Length is not a number.",
       "recverror ErrorParse \"unrecognized Content-Length value abc\""},
      {"POST /main.php HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request",
       "A request header line cannot be read.",
       "recverror ErrorParse \"parseRequestHead Header line with a bad name: Content-Length : 5\""},
      {"POST /main.php HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "The request's Transfer-Encoding is not supported.",
       "recverror ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
      {"POST /main.php HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "The request's Content-Length is not a number.", "recverror ErrorParse \"unrecognized Content-Length value -5\""},
      // Refused at once: the body it names is never waited for.
      {"POST /main.php HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "The request's Content-Length is not a number.",
       "recverror ErrorParse \"unrecognized Content-Length value 12abc\""},
      {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long",
       "The request line is too long.", "recverror ErrorParse \"receiveHTTP Message head too large\""},
      {longHead(), "HTTP/1.1 431 Request Header Fields Too Large", "The request head is too large.",
       "recverror ErrorParse \"receiveHTTP Message head too large\""},
      {"POST /main.php HTTP/1.1\r\nContent-Length: 16777217\r\n\r\nabc", "HTTP/1.1 413 Content Too Large",
       "The request body is too large.", "recverror ErrorParse \"receiveHTTP Message body too large\""},
  };
  for (const Case& c : cases) {
    HttpAnswer a = rawExchange(p.port(), c.request, std::chrono::seconds(10));
    // The whole answer is compared byte for byte, so an extra header or a changed order fails too.
    EXPECT_EQ(a.raw, c.status_line + "\r\n" + tail + c.reason + "\n") << c.printed;
    // The added line end pins down where the message stops: anything printed after the closing
    // quote would break the match.
    EXPECT_TRUE(p.waitForOutput(c.printed + "\n")) << c.printed << "\n" << p.output();
  }
  // A browser that sends nothing is not answered.
  EXPECT_EQ(rawExchange(p.port(), "", std::chrono::seconds(5)).raw, "");
  // A connection closed without a byte is reported as ErrorClosed, apart from the ErrorParse of
  // the cases above.
  EXPECT_TRUE(p.waitForOutput("recverror ErrorClosed\n"));
  EXPECT_EQ(p.output().find("secretvalue"), std::string::npos);
  // One process took all the cases, so this also shows that none of them stopped it from serving.
  EXPECT_EQ(httpGet(p.port(), "/quorvel-test").body, "Quorvel is alive.");
}

// Sends `request`, ends the sending direction as a browser that gave up would,
// and reads what comes back until the server closes.
std::string halfClosedExchange(int port, const std::string& request) {
  const int fd = connectLoopback(port);
  // This text cannot equal an HTTP answer, so the caller's comparison fails and names the cause.
  if (fd < 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Bounds each recv to ten seconds. When it runs out, recv returns -1 and the loop below ends as
  // it would on a close, so a server that never answers gives an empty or partial string, not a
  // hang.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST_F(ProxyFaults, RequestsCutOffByTheBrowserAreRefusedAndNeverReachTheGame) {
  ProxyProcess& p = start();
  const std::string head = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                           "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
  // Each request stops at a different stage of reading, and some would look usable if the cut went
  // unnoticed. cut3 ends inside the cookie value. cut5 declares 6 body bytes and sends 5, leaving
  // a plausible "qty=1". cut6 sends a complete chunk but no closing zero chunk.
  struct Case {
    std::string request;
    std::string reason;
  } cases[] = {
      {"GET /cut1.php?x=1 HTT", "The request was cut off in its request line."},
      {"GET /cut2.php?x=1 HTTP/1.1\r\nCookie: PHPSESSID=abc123\r\nHo", "The request was cut off in a header line."},
      {"GET /cut3.php HTTP/1.1\r\nCookie: PHPSESS", "The request was cut off in a header line."},
      {"GET /cut4.php HTTP/1.1\r\nCookie: PHPSESSID=abc123\r\n", "The request was cut off before the end of its head."},
      {"POST /cut5.php HTTP/1.1\r\nCookie: PHPSESSID=abc123\r\nContent-Length: 6\r\n\r\nqty=1",
       "The request body was cut off."},
      {"POST /cut6.php HTTP/1.1\r\nCookie: PHPSESSID=abc123\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nqty=1\r\n",
       "The request body was cut off."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(halfClosedExchange(p.port(), c.request), head + c.reason + "\n");
  }
  // Whole requests of the same session still go through; none of the cut ones did.
  EXPECT_EQ(httpGet(p.port(), "/main.php", kCookie).code, 200);
  // The paths share the prefix "/cut" so that one search covers all six.
  EXPECT_EQ(game_.requestsMatching("/cut").size(), 0u);
  const std::string out = p.output();
  // Counts the matches by searching again from one past the last hit. Equality with the number of
  // cases means one report for each cut request and none for the whole one.
  std::size_t lines = 0;
  for (std::size_t at = out.find("recverror ErrorParse"); at != std::string::npos;
       at = out.find("recverror ErrorParse", at + 1))
    ++lines;
  EXPECT_EQ(lines, std::size(cases)) << out;
}

TEST_F(ProxyFaults, ABrowserThatNeverReadsItsAnswerIsLetGo) {
  // Has to be set before start(), since the process gets its environment at launch. One second
  // keeps the test short.
  extra_env_["QUORVEL_BROWSER_WRITE_SECONDS"] = "1";
  // 24 MiB, far more than the small receive window and the socket buffers are meant to absorb, so
  // the proxy cannot finish writing.
  game_.setPage("/big.php", std::string(24 << 20, 'x'));
  ProxyProcess& p = start();
  // A tiny receive window: the answer stalls once the socket buffers are full.
  const int fd = connectLoopback(p.port(), 4096);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /big.php HTTP/1.1\r\nHost: localhost\r\n" + std::string(kCookie) + "\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The limit runs from the last progress, once the answer has begun.
  pollfd ready{fd, POLLIN, 0};
  // Waits for the first bytes without reading them: reading would open the window again and count
  // as progress.
  ASSERT_EQ(::poll(&ready, 1, 20000), 1) << p.output();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.waitForOutput("proxyError IO: ", std::chrono::seconds(6))) << p.output();
  const auto waited = std::chrono::steady_clock::now() - began;
  // The limit is one second. The lower bound leaves 100 ms because the test's clock starts only
  // once it notices the first bytes, and the upper one allows for delay in seeing the output.
  EXPECT_GT(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_NE(p.output().find("proxyError IO: send: no progress within the time limit: Connection timed out\n"), std::string::npos)
      << p.output();
  std::size_t printed = 0;
  for (std::size_t at = p.output().find("proxyError IO: "); at != std::string::npos;
       at = p.output().find("proxyError IO: ", at + 1))
    ++printed;
  // A single stalled answer is to give a single line, not one for each attempt to write.
  EXPECT_EQ(printed, 1u) << p.output();
  // The connection is closed: what was buffered arrives, then the end.
  std::size_t received = 0;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly end and a negative value an error such as a reset; either one means
    // nothing more will come.
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Fewer bytes than the page holds proves that the answer was abandoned, not merely delivered
  // late.
  EXPECT_LT(received, std::size_t{24} << 20);
  EXPECT_EQ(httpGet(p.port(), "/quorvel-test").body, "Quorvel is alive.");
}

TEST_F(ProxyFaults, SettingsOutOfRangeEndStartUp) {
  // The values cover one below the lowest, one above the highest (86401 against 86400), a fraction
  // and a word. The expected text repeats the value as given, so the message has to quote the
  // setting unchanged.
  struct Case {
    const char* name;
    const char* value;
    const char* printed;
  } cases[] = {
      {"QUORVEL_BROWSER_WRITE_SECONDS", "0",
       "QUORVEL_BROWSER_WRITE_SECONDS must be a whole number from 1 to 3600, not 0"},
      {"QUORVEL_BROWSER_WRITE_SECONDS", "1.5",
       "QUORVEL_BROWSER_WRITE_SECONDS must be a whole number from 1 to 3600, not 1.5"},
      {"QUORVEL_MAX_SESSIONS", "0",
       "QUORVEL_MAX_SESSIONS must be a whole number from 1 to 1000000, not 0"},
      {"QUORVEL_MAX_SESSIONS", "many",
       "QUORVEL_MAX_SESSIONS must be a whole number from 1 to 1000000, not many"},
      {"QUORVEL_SESSION_IDLE_SECONDS", "86401",
       "QUORVEL_SESSION_IDLE_SECONDS must be a whole number from 1 to 86400, not 86401"},
  };
  for (const Case& c : cases) {
    // Assignment replaces the whole map, so each process sees only its own bad setting and an
    // earlier one cannot cause the exit.
    extra_env_ = {{c.name, c.value}};
    // Built directly because start() expects a process that serves, while this one must end with
    // status 1.
    ProxyProcess p(dir_, env());
    EXPECT_EQ(p.waitForExit(), 1) << c.name << " " << c.value;
    EXPECT_NE(p.output().find(c.printed), std::string::npos) << p.output();
  }
}

TEST_F(ProxyFaults, AnHttpsGameServerIsSpokenToOverVerifiedTlsOnly) {
  // The session cookie and the password never go out in the clear: pages,
  // the status query, the login and redirects on the game's host all take
  // verified TLS at the address's own port, and an upstream proxy is
  // bypassed for them.
  TestCa ca;
  // `tls` keeps ownership and the servers below get only the raw pointer, so it is declared
  // outside the loop to outlive them.
  SslCtxPtr tls = loopbackServerContext(ca);
  for (const bool with_proxy : {false, true}) {
    SCOPED_TRACE(with_proxy ? "with an upstream proxy" : "direct");
    FakeGameServer secure(FakeHttpServer::Options{"127.0.0.1", tls.get()});
    FakeHttpServer plain;  // stands at the login port and for the proxy
    const std::string base = "https://127.0.0.1:" + std::to_string(secure.server().port());
    // One redirect is a full address on the same host and port, the other only a path; both have
    // to be followed over TLS.
    secure.setRedirect("/far.php", base + "/landing.php");
    secure.setRedirect("/near.php", "/inventory.php");
    // The map is replaced in each round, so the proxy setting does not carry over.
    // QUORVEL_HTTPS_PORT names the plain server on purpose: a login that used it instead of the
    // address's own port would show up in that server's connection count.
    extra_env_ = {{"QUORVEL_SERVER", base + "/"},
                  {"QUORVEL_CA_FILE", ca.caFile()},
                  {"QUORVEL_HTTPS_PORT", std::to_string(plain.port())}};
    if (with_proxy) extra_env_["QUORVEL_USE_PROXY_SERVER"] = "127.0.0.1:" + std::to_string(plain.port());
    ProxyProcess& p = start();

    HttpAnswer login = httpPost(p.port(), "/login.php", "loginname=Tester&password=hunter2value");
    EXPECT_EQ(login.code, 302) << login.raw << p.output();
    EXPECT_NE(login.head.find("Set-Cookie: PHPSESSID=abc123; path=/\r\n"), std::string::npos) << login.head;
    for (const char* page : {"/main.php", "/charpane.php", "/main.php"}) {
      EXPECT_NE(httpGet(p.port(), page, kCookie).body.find(std::string("page ") + page), std::string::npos) << page;
    }
    EXPECT_NE(httpGet(p.port(), "/far.php", kCookie).body.find("page /landing.php"), std::string::npos);
    EXPECT_NE(httpGet(p.port(), "/near.php", kCookie).body.find("page /inventory.php"), std::string::npos);

    for (const char* path : {"/login.php", "/api.php", "/main.php", "/charpane.php", "/landing.php",
                             "/inventory.php"}) {
      EXPECT_FALSE(secure.requestsMatching(path).empty()) << path;
    }
    // Exactly one POST means the password was sent once and not repeated when the login was
    // redirected. The ASSERT also guards the indexing of posts[0] below.
    const std::vector<ReceivedRequest> posts = secure.requestsMatching("POST ");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].request_line.find("/login.php"), std::string::npos);
    EXPECT_NE(posts[0].body.find("password=hunter2value"), std::string::npos);
    // A plain byte at the TLS server would have been a failed handshake.
    EXPECT_EQ(secure.server().tlsHandshakeFailures(), 0u);
    EXPECT_EQ(plain.connectionCount(), 0u);
    EXPECT_EQ(game_.server().connectionCount(), 0u);
    // `proxy_` belongs to the fixture and would outlive this round's servers, so the process is
    // ended here, before they are destroyed and before the next start().
    proxy_.reset();
  }
}

TEST_F(ProxyFaults, BadChunkSizeFromTheGameIsAFailedFetch) {
  // "zz" is not a hexadecimal chunk size, so the body cannot be read although the status line and
  // headers are well formed.
  game_.setRawReply("/bad.php",
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "zz\r\nhello\r\n0\r\n\r\n");
  ProxyProcess& p = start();
  HttpAnswer a = httpGet(p.port(), "/bad.php", kCookie);
  // The browser still gets a 200: the failure is reported inside the page, as the next two checks
  // show, and not as an HTTP error.
  EXPECT_EQ(a.code, 200);
  EXPECT_NE(a.body.find("{ Quorvel page processing. }"), std::string::npos) << a.raw;
  EXPECT_NE(a.body.find("process-page.lua exception: "), std::string::npos) << a.raw;
  EXPECT_TRUE(p.waitForOutput("Exception while processing page[/bad.php]: ")) << p.output();
  // The session goes on with the next page.
  EXPECT_NE(httpGet(p.port(), "/main.php", kCookie).body.find("page /main.php"), std::string::npos);
}

TEST_F(ProxyFaults, EmptyDataDirectorySettingCountsAsUnset) {
  // Where the database would land if the empty setting were taken as a path prefix: "" +
  // "/logs/raw/..." starts at the root of the file system.
  const std::string at_root = "/logs/raw/Tester-5.ascension-log.sqlite3";
  // A file that was there beforehand says nothing about this run, so the check at the end is made
  // only if the path was free.
  const bool was_at_root = std::filesystem::exists(at_root);
  auto e = env();
  e["QUORVEL_DIRECTORY"] = "";
  // Points the fallback directory under HOME into the test's own directory, so the run leaves the
  // real home alone.
  e["HOME"] = dir_.path() + "/home";
  proxy_ = std::make_unique<ProxyProcess>(dir_, e);
  ASSERT_TRUE(proxy_->waitUntilServing()) << proxy_->output();
  EXPECT_EQ(httpGet(proxy_->port(), "/main.php", kCookie).code, 200);
  const std::string db = "home/.quorvel/logs/raw/Tester-5.ascension-log.sqlite3";
  // The database may appear after the page has been answered, so this looks up to 100 times, 50 ms
  // apart, about five seconds in all.
  for (int i = 0; i < 100 && !dir_.exists(db); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(dir_.exists(db)) << proxy_->output();
  if (!was_at_root) {
    EXPECT_FALSE(std::filesystem::exists(at_root));
  }
}

TEST_F(ProxyFaults, MissingLogDirectoryIsCreated) {
  // remove_all accepts a path that does not exist, so the test holds whether or not the set-up
  // made the directory.
  std::filesystem::remove_all(dir_.path() + "/logs");
  ProxyProcess& p = start();
  EXPECT_EQ(p.output().find("mainError"), std::string::npos) << p.output();
  EXPECT_EQ(httpGet(p.port(), "/main.php", kCookie).code, 200);
  EXPECT_TRUE(dir_.exists("logs/info/files-downloaded.txt"));
  EXPECT_TRUE(dir_.exists("logs/info/timing-log.txt"));
}

TEST_F(ProxyFaults, PageLoadIsTimedWithAutomationOff) {
  // The order matters: one page is loaded with automation on, then the setting is switched off,
  // then a second page is loaded. The queries on=1 and off=1 tell the two loads apart in the
  // timing log.
  ProxyProcess& p = start();
  ASSERT_EQ(httpGet(p.port(), "/main.php?on=1", kCookie).code, 200);
  EXPECT_EQ(httpGet(p.port(),
                    "/custom-settings?pwd=" + kPwd +
                        "&action=set+state&stateset=character&name=setting:+run+automation+scripts&value=no",
                    kCookie)
                .body,
            "Empty page.");
  ASSERT_EQ(httpGet(p.port(), "/main.php?off=1", kCookie).code, 200);
  // The end line comes last: the start line can be in the file well before it.
  const std::string timing = dir_.readOnceItHolds("logs/info/timing-log.txt", "<] run getpage for: /main.php?off=1");
  // A start and an end line for the page loaded by the road itself, none
  // while the scripts load it.
  std::size_t first = timing.find("run getpage for: /main.php?off=1");
  // Must stop the test here: with npos, `first + 1` would wrap to 0 and the next search would
  // start from the beginning.
  ASSERT_NE(first, std::string::npos) << timing;
  EXPECT_NE(timing.find("run getpage for: /main.php?off=1", first + 1), std::string::npos) << timing;
  EXPECT_EQ(timing.find("run getpage for: /main.php?on=1"), std::string::npos) << timing;
}

// Holds the process in its loading phase by letting the downloads of its data files hang. SetUp
// replaces the base version without calling it, because that one marks the data files as fresh.
class ProxyWhileLoading : public ProxyFaults {
 protected:
  void SetUp() override {
    dir_.copyShippedScripts();
    stalled_.setHandler([](const ReceivedRequest&) {
      FakeReply r;
      r.bytes = httpReply(404, "Not Found", "");
      // Every request is held for 15 seconds before its 404, which is the time the tests have to
      // observe the loading phase.
      r.delay = std::chrono::milliseconds(15000);
      return r;
    });
    auto e = env();
    e["QUORVEL_DATA_SOURCE_URL"] = stalled_.baseUrl() + "/";
    e["QUORVEL_DATA_MIRROR_URL"] = stalled_.baseUrl() + "/";
    proxy_ = std::make_unique<ProxyProcess>(dir_, e);
    // Keeps trying until an answer with a status arrives, since an attempt made before the process
    // listens throws. The pauses add up to ten seconds at most. start() would not do here, as it
    // waits for a process that is past loading.
    for (int i = 0; i < 200 && loading_.code == 0; ++i) {
      try {
        loading_ = httpGet(proxy_->port(), "/quorvel-test");
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  FakeHttpServer stalled_;
  HttpAnswer loading_;
};

TEST_F(ProxyWhileLoading, EveryBrowserStillThereGetsTheLoadingPage) {
  // Compared as raw bytes: the space after 503 stays although the reason phrase is empty, and
  // there is no Connection header, unlike in the refusals after loading.
  const std::string page =
      "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
      "Error: Quorvel is still loading data files. Try again in a minute.";
  EXPECT_EQ(loading_.raw, page);
  // These kinds of request get a 400 or 414 once loading is over; here the loading page takes
  // precedence and no recverror is printed.
  for (std::string request : {std::string("GARBAGE\r\n\r\n"), std::string("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"),
                              "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n"})
    EXPECT_EQ(rawExchange(proxy_->port(), request, std::chrono::seconds(10)).raw, page) << request.substr(0, 40);
  EXPECT_EQ(proxy_->output().find("recverror"), std::string::npos) << proxy_->output();
  // Another name is refused even now.
  EXPECT_EQ(rawExchange(proxy_->port(), "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n").code, 403);
}

TEST_F(ProxyWhileLoading, ABrowserThatLeavesIsAProxyError) {
  // Without a 503 the process would not have been loading, and the checks below would say nothing
  // about that phase.
  ASSERT_EQ(loading_.code, 503);
  // The same silent browser is reported as "recverror ErrorClosed" after loading; in this phase it
  // is the failed exchange that is printed, as a proxyError.
  EXPECT_EQ(rawExchange(proxy_->port(), "", std::chrono::seconds(5)).raw, "");
  EXPECT_TRUE(proxy_->waitForOutput("proxyError IO: ")) << proxy_->output();
  EXPECT_EQ(proxy_->output().find("recverror"), std::string::npos) << proxy_->output();
}

}  // namespace
}  // namespace quorvel::testing
