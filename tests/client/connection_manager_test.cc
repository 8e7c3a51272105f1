/*
 * Runs the connection manager against a fake server and checks which connection carries each
 * request and what outcome its slot gets. A test scripts the server's replies, sends items without
 * waiting, then awaits the slots and compares the server's list of connection and path pairs.
 * Connection indexes start at 0, so a 1 in that list means the manager renewed. The cases cover
 * renewal, resending, time limits, failures and cleanup.
 */
#include "client/connection_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/exceptions.h"
#include "http/request_builder.h"
#include "tests/client/connection_manager_fixture.h"

namespace quorvel {
namespace {

using namespace std::chrono;
using testing::FakeReply;
using testing::ReceivedRequest;
using testing::httpReply;

// "/" + std::to_string(i), appended piece by piece: g++ 12 warns
// (-Wrestrict, a false positive) on a chain of temporaries that starts with a literal.
std::string numberedPath(int i) {
  std::string path = "/";
  path += std::to_string(i);
  return path;
}

TEST_F(ConnectionManagerTest, PipelinesInOrderOnOneConnection) {
  server.setHandler(echo);
  auto m = manager();
  std::vector<Pending> pending;
  // All ten are handed over before any outcome is awaited, so they can share the connection while
  // replies are outstanding.
  for (int i = 0; i < 10; ++i) pending.push_back(send(*m, "/p" + std::to_string(i) + ".php"));
  for (const Pending& p : pending) expectBody(p, p.path);
  ASSERT_EQ(server.connectionCount(), 1u);
  auto s = seen();
  ASSERT_EQ(s.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s[i], std::make_pair(std::size_t{0}, "/p" + std::to_string(i) + ".php"));
  const ReplyOutcome outcome = await(send(*m, "/x"));
  ASSERT_TRUE(outcome.reply);
  const HttpReply& reply = *outcome.reply;
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.uri.text(), server.baseUrl() + "/x");
  // The body is the path "/x", which is two bytes long.
  EXPECT_EQ(reply.headers.front(), (std::pair<std::string, std::string>("Content-Length", "2")));
}

TEST_F(ConnectionManagerTest, RenewsAfterTheEightiethReply) {
  server.setHandler(echo);
  auto m = manager();
  std::vector<Pending> pending;
  for (int i = 1; i <= 85; ++i) pending.push_back(send(*m, numberedPath(i)));
  for (const Pending& p : pending) expectBody(p, p.path);
  auto s = seen();
  ASSERT_EQ(s.size(), 85u);
  for (int i = 1; i <= 85; ++i) {
    // Requests 1 to 80 belong to connection 0 and 81 to 85 to connection 1; s is indexed from 0,
    // hence i - 1.
    EXPECT_EQ(s[i - 1], std::make_pair(std::size_t{i <= 80 ? 0u : 1u}, numberedPath(i)));
  }
}

TEST_F(ConnectionManagerTest, ConnectionCloseReplyRenewsAndResendsTheRequestsBehindIt) {
  server.setHandler([](const ReceivedRequest& r) {
    // The last field makes the server close the connection once this reply is sent.
    if (pathOf(r) == "/close") return FakeReply{httpReply(200, "OK", "/close", {{"Connection", "close"}}), {}, true};
    // Slow enough that the requests behind are written before the close.
    return FakeReply{httpReply(200, "OK", pathOf(r)), milliseconds(pathOf(r) == "/1" ? 100 : 0)};
  });
  auto m = manager();
  // A braced list is evaluated left to right, so the four sends happen in the order written.
  std::vector<Pending> pending{send(*m, "/1"), send(*m, "/close"), send(*m, "/3"), send(*m, "/4")};
  for (const Pending& p : pending) expectBody(p, p.path);
  // The server lists "/3" and "/4" only on connection 1, since it stopped handling requests on
  // connection 0 after the close.
  EXPECT_EQ(seen(), (std::vector<std::pair<std::size_t, std::string>>{{0, "/1"}, {0, "/close"}, {1, "/3"}, {1, "/4"}}));
  // The requests behind the close did reach the first connection once.
  EXPECT_NE(server.received(0).find("/4 HTTP/1.1"), std::string::npos);
}

TEST_F(ConnectionManagerTest, OtherConnectionValuesKeepTheConnection) {
  server.setHandler([](const ReceivedRequest& r) {
    // The value is matched by case: "Close" with a capital must not end the connection, unlike
    // "close" in the test before.
    return FakeReply{httpReply(200, "OK", pathOf(r), {{"Connection", pathOf(r) == "/a" ? "Close" : "keep-alive"}})};
  });
  auto m = manager();
  expectBody(send(*m, "/a"), "/a");
  expectBody(send(*m, "/b"), "/b");
  expectBody(send(*m, "/c"), "/c");
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(ConnectionManagerTest, IdleRuleUsesTheInjectedClock) {
  server.setHandler(echo);
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);  // milliseconds
  ConnectionManagerOptions options;
  // The lambda holds its own share of the counter, so the clock stays valid for as long as the
  // manager keeps the options. The counter is atomic because the manager's threads may read it
  // while the test stores.
  options.clock = [clock] { return TimePoint(milliseconds(clock->load())); };
  auto m = manager(options);
  expectBody(send(*m, "/1"), "/1");
  clock->store(60000);  // exactly 60 s after the last reply: kept
  expectBody(send(*m, "/2"), "/2");
  EXPECT_EQ(server.connectionCount(), 1u);
  // Idle time counts from the reply at 60000, not from the opening of the connection: 120001 -
  // 60000 = 60001 ms, one past the limit.
  clock->store(120001);  // more than 60 s: a new connection
  expectBody(send(*m, "/3"), "/3");
  EXPECT_EQ(seen(), (std::vector<std::pair<std::size_t, std::string>>{{0, "/1"}, {0, "/2"}, {1, "/3"}}));
  // The connection left behind is closed and its reader ends.
  EXPECT_TRUE(server.waitForClosed(0));
  EXPECT_TRUE(waitFor([&] { return m->stats().readers_running == 1 && m->stats().connections_open == 1; }));
}

TEST_F(ConnectionManagerTest, RequestMeetingAConnectionClosedWhileIdleIsSentOnceMore) {
  // The server closes after the first reply without saying so.
  server.addReply(FakeReply{httpReply(200, "OK", "first"), {}, true});
  server.setHandler(echo);
  auto m = manager();
  expectBody(send(*m, "/1"), "first");
  // Without this wait "/2" could be sent before the close, and the test would not reliably meet a
  // connection that ended while idle.
  ASSERT_TRUE(server.waitForClosed(0));
  expectBody(send(*m, "/2"), "/2");
  EXPECT_EQ(seen(), (std::vector<std::pair<std::size_t, std::string>>{{0, "/1"}, {1, "/2"}}));
}

// Unlike the request without a form in the test before, this one may have changed something on the
// server, so it fails instead of being repeated.
TEST_F(ConnectionManagerTest, PostClosedBeforeAnyByteIsNeverSentAgain) {
  server.addReply(FakeReply{"", {}, true});
  server.setHandler(echo);
  auto m = manager();
  ReplyOutcome o = await(send(*m, "/post", Params{{"a", "1"}}));
  EXPECT_EQ(failureText(o), "user error (The game server closed the connection before replying to " +
                                server.baseUrl() + "/post; the request was not sent again)");
  EXPECT_EQ(seen(), (std::vector<std::pair<std::size_t, std::string>>{{0, "/post"}}));
  // The manager goes on with a fresh connection.
  expectBody(send(*m, "/next"), "/next");
}

TEST_F(ConnectionManagerTest, ReplyWithoutLengthEndsTheConnection) {
  server.addReply(FakeReply{testing::httpReplyNoLength(200, "OK", "to the end"), {}, true});
  server.setHandler(echo);
  auto m = manager();
  ::testing::internal::CaptureStdout();
  // With no length given, only the close marks the end of the body, so the connection cannot carry
  // "/2".
  expectBody(send(*m, "/1"), "to the end");
  expectBody(send(*m, "/2"), "/2");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen(), (std::vector<std::pair<std::size_t, std::string>>{{0, "/1"}, {1, "/2"}}));
}

