// Connections that drop, stall or go idle: what is sent again, what fails,
// and what the manager lets go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tests/client/connection_manager_fixture.h"
#include "tests/support/reply_road_cases.h"

namespace quorvel {
namespace {

using namespace std::chrono;
using testing::dropBeforeReply;
using testing::neverRead;

class ConnectionRenewalTest : public ConnectionManagerTest {
 protected:
  // How many times the server saw each path.
  std::map<std::string, int> counts() const {
    std::map<std::string, int> out;
    for (const ReceivedRequest& r : server.requests()) ++out[pathOf(r)];
    return out;
  }
  std::string notSentAgain(const std::string& path) const {
    return "The game server closed the connection before replying to " + server.baseUrl() + path +
           "; the request was not sent again";
  }
};

// The server drops a request for /x<n> (reads it, closes without a reply)
// the first n times it sees it; every other request is echoed.
FakeReply dropping(const ReceivedRequest& r, std::map<std::string, int>& seen, std::mutex& mu) {
  const std::string path = pathOf(r);
  if (path.rfind("/x", 0) == 0) {
    std::lock_guard<std::mutex> lock(mu);
    if (seen[path]++ < std::stoi(path.substr(2, 1))) return dropBeforeReply();
  }
  // /slow lets the request behind it be written before this reply.
  return FakeReply{httpReply(200, "OK", path), milliseconds(path.rfind("/slow", 0) == 0 ? 150 : 0)};
}

TEST_F(ConnectionRenewalTest, DroppedRequestsAreSentAgainOnlyWhenSafe) {
  struct Case {
    const char* name;
    bool kept_alive;  // a reply was read on the connection before
    bool pipelined;   // written behind /slow, whose reply was not yet in
    bool post;
    int drops;
    bool answered;
    int times_seen;
    bool without_effect = false;  // the status query
  };
  const Case cases[] = {
      {"GET on a new connection", false, false, false, 1, false, 1},
      {"POST on a new connection", false, false, true, 1, false, 1},
      {"GET first on an idle kept-alive connection", true, false, false, 1, true, 2},
      {"GET on an idle connection dropped twice", true, false, false, 2, false, 2},
      {"POST first on an idle kept-alive connection", true, false, true, 1, false, 1},
      {"GET pipelined behind another", true, true, false, 1, false, 1},
      {"POST pipelined behind another", true, true, true, 1, false, 1},
      {"status query on a new connection", false, false, false, 1, true, 2, true},
      {"status query pipelined behind another", true, true, false, 1, true, 2, true},
      {"status query dropped twice", false, false, false, 2, false, 2, true},
  };
  std::map<std::string, int> drop_counts;
  std::mutex mu;
  server.setHandler([&](const ReceivedRequest& r) { return dropping(r, drop_counts, mu); });
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(c.drops) + "-" + std::to_string(index++);
    auto m = manager();
    if (c.kept_alive) expectBody(send(*m, "/warm" + n), "/warm" + n);
    std::optional<Pending> slow;
    if (c.pipelined) slow = send(*m, "/slow" + n);
    const std::string x = "/x" + n;
    const ReplyOutcome o =
        await(send(*m, x, c.post ? std::optional<Params>(Params{{"buy", "1"}}) : std::nullopt, c.without_effect));
    if (slow) expectBody(*slow, "/slow" + n);
    EXPECT_EQ(failureText(o), c.answered ? "" : "user error (" + notSentAgain(x) + ")");
    EXPECT_EQ(counts()[x], c.times_seen);
    // The manager goes on with a fresh connection.
    expectBody(send(*m, "/next" + n), "/next" + n);
    EXPECT_EQ(counts()["/next" + n], 1);
  }
}

TEST_F(ConnectionRenewalTest, ConnectionClosedWhileIdleIsNoticedBeforeWriting) {
  // The server closes after each first reply without saying so.
  server.setHandler([](const ReceivedRequest& r) {
    const bool first = pathOf(r).rfind("/1", 0) == 0;
    return FakeReply{httpReply(200, "OK", pathOf(r)), {}, first};
  });
  for (bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    const std::string n = post ? "p" : "g";
    auto m = manager();
    expectBody(send(*m, "/1" + n), "/1" + n);
    // The manager may open its connection before the first request, so the
    // connection is known only from the request it carried.
    const std::size_t first = server.requests().back().connection;
    ASSERT_TRUE(server.waitForClosed(first));
    expectBody(send(*m, "/2" + n, post ? std::optional<Params>(Params{{"buy", "1"}}) : std::nullopt), "/2" + n);
    EXPECT_EQ(counts()["/2" + n], 1);
    EXPECT_GT(server.requests().back().connection, first);
  }
}

TEST_F(ConnectionRenewalTest, RequestsPipelinedBehindAFailedReadFailAndTheNextSucceeds) {
  // A length that is not a number: the reader refuses the reply.
  server.addReply(FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxyz", milliseconds(150)});
  server.setHandler(echo);
  auto m = manager();
  Pending bad = send(*m, "/bad");
  Pending behind = send(*m, "/behind", Params{{"buy", "1"}});
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_EQ(failureText(await(bad)), "user error (Pattern match failure in do expression at KoL/HttpLowlevel:360:49-58)");
  EXPECT_EQ(failureText(await(behind)),
            "user error (The connection to the game server was lost before the reply to " + server.baseUrl() +
                "/behind; the request was not sent again)");
  expectBody(send(*m, "/next"), "/next");
  EXPECT_EQ(seen(), (std::vector<std::pair<std::size_t, std::string>>{{0, "/bad"}, {0, "/behind"}, {1, "/next"}}));
}

TEST_F(ConnectionRenewalTest, StalledWriteFailsItsRequestAndTheNextGoesOnANewConnection) {
  server.addReply(neverRead());
  server.setHandler(echo);
  ConnectionManagerOptions options;
  options.reply_time_limit = milliseconds(1000);
  auto m = manager(options);
  Pending big = send(*m, "/big.php", Params{{"data", std::string(16 << 20, 'd')}});
  const auto start = steady_clock::now();  // the request is built and queued: its write starts
  Pending next = send(*m, "/next");
  EXPECT_EQ(failureText(await(big)),
            "user error (Sending " + server.baseUrl() + "/big.php to the game server did not end within 1000 ms)");
  // The page behind it waits for the write's time limit, not for the peer.
  const auto failed_at = steady_clock::now();
  expectBody(next, "/next");
  EXPECT_LT(steady_clock::now() - failed_at, milliseconds(500));
  EXPECT_LT(failed_at - start, milliseconds(1500));
  EXPECT_EQ(counts()["/next"], 1);
  EXPECT_EQ(counts().count("/big.php"), 0u);
}

// A peer that takes a trickle of bytes, a few at a time, and never answers.
class TricklePeer {
 public:
  TricklePeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      char buffer[256];
      while (!stop_ && fd >= 0) {
        if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) break;
        std::this_thread::sleep_for(milliseconds(5));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  ~TricklePeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string key() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ConnectionRenewalTest, WriteToATricklingPeerEndsAtItsLimit) {
  // Every few milliseconds some bytes get through; the write's limit is
  // still one deadline from its start.
  TricklePeer peer;
  ConnectionManagerOptions options;
  options.reply_time_limit = milliseconds(1000);
  auto m = makeConnChan(peer.key(), options);
  const Uri uri = *Uri::parse(peer.key() + "big.php");
  auto [u, request] = buildRequest("agent", std::nullopt, uri, Params{{"data", std::string(16 << 20, 'd')}}, true);
  Pending big{"/big.php", std::make_shared<ReplySlot>()};
  const auto start = steady_clock::now();
  m->send(SendItem{u, request, big.slot, RefType{}});
  EXPECT_EQ(failureText(await(big)), "user error (Sending " + uri.text() + " to the game server did not end within 1000 ms)");
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(1500));
}

TEST_F(ConnectionRenewalTest, DestroyingTheManagerDuringAStalledWriteNeverBlocks) {
  server.addReply(neverRead());
  Pending big;
  auto m = manager();
  big = send(*m, "/big.php", Params{{"data", std::string(16 << 20, 'd')}});
  std::this_thread::sleep_for(milliseconds(300));  // the write is stalled by now
  // Another session thread asking for counters is not held up either.
  EXPECT_GE(m->stats().connections_opened, 1);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> destroyed = done->get_future();
  std::thread([m = std::move(m), done]() mutable {
    m.reset();
    done->set_value();
  }).detach();
  ASSERT_EQ(destroyed.wait_for(seconds(2)), std::future_status::ready);
  EXPECT_TRUE(await(big, seconds(5)).failure);
}

TEST_F(ConnectionRenewalTest, ServerClosingAnIdleConnectionClosesOurSocketAtOnce) {
  server.addReply(FakeReply{httpReply(200, "OK", "first"), {}, true});
  server.setHandler(echo);
  auto m = manager();
  expectBody(send(*m, "/1"), "first");
  EXPECT_TRUE(waitFor([&] { return m->stats().connections_open == 0 && m->stats().readers_running == 0; }))
      << m->stats().connections_open;
  expectBody(send(*m, "/2"), "/2");
}

TEST_F(ConnectionRenewalTest, IdleManagerLetsItsThreadsAndSocketsGoAndReopensOnTheNextRequest) {
  server.setHandler(echo);
  ConnectionManagerOptions options;
  options.release_after = milliseconds(300);
  auto m = manager(options);
  expectBody(send(*m, "/1"), "/1");
  EXPECT_EQ(m->stats().writers_running, 1);
  EXPECT_TRUE(waitFor([&] {
    const auto s = m->stats();
    return s.writers_running == 0 && s.readers_running == 0 && s.connections_open == 0;
  }));
  EXPECT_TRUE(server.waitForClosed(0));
  for (int round = 0; round < 2; ++round) {
    std::vector<Pending> pending;
    for (int i = 0; i < 5; ++i) pending.push_back(send(*m, "/r" + std::to_string(round) + std::to_string(i)));
    for (const Pending& p : pending) expectBody(p, p.path);
    EXPECT_TRUE(waitFor([&] { return m->stats().writers_running == 0 && m->stats().connections_open == 0; }));
  }
  EXPECT_EQ(server.connectionCount(), 3u);
  EXPECT_EQ(m->stats().connections_opened, 3);
}

// A reply the reader refuses fails its page and the connection is renewed
// (what follows it cannot be trusted); one that reads keeps the connection.
TEST_F(ConnectionRenewalTest, RefusedRepliesRenewTheConnection) {
  for (const testing::ReplyRoadCase& c : testing::replyRoadCases()) {
    SCOPED_TRACE(c.name);
    auto m = manager();
    server.addReply(FakeReply{c.reply});
    server.setHandler(echo);
    ::testing::internal::CaptureStdout();
    const ReplyOutcome o = await(send(*m, "/page"));
    expectBody(send(*m, "/next"), "/next");
    ::testing::internal::GetCapturedStdout();
    if (c.failure.empty()) {
      ASSERT_TRUE(o.reply.has_value()) << failureText(o);
      EXPECT_EQ(o.reply->body, c.body);
    } else {
      EXPECT_EQ(failureText(o), "user error (Pattern match failure in do expression at KoL/HttpLowlevel:360:49-58)");
    }
    const std::vector<ReceivedRequest> seen = server.requests();
    ASSERT_GE(seen.size(), 2u);
    const std::size_t page = seen[seen.size() - 2].connection;
    if (c.failure.empty()) {
      EXPECT_EQ(seen.back().connection, page);
    } else {
      EXPECT_GT(seen.back().connection, page);
    }
  }
}

}  // namespace
}  // namespace quorvel
