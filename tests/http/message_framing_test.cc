// Framing faults a peer can make: bodies cut by the end of the connection,
// conflicting lengths, bodies over the size limit, header lines whose name
// would not survive a write and a read. Each case runs with the input fed
// whole and one byte at a time.
#include <gtest/gtest.h>

#include "http/browser_request.h"
#include "base/exceptions.h"
#include "http/http_reader.h"
#include "tests/support/string_conn.h"

namespace quorvel {
namespace {

using testing::StringConn;

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

Request sentGet() {
  Request r;
  r.uri = *Uri::parse("http://game.example/main.php");
  return r;
}

// The reply read by `rules`: its body, "failure: " and the shown failure,
// or "raised: " and what was raised.
std::string readReply(const std::string& input, const HttpReadRules& rules, std::size_t chunk) {
  StringConn conn(input, chunk);
  try {
    auto result = switchResponseWith(*conn, true, true, readResponseHeadWith(*conn, rules), sentGet(), rules);
    if (!result.ok()) return "failure: " + showHttpFailure(result.failure());
    return result.value().body;
  } catch (const std::exception& e) {
    return std::string("raised: ") + e.what();
  }
}

std::string readRequestBody(const std::string& input, std::size_t chunk) {
  StringConn conn(input, chunk);
  auto result = receiveHTTPFrom(*conn);
  if (!result.ok()) return "failure: " + showHttpFailure(result.failure());
  return result.value().body;
}

void expectReplies(const std::string& name, const std::string& input, const std::string& game,
                   const std::string& simple) {
  for (std::size_t chunk : {std::size_t{1}, std::size_t{1 << 16}}) {
    SCOPED_TRACE(name + " chunk=" + std::to_string(chunk));
    ::testing::internal::CaptureStdout();  // the no-length warning
    EXPECT_EQ(readReply(input, gameReplyRules(), chunk), game);
    EXPECT_EQ(readReply(input, simpleReplyRules(), chunk), simple);
    ::testing::internal::GetCapturedStdout();
  }
}

// Only the head of a reply may end at the end of the input: a body cut
// anywhere is a failed read on both reply roads, never a shorter page.
TEST(CutReplies, EveryCutBodyIsAFailedRead) {
  const std::string cut_chunk = "failure: ErrorMisc \"connection closed after 9 of 256 bytes of a chunk\"";
  const std::string cut_framing = "failure: ErrorMisc \"connection closed before the end of the chunked body\"";
  const struct {
    std::string name, input, failure;
    std::string game_failure{};  // where the game road tells it otherwise
  } cases[] = {
      {"cut chunk", kChunkedHead + "100\r\nnine byte", cut_chunk},
      {"cut chunk after a whole one", kChunkedHead + "2\r\nab\r\n100\r\nnine byte", cut_chunk},
      {"cut line end after a chunk", kChunkedHead + "5\r\nhello", cut_framing},
      // The game road takes a size line only with its CRLF, which the cut left out.
      {"cut size line", kChunkedHead + "5\r\nhello\r\n1", "failure: ErrorMisc \"connection closed after 0 of 1 bytes of a chunk\"",
       "failure: ErrorParse \"readChunkedBody Malformed chunk size line\""},
      {"missing last chunk", kChunkedHead + "5\r\nhello\r\n", cut_framing},
      {"last chunk without the empty line", kChunkedHead + "5\r\nhello\r\n0\r\n", cut_framing},
      {"cut trailers", kChunkedHead + "5\r\nhello\r\n0\r\nX-T: 1\r\n", cut_framing},
      {"nothing after the head", kChunkedHead, cut_framing},
      {"short length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
       "failure: ErrorMisc \"connection closed after 3 of 5 body bytes\""},
  };
  for (const auto& c : cases) {
    expectReplies(c.name, c.input, c.game_failure.empty() ? c.failure : c.game_failure, c.failure);
  }
  // The whole reply still reads; a browser's cut body is no request either.
  expectReplies("whole", kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", "hello", "hello");
  EXPECT_EQ(readRequestBody("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nnine byte", 1),
            "failure: ErrorParse \"receiveHTTP Chunked request body cut off before its end\"");
}

TEST(CutReplies, ReadChunkedBodyRaisesTheFailure) {
  StringConn conn("100\r\nnine byte");
  try {
    readChunkedBody(*conn);
    ADD_FAILURE() << "no failure";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(),
                 "user error (readChunkedBody: ErrorMisc \"connection closed after 9 of 256 bytes of a chunk\")");
  }
}

// Two lengths that disagree leave the framing unknown: the reply (or
// request) is refused instead of read with the first.
TEST(ConflictingLengths, AreAFailedReadEverywhere) {
  const struct {
    std::string name, headers, game, simple, browser;
  } cases[] = {
      {"5 then 7", "Content-Length: 5\r\nContent-Length: 7\r\n",
       "failure: ErrorParse \"switchResponse Conflicting Content-Length values 5 and 7\"",
       "failure: ErrorParse \"sendHTTP Conflicting Content-Length values 5 and 7\"",
       "failure: ErrorParse \"receiveHTTP Conflicting Content-Length values 5 and 7\""},
      {"agreeing pair then another", "Content-Length: 5\r\nContent-Length: 5\r\ncontent-length: 70\r\n",
       "failure: ErrorParse \"switchResponse Conflicting Content-Length values 5 and 70\"",
       "failure: ErrorParse \"sendHTTP Conflicting Content-Length values 5 and 70\"",
       "failure: ErrorParse \"receiveHTTP Conflicting Content-Length values 5 and 70\""},
      {"second not a number", "Content-Length: 5\r\nContent-Length: x\r\n",
       "failure: ErrorParse \"unrecognized content-length value x\"",
       "failure: ErrorParse \"unrecognized content-length value x\"",
       "failure: ErrorParse \"unrecognized Content-Length value x\""},
      {"the same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", "hello", "hello"},
      {"the same number written twice ways", "Content-Length: 5\r\nContent-Length: 05\r\n", "hello", "hello", "hello"},
      {"chunked coding decides", "Transfer-Encoding: chunked\r\nContent-Length: 1\r\nContent-Length: 2\r\n", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::string body = c.headers.find("chunked") != std::string::npos ? "0\r\n\r\n" : "helloXY";
    expectReplies(c.name, "HTTP/1.1 200 OK\r\n" + c.headers + "\r\n" + body, c.game, c.simple);
    EXPECT_EQ(readRequestBody("POST / HTTP/1.1\r\n" + c.headers + "\r\n" + body, 1), c.browser) << c.name;
  }
}

// A reply body over the limit fails without being read into memory, for
// every framing; exactly the limit still reads.
TEST(ReplyBodyLimit, HoldsForEveryFraming) {
  const std::string over = "Reply body over 10 bytes\"";
  const struct {
    std::string name, input;
    bool fits;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + std::string(11, 'b'), false},
      {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + std::string(10, 'b'), true},
      {"chunks", kChunkedHead + "6\r\nbbbbbb\r\n5\r\nbbbbb\r\n0\r\n\r\n", false},
      {"chunks at the limit", kChunkedHead + "6\r\nbbbbbb\r\n4\r\nbbbb\r\n0\r\n\r\n", true},
      {"enormous chunk size", kChunkedHead + "FFFFFFFFFFFFFFFFFFFF\r\n", false},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\n" + std::string(11, 'b'), false},
      {"to the end at the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(10, 'b'), true},
  };
  HttpReadRules game = gameReplyRules();
  HttpReadRules simple = simpleReplyRules();
  game.max_body_bytes = simple.max_body_bytes = 10;
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1 << 16}}) {
      SCOPED_TRACE(c.name + " chunk=" + std::to_string(chunk));
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(readReply(c.input, game, chunk),
                c.fits ? std::string(10, 'b') : "failure: ErrorParse \"switchResponse " + over);
      EXPECT_EQ(readReply(c.input, simple, chunk),
                c.fits ? std::string(10, 'b') : "failure: ErrorParse \"sendHTTP " + over);
      ::testing::internal::GetCapturedStdout();
    }
  }
}

