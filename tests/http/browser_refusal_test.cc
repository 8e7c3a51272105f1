/*
 * Checks what a browser is told when its request cannot be read. Most tests feed text through a
 * StringConn to readBrowserRequestFrom, then compare the status and reason of the refusal that
 * comes with the failed request. Others turn a refusal into a response, check what a failure may
 * print, or use a real socket pair for time limits, draining and resets. A failed read need not
 * carry a refusal: with nothing sent, or after a reset, there is none.
 */
#include "http/browser_refusal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/accepted_connection.h"
#include "tests/support/string_conn.h"
#include "http/sockets.h"

namespace quorvel {
namespace {

using testing::StringConn;

// Builds a head that is too large only as a sum: each filler line has 112 bytes, and 640 of them
// after the 16-byte request line make 71696 bytes before the closing empty line. No single line is
// long, so the answer is 431 and not the 414 of a long request line.
std::string longHead() {
  std::string s = "GET / HTTP/1.1\r\n";
  while (s.size() < 70 * 1024) s += "X-Filler: " + std::string(100, 'f') + "\r\n";
  return s + "\r\n";
}

TEST(BrowserRefusal, EachUnreadableRequestGetsItsStatus) {
  // The two body cases sit one byte over the limit of 16 MiB: 16777217 is 16 * 1024 * 1024 + 1,
  // and the chunk size 1000001 is the same number in hexadecimal. Neither input contains any body
  // bytes, so the announced size alone must bring the 413.
  struct Case {
    std::string name;
    std::string input;
    int code;  // 0: no answer
  } cases[] = {
      {"nothing sent", "", 0},
      {"only blank lines", "\r\n\r\n", 0},
      {"one word", "GARBAGE\r\n\r\n", 400},
      {"bad escape", "GET /main.php?a=%zz HTTP/1.1\r\n\r\n", 400},
      {"letters as length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"long request line", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"long head", longHead(), 431},
      {"blank-line flood", std::string(70 * 1024, '\n') + "GET / HTTP/1.1\r\n\r\n", 431},
      {"body over its limit", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 413},
      {"chunks over the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", 413},
  };
  for (const Case& c : cases) {
    StringConn conn(c.input, 4096);
    BrowserRead read = readBrowserRequestFrom(*conn);
    ASSERT_FALSE(read.request.ok()) << c.name;
    // A missing refusal is mapped to 0 so that one comparison covers both the answered and the
    // unanswered cases.
    EXPECT_EQ(read.refusal ? read.refusal->code : 0, c.code) << c.name << ": " << showHttpFailure(read.request.failure());
    if (read.refusal) {
      // The reason must be a single line, as refusalResponse adds the line feed itself when it
      // makes the body.
      EXPECT_EQ(read.refusal->reason.find('\n'), std::string::npos) << c.name;
    }
  }
  // The counterpart to the table: a request that can be read comes without a refusal.
  StringConn good("GET /main.php HTTP/1.1\r\n\r\n");
  BrowserRead read = readBrowserRequestFrom(*good);
  EXPECT_TRUE(read.request.ok());
  EXPECT_FALSE(read.refusal);
}

TEST(BrowserRefusal, CutRequestsAre400sNamingWhatWasCut) {
  struct Case {
    std::string input;
    std::string reason;
  } cases[] = {
      {"GET /adventure.php?cut=1", "The request was cut off in its request line."},
      {"GET /a.php HTTP/1.1\r\nCookie: PHPSESS", "The request was cut off in a header line."},
      {"GET /a.php HTTP/1.1\r\nHost: x\r\n", "The request was cut off before the end of its head."},
      {"POST /craft.php HTTP/1.1\r\nContent-Length: 20\r\n\r\nqty=1", "The request body was cut off."},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "The request body was cut off."},
  };
  for (const Case& c : cases) {
    // The place of the cut must be recognised alike whether the input comes in single bytes or in
    // one large piece.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      StringConn conn(c.input, chunk);
      BrowserRead read = readBrowserRequestFrom(*conn);
      ASSERT_FALSE(read.request.ok()) << c.input;
      // This must stop the test on failure, because the next lines dereference the refusal.
      ASSERT_TRUE(read.refusal) << c.input;
      EXPECT_EQ(read.refusal->code, 400) << c.input;
      EXPECT_EQ(read.refusal->reason, c.reason) << c.input;
    }
  }
}

// Each refusal names what could not be read, so the player can tell a bad
// address from a broken form or an add-on's stray header.
TEST(BrowserRefusal, EachRefusalNamesWhatCouldNotBeRead) {
  // It ends after the request line, so a case can add its own headers and must supply the empty
  // line itself.
  const std::string post = "POST / HTTP/1.1\r\n";
  // Here the head is already complete, so whatever a case appends is read as chunk data and
  // trailers.
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Some neighbouring cases differ only in kind. A length that is not all digits is a 400, but
  // twenty nines, which overflow 64 bits, are a valid number and so a 413. Lengths of 3 and 7
  // conflict whether they come in two headers or in one list. A bad name after the last chunk is
  // reported as a trailer line, not as a header line.
  const struct {
    std::string name, input;
    int code;
    std::string reason;
  } cases[] = {
      {"one word", "GARBAGE\r\n\r\n", 400, "The request line cannot be read."},
      {"bad escape in the target", "GET /main.php?a=%zz HTTP/1.1\r\n\r\n", 400, "The request line cannot be read."},
      {"empty header name", "GET / HTTP/1.1\r\n: x\r\n\r\n", 400, "A request header line cannot be read."},
      {"control byte in a header name", "GET / HTTP/1.1\r\nX\001Y: v\r\n\r\n", 400,
       "A request header line cannot be read."},
      {"blank before the colon", post + "Content-Length : 5\r\n\r\nhello", 400,
       "A request header line cannot be read."},
      {"bad trailer name", chunked + "1\r\nz\r\n0\r\n: x\r\n\r\n", 400, "A request trailer line cannot be read."},
      {"letters as length", post + "Content-Length: abc\r\n\r\n", 400, "The request's Content-Length is not a number."},
      {"letters after the length", post + "Content-Length: 12abc\r\n\r\n", 400,
       "The request's Content-Length is not a number."},
      {"negative length", post + "Content-Length: -5\r\n\r\n", 400, "The request's Content-Length is not a number."},
      {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 7\r\n\r\nabcdefg", 400,
       "The request's Content-Length values disagree."},
      {"a list of different lengths", post + "Content-Length: 3, 7\r\n\r\nabcdefg", 400,
       "The request's Content-Length values disagree."},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", 400,
       "The request's Transfer-Encoding is not supported."},
      {"long request line", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414,
       "The request line is too long."},
      {"long head", longHead(), 431, "The request head is too large."},
      {"body over its limit", post + "Content-Length: 16777217\r\n\r\n", 413, "The request body is too large."},
      {"length past any body", post + "Content-Length: 99999999999999999999\r\n\r\n", 413,
       "The request body is too large."},
      {"chunks over the limit", chunked + "1000001\r\n", 413, "The request body is too large."},
      {"cut in the request line", "GET /adventure.php?cut=1", 400, "The request was cut off in its request line."},
      {"cut in a header line", "GET / HTTP/1.1\r\nCookie: PHPSESS", 400, "The request was cut off in a header line."},
      {"cut before the empty line", "GET / HTTP/1.1\r\nHost: x\r\n", 400,
       "The request was cut off before the end of its head."},
      {"body cut short", post + "Content-Length: 20\r\n\r\nqty=1", 400, "The request body was cut off."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringConn conn(c.input, 4096);
    BrowserRead read = readBrowserRequestFrom(*conn);
    ASSERT_FALSE(read.request.ok());
    ASSERT_TRUE(read.refusal) << showHttpFailure(read.request.failure());
    EXPECT_EQ(read.refusal->code, c.code) << showHttpFailure(read.request.failure());
    EXPECT_EQ(read.refusal->reason, c.reason) << showHttpFailure(read.request.failure());
  }
}

TEST(BrowserRefusal, AnswerAndPrintedFailure) {
  // The given sentence becomes the body, while the status line gets the standard phrase for the
  // code.
  Response r = refusalResponse({431, "The request head is too large."});
  EXPECT_EQ(r.code, 431);
  EXPECT_EQ(r.reason, "Request Header Fields Too Large");
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=UTF-8"},
                                {"Cache-Control", "no-cache"},
                                {"Connection", "close"}}));
  EXPECT_EQ(r.body, "The request head is too large.\n");

  // The text is cut at the first carriage return or line feed and then to 200 characters, so 250
  // letters and a line end leave 200. A password value ends at a blank, "&" or "#". Names are
  // compared after decoding, where %77 is "w", but printed as they came; "passwords" is another
  // name and keeps its value. The Cookie header is found in either case after a blank or a tab.
  struct Case {
    std::string text, printed;
  } cases[] = {
      {"parseRequestHead x: GET /%zz\rCookie: PHPSESSID=secret\r\n", "parseRequestHead x: GET /%zz"},
      {"a\nb", "a"},
      {std::string(300, 'q'), std::string(200, 'q')},
      {std::string(250, 'q') + "\r\n", std::string(200, 'q')},
      {"", ""},
      // A password value in a query is blanked, its name kept, however the
      // name is encoded; the text stops before a Cookie header.
      {"parseRequestHead x: GET /a?password=SECRET%zz HTTP/1.1\r\n", "parseRequestHead x: GET /a?password= HTTP/1.1"},
      {"x: /a?b=1&pass%77ord=SECRET&password=S2#f&passwords=keep", "x: /a?b=1&pass%77ord=&password=#f&passwords=keep"},
      {"x: GET /a%zz HTTP/1.1 Cookie: PHPSESSID=secret", "x: GET /a%zz HTTP/1.1"},
      {"x: GET /a%zz HTTP/1.1\tcOOKIE:PHPSESSID=secret", "x: GET /a%zz HTTP/1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printableFailure(HttpFailure::misc(c.text)).text, c.printed);
  }
  // A failure of another kind passes through unchanged.
  EXPECT_EQ(printableFailure(HttpFailure::closed()), HttpFailure::closed());
}