TEST_F(ConnectionManagerTest, SilentServerFailsTheSlotAfterTheTimeLimit) {
  // An empty reply with the close flag off and the last flag on keeps the connection open and
  // silent, so only the time limit can end the wait.
  server.addReply(FakeReply{"", {}, false, true});
  server.setHandler(echo);
  ConnectionManagerOptions options;
  options.reply_time_limit = milliseconds(300);
  auto m = manager(options);
  const auto start = steady_clock::now();
  Pending silent = send(*m, "/silent");
  Pending behind = send(*m, "/behind");
  ReplyOutcome o = await(silent);
  ASSERT_TRUE(o.failure);
  // The lower bound leaves 50 ms of slack under the 300 ms limit.
  EXPECT_GE(steady_clock::now() - start, milliseconds(250));
  try {
    o.get();
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), "No reply from the game server within 300 ms");
  }
  // The request written behind it may have reached the server: it is not
  // sent again, and the next one goes out on a new connection.
  EXPECT_EQ(failureText(await(behind)), "user error (The connection to the game server was lost before the reply to " +
                                            server.baseUrl() + "/behind; the request was not sent again)");
  expectBody(send(*m, "/next"), "/next");
  // "/behind" is absent: the server was still holding "/silent" and never handled it, and the
  // manager did not repeat it.
  EXPECT_EQ(seen(), (std::vector<std::pair<std::size_t, std::string>>{{0, "/silent"}, {1, "/next"}}));
}

