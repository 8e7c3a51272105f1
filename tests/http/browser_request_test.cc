/*
 * Checks how a browser's request is read from a connection into a Request or an HttpFailure. A
 * table of inputs goes through receiveHTTPFrom at several chunk sizes, and expectCase compares
 * either the printed failure or every part of the request. A second table sets small size limits.
 * The socket tests call receiveHTTP on a real connection, where time limits, a closed peer and a
 * closed server side come into play.
 */
#include "http/browser_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http/sockets.h"
#include "tests/support/accepted_connection.h"
#include "tests/support/string_conn.h"

namespace quorvel {
namespace {

using testing::StringConn;

// One row of the table. The defaults let a failure row stop after its third value; in a row
// without a failure text, the remaining fields are all compared.
struct BrowserCase {
  const char* name = "";
  std::string input{};
  std::string failure{};  // showHttpFailure, or empty for a request
  std::string method{};
  std::string uri{};
  Headers headers{};
  std::string body{};
};

// These are the full printed forms, with the kind of failure in front and the message in quotes,
// because expectCase compares the output of showHttpFailure as a whole.
const std::string kCutInRequestLine = "ErrorParse \"receiveHTTP Request cut off in its request line\"";
const std::string kCutInHeader = "ErrorParse \"receiveHTTP Request cut off in a header line\"";
// This applies once the last line received is complete, and also when the closing empty line has
// its carriage return but no line feed.
const std::string kCutBeforeEmptyLine =
    "ErrorParse \"receiveHTTP Request cut off before the empty line ending its head\"";
const std::string kCutBody = "ErrorParse \"receiveHTTP Request body cut off before its Content-Length\"";
// A chunked body is finished only by the empty line after its last chunk and trailers, so even "0"
// with its line end is still a cut body.
const std::string kCutChunked = "ErrorParse \"receiveHTTP Chunked request body cut off before its end\"";

// Successful rows also pin down how headers are rewritten. HTTP/1.0 puts an X-HTTP-Version header
// first. A chunked body gains a Content-Length with its decoded size, 3 for "abc", placed ahead of
// the trailers. A folded line is joined with one blank, and a line without a colon is dropped.
// With a length of 5, "a=1&bEXTRA" gives the body "a=1&b" and the rest is not part of it.
std::vector<BrowserCase> browserCases() {
  return {
      {"plain get", "GET /main.php?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "", "GET", "/main.php?a=1", {{"Host", "x"}}, ""},
      {"blank lines before", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "", "GET", "/", {{"Host", "x"}}, ""},
      {"bare LF lines", "GET / HTTP/1.1\nHost: x\nCookie: a=b; c=d\n\n", "", "GET", "/",
       {{"Host", "x"}, {"Cookie", "a=b; c=d"}}, ""},
      {"brackets escaped", "GET /item.php?ids[]=1 HTTP/1.1\r\n\r\n", "", "GET", "/item.php?ids%5B%5D=1", {}, ""},
      {"http 1.0", "GET / HTTP/1.0\r\nA: 1\r\n\r\n", "", "GET", "/", {{"X-HTTP-Version", "HTTP/1.0"}, {"A", "1"}}, ""},
      {"no version word", "GET /x\r\n\r\n", "", "GET", "/x", {}, ""},
      {"lower-case method is custom", "get / HTTP/1.1\r\n\r\n", "", "get", "/", {}, ""},
      {"line without colon dropped", "GET / HTTP/1.1\r\nbogus\r\nA: 1\r\n\r\n", "", "GET", "/", {{"A", "1"}}, ""},
      {"length body", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\na=1&bEXTRA", "", "POST", "/p",
       {{"Content-Length", "5"}}, "a=1&b"},
      {"list of equal lengths", "POST /p HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabcdef", "", "POST", "/p",
       {{"Content-Length", "3, 3"}}, "abc"},
      {"chunked with trailers", "POST /p HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       "", "POST", "/p", {{"Transfer-Encoding", "Chunked"}, {"Content-Length", "3"}, {"X-T", "1"}}, "abc"},
      {"chunked then blank", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "", "POST",
       "/p", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, "abc"},
      {"folded header", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", "", "GET", "/", {{"X-A", "one two"}}, ""},
      // Failures.
      {"nothing sent", "", "ErrorClosed"},
      {"only blank lines", "\r\n\r\n", "ErrorClosed"},
      {"one word", "GET\r\n\r\n", "ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\""},
      {"target not a uri", "GET /a%zz HTTP/1.1\r\n\r\n",
       "ErrorParse \"parseRequestHead Request command line parse failure: GET /a%zz HTTP/1.1\\r\\n\""},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
      {"length letters only", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       "ErrorParse \"unrecognized Content-Length value abc\""},
      // What arrived cut off is no request: the head must end with its empty
      // line, the body must have its full length.
      {"cut in the request line", "GET /adventure.php?cut=1", kCutInRequestLine},
      {"request line, then the end", "GET /adventure.php?cut=1 HTTP/1.1\r\n", kCutBeforeEmptyLine},
      {"cut in a header", "GET /adventure.php?cut=1 HTTP/1.1\r\nCookie: PHPSESSID=abc123\r\nHo", kCutInHeader},
      {"cut in the cookie", "GET /a.php HTTP/1.1\r\nCookie: PHPSESS", kCutInHeader},
      {"cut before the empty line", "GET /a.php HTTP/1.1\r\nHost: x\r\n", kCutBeforeEmptyLine},
      {"empty line without its line feed", "GET /a.php HTTP/1.1\r\nHost: x\r\n\r", kCutBeforeEmptyLine},
      {"short body at end of input", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", kCutBody},
      {"short by one byte", "POST /craft.php HTTP/1.1\r\nContent-Length: 20\r\n\r\nqty=1&whichitem=12", kCutBody},
      {"empty body cut", "POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\n", kCutBody},
      {"chunked without last chunk", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       kCutChunked},
      {"chunk cut short", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc", kCutChunked},
      {"chunk size line cut", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0", kCutChunked},
      {"last chunk without the empty line",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", kCutChunked},
      {"trailer cut", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1", kCutChunked},
      {"trailers' empty line without its line feed",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r", kCutChunked},
      {"length with letters after", "POST /p HTTP/1.1\r\nContent-Length: 3 bytes\r\n\r\nabcdef",
       "ErrorParse \"unrecognized Content-Length value 3 bytes\""},
      {"hex length", "POST /p HTTP/1.1\r\nContent-Length: 0x2\r\n\r\nabc",
       "ErrorParse \"unrecognized Content-Length value 0x2\""},
      {"list of different lengths", "POST /p HTTP/1.1\r\nContent-Length: 3, 7\r\n\r\nabcdefg",
       "ErrorParse \"receiveHTTP Conflicting Content-Length values 3 and 7\""},
  };
}

// The function returns nothing because the ASSERT macros require that. They leave only this
// function, so the caller goes on with its next chunk size or row.
void expectCase(const BrowserCase& c, const HttpResult<Request>& result) {
  if (!c.failure.empty()) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(showHttpFailure(result.failure()), c.failure);
    // A failed result holds no request, so the comparisons of its value below must not be reached.
    return;
  }
  ASSERT_TRUE(result.ok()) << showHttpFailure(result.failure());
  EXPECT_EQ(result.value().method, c.method);
  EXPECT_EQ(result.value().uri.text(), c.uri);
  EXPECT_EQ(result.value().headers, c.headers);
  EXPECT_EQ(result.value().body, c.body);
}

TEST(ReceiveHttp, CaseTable) {
  for (const BrowserCase& c : browserCases()) {
    // The outcome must not depend on how the input is divided. Small chunks matter most where a
    // line end, a chunk size or a header name could be split between two reads.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{1 << 16}}) {
      // A mismatch is reported at a line inside expectCase, which is the same for every row, so
      // the trace has to tell the row and chunk size.
      SCOPED_TRACE(std::string(c.name) + " chunk=" + std::to_string(chunk));
      StringConn conn(c.input, chunk);
      expectCase(c, receiveHTTPFrom(*conn));
    }
  }
}

TEST(ReceiveHttp, NegativeLengthIsNotANumber) {
  // Four body bytes follow, so the sign alone makes the length unusable; it is neither skipped nor
  // read as an empty body.
  StringConn conn("POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\nabcd");
  auto result = receiveHTTPFrom(*conn);
  ASSERT_FALSE(result.ok());
  // The failure is compared as a value here, built from its two parts, and not by its printed
  // text.
  EXPECT_EQ(result.failure(), HttpFailure::parse("unrecognized Content-Length value", "-4"));
}

TEST(ReceiveHttp, SizeLimits) {
  BrowserReadLimits limits;
  // The limits are far below the defaults so that short inputs can cross them. The heads of the
  // body cases stay under 100 bytes, so a body failure cannot be hidden by the head limit.
  limits.max_head_bytes = 100;
  limits.max_body_bytes = 10;
  const std::string too_large_head = "ErrorParse \"receiveHTTP Message head too large\"";
  const std::string too_large_body = "ErrorParse \"receiveHTTP Message body too large\"";
  // The chunked row has two chunks of 6 bytes: each fits in 10, but their sum of 12 does not, so
  // the limit holds for the running total. The last row's size has twenty hexadecimal digits,
  // which is 80 bits; it must count as too large and not wrap around to a small number.
  struct Case {
    std::string input;
    std::string failure;
  } cases[] = {
      {"GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n", too_large_head},              // one long line
      {"GET / HTTP/1.1\r\n" + std::string(200, 'x'), too_large_head},                        // no line end at all
      {[] {
         std::string s = "GET / HTTP/1.1\r\n";
         // Twenty lines of 6 bytes after a request line of 16 make 136 bytes, so the head limit
         // counts all lines together.
         for (int i = 0; i < 20; ++i) s += "A: 1\r\n";
         return s + "\r\n";
       }(),
       too_large_head},                                                                        // many short lines
      {std::string(200, '\n') + "GET / HTTP/1.1\r\n\r\n", too_large_head},                   // endless blank lines
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n" + std::string(11, 'b'), too_large_body},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n", too_large_body},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", too_large_body},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1 << 16}}) {
      StringConn conn(c.input, chunk);
      auto result = receiveHTTPFrom(*conn, limits);
      ASSERT_FALSE(result.ok()) << c.input;
      EXPECT_EQ(showHttpFailure(result.failure()), c.failure) << c.input;
    }
  }
  // Exactly 10 bytes are still accepted, while 11 are refused above, so the limit itself is
  // allowed.
  StringConn fits("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n" + std::string(10, 'b'));
  EXPECT_TRUE(receiveHTTPFrom(*fits, limits).ok());
}

// A real loopback connection: the listening side reads what `send` sent.
class BrowserSocket : public testing::AcceptedConnectionTest {
 protected:
  // A send that takes only part of the text counts as a failure too, since the test would
  // otherwise wait for bytes that never come.
  void sendRaw(const std::string& s) { ASSERT_EQ(send(client_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
};

TEST_F(BrowserSocket, SilentConnectionFailsWithinTheTimeLimit) {
  BrowserReadLimits limits;
  // Nothing is sent and the client stays open, so the read has no other way to end than this
  // limit.
  limits.time_limit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto result = receiveHTTP(*server_, limits);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  // Running out of time is its own outcome, neither a parse failure nor a closed connection.
  EXPECT_EQ(result.failure().kind, HttpFailure::Kind::Misc);
  EXPECT_NE(result.failure().text.find("time limit"), std::string::npos) << result.failure().text;
  // The lower bound shows that the read did wait and did not fail at once; it is a little under
  // 200 ms to leave room for timer rounding. The upper bound is loose so that a busy machine does
  // not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(BrowserSocket, TrickleOfBytesCannotExtendTheLimit) {
  BrowserReadLimits limits;
  limits.time_limit = std::chrono::milliseconds(300);
  // Both threads use this flag, so it must be atomic.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // The header line is never finished, so the head stays incomplete however many bytes follow.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    send(client_, head.data(), head.size(), MSG_NOSIGNAL);
    while (!stop) {
      send(client_, "a", 1, MSG_NOSIGNAL);
      // A byte every 20 ms comes long before 300 ms have passed. A limit that started again with
      // each byte would never run out, so the read can end in time only if the limit covers the
      // whole request.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto result = receiveHTTP(*server_, limits);
  auto took = std::chrono::steady_clock::now() - start;
  // The thread is stopped and joined before the first ASSERT, because leaving the test early with
  // a joinable std::thread would end the whole program.
  stop = true;
  trickle.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().kind, HttpFailure::Kind::Misc);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(BrowserSocket, ReadsARequestAndClosedPeerGivesErrorClosed) {
  sendRaw("POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nab");
  auto result = receiveHTTP(*server_);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().body, "ab");
  // The first read took exactly one request, so the end of the stream now falls between requests
  // and means closed, not cut off.
  shutdown(client_, SHUT_WR);
  auto second = receiveHTTP(*server_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure(), HttpFailure::closed());
  // Reading from a connection that this side has closed must give the same plain result as a peer
  // that has left.
  server_->close();
  auto after_close = receiveHTTP(*server_);
  ASSERT_FALSE(after_close.ok());
  EXPECT_EQ(after_close.failure(), HttpFailure::closed());
}

}  // namespace
}  // namespace quorvel