class RefusalSocket : public testing::AcceptedConnectionTest {};

TEST_F(RefusalSocket, SlowRequestIs408) {
  BrowserReadLimits limits;
  limits.time_limit = std::chrono::milliseconds(200);
  // The eight bytes are an unfinished request line and the client stays open, so only the time
  // limit can end the read.
  ASSERT_EQ(send(client_, "GET / HT", 8, MSG_NOSIGNAL), 8);
  BrowserRead slow = readBrowserRequest(*server_, limits);
  ASSERT_FALSE(slow.request.ok());
  ASSERT_TRUE(slow.refusal);
  EXPECT_EQ(slow.refusal->code, 408);
}

// The browser is still sending a body we refused: it must get to send it
// and then read the refusal, not meet a reset. A body without line feeds
// is drained like any other.
TEST_F(RefusalSocket, ARefusedBodyIsDrainedSoTheBrowserGetsItsAnswer) {
  const std::string head = "POST /main.php HTTP/1.1\r\nContent-Length: 30000000\r\n\r\n";
  // The body is well over the 16777216 bytes allowed, and too large to fit in ordinary socket
  // buffers, so the sender depends on the server continuing to read.
  const std::string body(30000000, 'a');
  bool sent_all = false;
  std::string received;
  // Sending needs its own thread, since send blocks once the buffers are full while this thread
  // has yet to read. The thread writes sent_all and received, which may be looked at only after
  // the join.
  std::thread browser([&] {
    const std::string all = head + body;
    std::size_t done = 0;
    while (done < all.size()) {
      const ssize_t n = send(client_, all.data() + done, all.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    sent_all = done == all.size();
    // Ending the sending side lets the server see the end of the body while the answer can still
    // arrive.
    shutdown(client_, SHUT_WR);
    char buf[4096];
    while (true) {
      const ssize_t n = recv(client_, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  BrowserRead read = readBrowserRequest(*server_);
  ASSERT_TRUE(read.refusal);
  EXPECT_EQ(read.refusal->code, 413);
  // The answer is written before the rest of the body is drained. Closing a socket with unread
  // input makes TCP send a reset, which can destroy an answer the browser has not read yet; the
  // ten seconds bound the wait.
  writeResponse(*server_, refusalResponse(*read.refusal));
  closeConnection(*server_, std::chrono::milliseconds(10000));
  server_.reset();  // the descriptor goes, as the connection thread's does
  // The browser's receive loop ends only at the end of the stream or on an error, so the server
  // side has to be gone before the join.
  browser.join();
  EXPECT_TRUE(sent_all);
  EXPECT_EQ(received, responseHeadText(refusalResponse(*read.refusal)) + "The request body is too large.\n");
}

TEST_F(RefusalSocket, ResetConnectionIsNotAnswered) {
  // Lingering for zero seconds makes close send a reset instead of an orderly end.
  linger hard{1, 0};
  ASSERT_EQ(setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  ASSERT_EQ(send(client_, "GET / HT", 8, MSG_NOSIGNAL), 8);
  ::close(client_);
  // The number is free for reuse after the close, so the fixture must not keep it.
  client_ = -1;
  BrowserRead gone = readBrowserRequest(*server_);
  ASSERT_FALSE(gone.request.ok());
  // The same eight bytes followed by an orderly end would be a cut request with a 400; after a
  // reset nobody is there to read an answer.
  EXPECT_FALSE(gone.refusal) << showHttpFailure(gone.request.failure());
}

}  // namespace
}  // namespace quorvel