TEST(ReplyBodyLimit, IsTwoHundredFiftySixMebibytesOnBothReplyRoads) {
  constexpr std::uint64_t kLimit = 256u << 20;
  for (const HttpReadRules& rules : {gameReplyRules(), simpleReplyRules()}) {
    const std::string location = rules.transfer_failure_location;
    const std::string over = "failure: ErrorParse \"" + location + " Reply body over 256 MiB\"";
    EXPECT_EQ(readReply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\nxyz", rules, 1 << 16),
              over);
    EXPECT_EQ(readReply(kChunkedHead + "10000001\r\nxyz", rules, 1 << 16), over);
    // Exactly the limit is allowed: this one fails only because it is cut.
    EXPECT_EQ(readReply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit) + "\r\n\r\nxyz", rules, 1 << 16),
              "failure: ErrorMisc \"connection closed after 3 of 268435456 body bytes\"");
  }
}

// ---- Header names ----------------------------------------------------------

// Each line sits between "A: 1" and a last header (or first, where marked).
// A browser request with a bad name is unreadable; a game reply drops the
// line and prints it once.
TEST(HeaderNames, BadNamesInRequestsAndReplies) {
  const std::string dropped = "Reply header line with a bad name dropped: ";
  const struct {
    std::string name, line;
    bool first;
    std::string browser_failure;  // empty: the request reads with `kept`
    Headers kept;                 // the headers of the line, as read
    std::string printed;          // by the reply reader
  } cases[] = {
      {"blank name", "\r: x\r\n", false,
       "ErrorParse \"parseRequestHead Header line with a bad name: \\r: x\\r\\n\"", {}, dropped + "\"\\r: x\\r\\n\"\n"},
      {"empty name", ": x\r\n", false, "ErrorParse \"parseRequestHead Header line with a bad name: : x\\r\\n\"", {},
       dropped + "\": x\\r\\n\"\n"},
      {"control byte in name", "X\001Y: v\r\n", false,
       "ErrorParse \"parseRequestHead Header line with a bad name: X\\SOHY: v\\r\\n\"", {},
       dropped + "\"X\\SOHY: v\\r\\n\"\n"},
      {"tab in name", "X\tY: v\r\n", false,
       "ErrorParse \"parseRequestHead Header line with a bad name: X\\tY: v\\r\\n\"", {}, dropped + "\"X\\tY: v\\r\\n\"\n"},
      {"DEL in name", "X\177: v\r\n", false,
       "ErrorParse \"parseRequestHead Header line with a bad name: X\\DEL: v\\r\\n\"", {},
       dropped + "\"X\\DEL: v\\r\\n\"\n"},
      {"blank before the colon", "X-Name : v\r\n", false,
       "ErrorParse \"parseRequestHead Header line with a bad name: X-Name : v\\r\\n\"", {},
       dropped + "\"X-Name : v\\r\\n\"\n"},
      {"obs-fold line", " folded\r\n", false, "", {}, ""},
      {"obs-fold with nothing to fold into", " X: v\r\n", true,
       "ErrorParse \"parseRequestHead Header line with a bad name:  X: v\\r\\n\"", {}, dropped + "\" X: v\\r\\n\"\n"},
      {"high bytes are a name", "N\344me: v\r\n", false, "", {{"N\344me", "v"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers want = {{"A", c.name == "obs-fold line" ? "1 folded" : "1"}};
    if (c.first) want.clear();
    for (const Header& h : c.kept) want.push_back(h);
    if (c.first) want.push_back({"A", "1"});
    const std::string lines = c.first ? c.line + "A: 1\r\n" : "A: 1\r\n" + c.line;

    StringConn request("GET / HTTP/1.1\r\n" + lines + "B: 2\r\n\r\n", 1);
    auto read = receiveHTTPFrom(*request);
    if (!c.browser_failure.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(showHttpFailure(read.failure()), c.browser_failure);
    } else {
      ASSERT_TRUE(read.ok()) << showHttpFailure(read.failure());
      Headers with_last = want;
      with_last.push_back({"B", "2"});
      EXPECT_EQ(read.value().headers, with_last);
    }

    StringConn reply("HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 0\r\n\r\n", 1);
    ::testing::internal::CaptureStdout();
    auto head = readResponseHead(*reply);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    ASSERT_TRUE(head.ok());
    Headers with_last = want;
    with_last.push_back({"Content-Length", "0"});
    EXPECT_EQ(head.value().headers, with_last);
  }
}

// From a browser, a framing name with a blank before the colon is a bad
// name like any other: lenient readers would frame the body by it.
TEST(HeaderNames, FramingNamesWithABlankBeforeTheColon) {
  for (std::string line : {"Transfer-Encoding : chunked\r\n", "Content-Length : 5\r\n", "content-length  : 5\r\n"}) {
    StringConn request("POST / HTTP/1.1\r\n" + line + "\r\n5\r\nhello\r\n0\r\n\r\n", 1);
    auto read = receiveHTTPFrom(*request);
    ASSERT_FALSE(read.ok()) << line;
    EXPECT_EQ(read.failure(), HttpFailure::parse("parseRequestHead", kBadHeaderNameMessage + line));
  }
}

TEST(HeaderNames, BadTrailerNames) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r: x\r\nX-T: 1\r\n\r\n";
  StringConn request("POST / HTTP/1.1\r\n" + chunked, 1);
  auto read = receiveHTTPFrom(*request);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(showHttpFailure(read.failure()), "ErrorParse \"receiveHTTP Header line with a bad name: \\r: x\\r\\n\"");

  StringConn reply("HTTP/1.1 200 OK\r\n" + chunked, 1);
  HttpReadRules rules = simpleReplyRules();
  ::testing::internal::CaptureStdout();
  auto result = switchResponseWith(*reply, true, true, readResponseHeadWith(*reply, rules), sentGet(), rules);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Reply header line with a bad name dropped: \"\\r: x\\r\\n\"\n");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().headers,
            (Headers{{"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}, {"X-T", "1"}}));
}

// The head writers never write a header that reads back as something else:
// a name that would not read back is left out, a value is written as it
// reads back (line breaks and tabs as blanks, no white space at the ends).
TEST(HeaderNames, WhatIsWrittenReadsBackTheSame) {
  const Headers given = {{"A", "1"},
                         {" ", "x"},
                         {"", "empty"},
                         {"B\r\nSet-Cookie", "evil"},
                         {"C:D", "colon"},
                         {" Lead", "fold"},
                         {"Tab\tName", "t"},
                         {"E", "two\r\nSet-Cookie: z"},
                         {"F", " padded\t"},
                         {"N\344me", "kept"}};
  const std::string written_lines =
      "A: 1\r\nE: two  Set-Cookie: z\r\nF: padded\r\nN\344me: kept\r\n\r\n";
  Response response{200, "OK", given, ""};
  EXPECT_EQ(responseHeadText(response), "HTTP/1.1 200 OK\r\n" + written_lines);
  Request request = sentGet();
  request.headers = given;
  EXPECT_EQ(requestHeadText(request), "GET http://game.example/main.php HTTP/1.1\r\n" + written_lines);

  StringConn back(responseHeadText(response), 1);
  ::testing::internal::CaptureStdout();
  auto head = readResponseHead(*back);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value().headers,
            (Headers{{"A", "1"}, {"E", "two  Set-Cookie: z"}, {"F", "padded"}, {"N\344me", "kept"}}));
  EXPECT_EQ(responseHeadText(Response{200, "OK", head.value().headers, ""}), responseHeadText(response));
}

}  // namespace
}  // namespace quorvel