TEST_F(ConnectionManagerTest, UnreachableServerFailsEveryRequest) {
  // A port that was free a moment ago: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the system choose a free one; getsockname
  // then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string key = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto m = makeConnChan(key);
  // Repeating shows that one failed connect does not leave the manager stuck: each request gets
  // its own failure.
  for (int i = 0; i < 3; ++i) {
    const Uri uri = *Uri::parse(key + "x");
    auto [u, request] = buildRequest("agent", std::nullopt, uri, std::nullopt, true);
    ReplyOutcome o = sendAndWait(*m, u, request, RefType{});
    EXPECT_TRUE(o.failure);
    // A failed connect surfaces as the system's error, not as the UserError seen for time limits.
    EXPECT_THROW(o.get(), std::system_error);
  }
  // Attempts that fail are not counted as opened connections.
  EXPECT_EQ(m->stats().connections_opened, 0);
}

TEST_F(ConnectionManagerTest, InterimAndExpectationRepliesNeverSendTheBodyTwice) {
  // Two messages arrive for one request. Were the 100 taken as the reply, "/a" would get an empty
  // body and "done" would go to "/b".
  server.addReply(FakeReply{"HTTP/1.1 100 Continue\r\n\r\n" + httpReply(200, "OK", "done")});
  server.addReply(FakeReply{httpReply(417, "Expectation Failed", "no")});
  server.setHandler(echo);
  auto m = manager();
  expectBody(send(*m, "/a", Params{{"k", "body-one"}}), "done");
  ReplyOutcome o = await(send(*m, "/b", Params{{"k", "body-two"}}));
  ASSERT_TRUE(o.reply);
  EXPECT_EQ(o.reply->code, 417);
  expectBody(send(*m, "/c"), "/c");
  const std::string all = server.receivedAll();
  // Counts over the raw bytes of all connections, so a body sent again on a second connection
  // would show up as well.
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("k=body-one"), 1u);
  EXPECT_EQ(count("k=body-two"), 1u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(ConnectionManagerTest, ProxyKeyConnectsToItsPort) {
  server.setHandler(echo);
  // The key names where to connect, while the request's own host, game.example, is left for the
  // proxy and appears in full in the request line.
  auto m = makeConnChan("proxy://127.0.0.1:" + std::to_string(server.port()) + "/");
  const Uri uri = *Uri::parse("http://game.example/main.php");
  auto [u, request] = buildRequest("agent", std::nullopt, uri, std::nullopt, true);
  ReplyOutcome o = sendAndWait(*m, u, request, RefType{});
  ASSERT_TRUE(o.reply);
  EXPECT_EQ(server.requests().at(0).request_line, "GET http://game.example/main.php HTTP/1.1");
}

TEST_F(ConnectionManagerTest, LargeRequestsAndRepliesPipelineWithoutStalling) {
  // More bytes in both directions than the socket buffers hold: the reader
  // must go on reading while the writer is blocked in a write.
  const std::string big(512 * 1024, 'r');
  server.setHandler([&](const ReceivedRequest& r) { return FakeReply{httpReply(200, "OK", pathOf(r) + big)}; });
  auto m = manager();
  std::vector<Pending> pending;
  // 24 bodies of 512 KiB make 12 MiB in each direction.
  for (int i = 0; i < 24; ++i) pending.push_back(send(*m, numberedPath(i), Params{{"data", big}}));
  for (const Pending& p : pending) expectBody(p, p.path + big);
  EXPECT_EQ(server.connectionCount(), 1u);
}

// The count includes the "." and ".." entries and the descriptor opendir itself uses. That surplus
// is the same on each call, so only differences between two counts mean something.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(ConnectionManagerTest, RenewedConnectionsLeaveNoDescriptorOrThreadBehind) {
  server.setHandler([](const ReceivedRequest& r) {
    // In each round only the item numbered 7 matches, so renewal by the server's close is mixed
    // with renewal by the request limit.
    const bool close = pathOf(r).back() == '7';
    return FakeReply{httpReply(200, "OK", pathOf(r), close ? Headers{{"Connection", "close"}} : Headers{}), {}, close};
  });
  ConnectionManagerOptions options;
  options.requests_per_connection = 5;
  auto m = manager(options);
  expectBody(send(*m, "/warm"), "/warm");
  // Taken after one exchange, so the baseline already includes a live connection and whatever the
  // server and manager keep open.
  const int before = openDescriptors();
  for (int round = 0; round < 10; ++round) {
    std::vector<Pending> pending;
    for (int i = 0; i < 12; ++i) {
      std::string path = numberedPath(round);
      path += '-';
      path += std::to_string(i);
      pending.push_back(send(*m, path));
    }
    for (const Pending& p : pending) expectBody(p, p.path);
  }
  // 121 requests at no more than 5 per connection need at least 25 connections, comfortably above
  // 20.
  EXPECT_GT(m->stats().connections_opened, 20);
  // Only the current connection (and its reader) remain.
  EXPECT_TRUE(waitFor([&] { return m->stats().readers_running <= 1 && m->stats().connections_open <= 1; }));
  // Descriptors are released by other threads shortly after the last reply, so the count is polled
  // instead of read once.
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;
  m.reset();
  server.stop();
}

TEST_F(ConnectionManagerTest, DestroyingTheManagerAnswersWhatIsWaiting) {
  server.addReply(FakeReply{"", {}, false, true});
  Pending p;
  {
    auto m = manager();
    p = send(*m, "/silent");
    // Makes sure the request has reached the server, so the manager is destroyed while a reply is
    // outstanding and not before the item was written.
    ASSERT_TRUE(server.waitForRequests(1));
  }
  // The slot is shared with p and outlives the manager; an unanswered slot would make await report
  // a missing outcome.
  EXPECT_TRUE(await(p, seconds(5)).failure);
}

}  // namespace
}  // namespace quorvel
