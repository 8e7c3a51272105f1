/*
 * Checks the socket layer from both ends: how responses are written and closed, how addresses are
 * parsed and connected to, and how listeners are set up. Exact bytes and the number of send calls
 * are checked on an in-memory connection. Real loopback sockets serve for what memory can't show,
 * such as short writes, full queues, stalls and lingering closes. Timing tests use a lower bound
 * to show that a wait took place and a generous upper bound to show that it ended.
 */
#include "http/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>
#include <thread>

#include "base/exceptions.h"
#include "http/http_reader.h"
#include "tests/support/accepted_connection.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/string_conn.h"

namespace quorvel {
namespace {

using testing::FakeHttpServer;
using testing::httpReply;
using testing::StringConn;

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(WriteResponse, ExactBytesInOneCall) {
  StringConn conn("");
  // With an empty reason the status line still keeps the space after the code, as in "HTTP/1.1 503
  // " before the line break. The body has a byte that isn't valid UTF-8, which must go out
  // untouched.
  Response r{503, "", {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}, "loading\xff"};
  writeResponse(*conn, r);
  EXPECT_EQ(conn.sent(),
            "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nloading\xff");
  EXPECT_EQ(conn.transport->sendCalls(), 1u);
  // Output still buffered goes out in the same call, ahead of the response.
  StringConn buffered("");
  (*buffered).connWrite("early ");
  writeResponse(*buffered, Response{200, "", {}, "body"});
  EXPECT_EQ(buffered.sent(), "early HTTP/1.1 200 \r\n\r\nbody");
  EXPECT_EQ(buffered.transport->sendCalls(), 1u);
}

TEST(WriteResponse, VersionHeaderAndClosedStream) {
  StringConn conn("");
  // X-HTTP-Version isn't sent as a header: its value replaces the version in the status line. The
  // other header name is put into its usual capitals.
  writeResponse(*conn, Response{200, "OK", {{"X-HTTP-Version", "HTTP/1.0"}, {"location", "/x"}}, ""});
  EXPECT_EQ(conn.sent(), "HTTP/1.0 200 OK\r\nLocation: /x\r\n\r\n");
  StringConn closed("");
  closed.stream->close();
  writeResponse(*closed, Response{200, "", {}, "body"});  // nothing written, nothing raised
  EXPECT_EQ(closed.sent(), "");
}

// A part before "@" is dropped and a missing port takes the default. A port that is empty, not a
// number, zero or above 65535 makes the whole parse fail instead of falling back to the default.
TEST(ParseAuthority, Forms) {
  EXPECT_EQ(parseAuthority("host.example", 80), (Endpoint{"host.example", 80}));
  EXPECT_EQ(parseAuthority("user:pw@10.0.0.1:3128", 80), (Endpoint{"10.0.0.1", 3128}));
  EXPECT_EQ(parseAuthority("", 80), (Endpoint{"", 80}));
  EXPECT_FALSE(parseAuthority("h:port", 80));
  EXPECT_FALSE(parseAuthority("h:", 80));
  EXPECT_FALSE(parseAuthority("h:0", 80));
  EXPECT_FALSE(parseAuthority("h:70000", 80));
  EXPECT_FALSE(parseAuthority("h:80:81", 80));
}

TEST(OpenTcpConnection, ConnectsToDottedAddressAndPort) {
  FakeHttpServer server;
  server.addReply(httpReply(200, "OK", "hi"));
  auto conn = openTCPConnection(server.upstreamKey());
  EXPECT_TRUE(closeOnExec(static_cast<SocketTransport&>(conn->transport()).fd()));
  Request r;
  r.uri = *Uri::parse("http://127.0.0.1/x");
  r.headers = {{"Host", "127.0.0.1"}};
  // The head is only buffered by the write; without the flush the server would get no request and
  // the read below would wait for a reply.
  conn->connWrite(requestHeadText(r));
  conn->connFlush();
  auto result = switchResponse(*conn, true, true, readResponseHead(*conn), r);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().body, "hi");
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_EQ(server.requests()[0].request_line, "GET http://127.0.0.1/x HTTP/1.1");
  // The proxy form of a key works the same way.
  auto via_proxy_key = openTCPConnection("proxy://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_TRUE(server.waitForConnections(2));
}

// A listener whose accept queue is full drops new handshakes, so an
// unlimited connect would wait for the kernel's retries (minutes).
TEST(OpenTcpConnection, ConnectGivesUpAfterItsLimit) {
  // The last argument asks for the shortest accept queue, so that a few connections fill it.
  Socket listener = listenTcp("127.0.0.1", 0, 0);
  const int port = localPort(listener);
  // Keeps the successful connections open, so that they go on filling the queue while further ones
  // are tried.
  std::vector<Socket> queued;
  bool timed_out = false;
  const auto t0 = std::chrono::steady_clock::now();
  // How many connections fit is up to the kernel, so the loop goes on until one times out. Eight
  // attempts of 300 ms take at most about 2.4 s, which is within the 4 s checked below.
  for (int i = 0; i < 8 && !timed_out; ++i) {
    try {
      queued.push_back(connectTcp("127.0.0.1", port, std::chrono::milliseconds(300)));
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::timed_out);
      // Finding the text at position 0 means that the message starts with it; what the system
      // appends is left open.
      EXPECT_EQ(std::string(e.what()).rfind("connect to 127.0.0.1:" + std::to_string(port), 0), 0u) << e.what();
      timed_out = true;
    }
  }
  EXPECT_TRUE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

// Three kinds of failure stay apart: a name that can't be resolved raises UserError, a malformed
// key InternalError, and a refused connection system_error.
TEST(OpenTcpConnection, Failures) {
  try {
    openTCPConnection("http://no-such-host.invalid/");
    FAIL();
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "user error (openTCPConnection: host lookup failure for \"no-such-host.invalid\")");
  }
  EXPECT_THROW(openTCPConnection("not a uri"), InternalError);
  EXPECT_THROW(openTCPConnection("/relative"), InternalError);
  EXPECT_THROW(openTCPConnection("http://host:notaport/"), InternalError);
  // Nothing listens on the port of a stopped server.
  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  EXPECT_THROW(openTCPConnection("http://127.0.0.1:" + std::to_string(port) + "/"), std::system_error);
}

TEST(Listening, BindsTheGivenAddressAndEveryDescriptorIsCloseOnExec) {
  // Port 0 lets the kernel pick a free port, which localPort then reads back.
  Socket listener = listenTcp("127.0.0.1", 0);
  EXPECT_TRUE(closeOnExec(listener.fd()));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_GT(localPort(listener), 0);
  Socket tcp = makeTcpSocket();
  EXPECT_TRUE(closeOnExec(tcp.fd()));
  int keepalive = 0;
  // getsockname wrote the address length into this variable, so it must be set again to the size
  // of the option value.
  len = sizeof keepalive;
  getsockopt(tcp.fd(), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
  EXPECT_EQ(keepalive, 1);
  EXPECT_THROW(listenTcp("not-an-address", 0), InternalError);
}

TEST(Listening, AddressSetting) {
  // The setting is read again at each call, so changing the environment between calls is enough to
  // see the default and then the override.
  unsetenv("QUORVEL_LISTEN_ADDRESS");
  EXPECT_EQ(listenAddressSetting(), "127.0.0.1");
  setenv("QUORVEL_LISTEN_ADDRESS", "0.0.0.0", 1);
  EXPECT_EQ(listenAddressSetting(), "0.0.0.0");
  unsetenv("QUORVEL_LISTEN_ADDRESS");
}

class Accepted : public testing::AcceptedConnectionTest {
 protected:
  // Reads until the stream ends or fails, so it blocks while the server side stays open. Call it
  // after the server has closed, or on another thread.
  std::string readAll() {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = recv(client_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

TEST_F(Accepted, ResponseThenCloseMarksTheEnd) {
  EXPECT_TRUE(closeOnExec(static_cast<SocketTransport&>(server_->transport()).fd()));
  writeResponse(*server_, Response{200, "", {{"Content-Type", "text/html"}}, "<p>hi</p>"});
  // Input left unread when a socket closes can make TCP reset the connection, and the browser
  // could then lose the response. The test sends such bytes to show that the response still
  // arrives whole.
  send(client_, "late bytes\r\n", 12, MSG_NOSIGNAL);
  shutdown(client_, SHUT_WR);
  closeConnection(*server_);
  EXPECT_EQ(readAll(), "HTTP/1.1 200 \r\nContent-Type: text/html\r\n\r\n<p>hi</p>");
  EXPECT_TRUE(server_->isClosed());
}

TEST_F(Accepted, LargeResponseArrivesWholeThroughShortWrites) {
  // Far more than a socket buffer: the gather write is cut short many times
  // while the browser reads, and must resume at the right byte each time.
  std::string body(3 << 20, '\0');
  // As 7919 % 26 is 15, the letters run a, p, e, ... and repeat only after 26 bytes. A resume at
  // the wrong place thus shows up unless it is off by a multiple of 26, and then a lost or doubled
  // piece still changes the length.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::string received;
  // The reader needs its own thread: with nobody reading, the write of 3 MiB would fill the
  // buffers and block.
  std::thread browser([&] { received = readAll(); });
  writeResponse(*server_, Response{200, "", {{"Content-Type", "text/html"}}, body});
  // The close must come before the join, because the reader returns only at the end of the stream.
  server_->close();
  browser.join();
  // Compares with == so that a failure prints the received size instead of megabytes of body.
  EXPECT_TRUE(received == "HTTP/1.1 200 \r\nContent-Type: text/html\r\n\r\n" + body) << received.size();
}

TEST_F(Accepted, BrowserThatNeverClosesDoesNotHoldTheClose) {
  writeResponse(*server_, Response{200, "", {}, "x"});
  auto start = std::chrono::steady_clock::now();
  // The client neither sends nor closes, so the 200 ms given here are what ends the wait.
  closeConnection(*server_, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(readAll(), "HTTP/1.1 200 \r\n\r\nx");
}

// The accepted socket again, as a transport with a send stall limit.
SocketTransport limitedTransport(const PlainStream& accepted, std::chrono::milliseconds limit) {
  // A duplicate descriptor gives the new transport something of its own to close, while the
  // fixture keeps its own. Both refer to one socket, so the small send buffer set below applies to
  // both.
  int fd = ::dup(static_cast<SocketTransport&>(const_cast<PlainStream&>(accepted).transport()).fd());
  int small = 32 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  return SocketTransport(Socket(fd), limit);
}

TEST_F(Accepted, ASendWithoutProgressForTheLimitFails) {
  SocketTransport limited = limitedTransport(*server_, std::chrono::milliseconds(200));
  const std::string big(16 << 20, 'x');
  // Runs both ways of sending over the same socket. The client never reads, so the second round
  // starts with buffers that the first has already filled.
  for (bool gather : {true, false}) {
    const auto start = std::chrono::steady_clock::now();
    try {
      if (gather) {
        limited.sendBoth("head", big);
      } else {
        limited.send(big);
      }
      ADD_FAILURE() << "the send should have failed";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::timed_out);
      EXPECT_EQ(std::string(e.what()).rfind("send: no progress within the time limit", 0), 0u) << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the send waited for the full limit and didn't fail at the first
    // full buffer.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
}

TEST_F(Accepted, ASlowReaderThatKeepsReadingIsNotCutOff) {
  SocketTransport limited = limitedTransport(*server_, std::chrono::milliseconds(150));
  const std::string body(512 * 1024, 'y');
  std::size_t received = 0;
  std::thread browser([&] {
    char buf[16 * 1024];
    for (;;) {
      // At most 16 KiB are taken every 15 ms or more, so 512 KiB need at least 32 reads and some
      // 480 ms. That is well over the limit of 150 ms, though the pauses between reads are far
      // shorter.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      ssize_t n = recv(client_, buf, sizeof buf, 0);
      if (n <= 0) return;
      received += static_cast<std::size_t>(n);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(limited.sendBoth("", body));
  // Longer in all than the limit: only a stall counts.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // Shutting down acts on the socket itself. Closing this descriptor alone wouldn't end the
  // stream, since the fixture still holds another one, and the join would wait forever.
  limited.shutdownBoth();
  browser.join();
  EXPECT_EQ(received, body.size());
}

}  // namespace
}  // namespace quorvel
