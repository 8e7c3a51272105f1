/*
 * Feeds prepared HTTP bytes to the head, body and reply readers and checks the result, the failure
 * text, the bytes left unread and anything sent back. A reply is handled in two steps: the head is
 * read first, then handed with the request to switchResponse, which picks by status code and
 * method whether to read a body, wait for another head or send the request body. HttpReadRules
 * sets how strict each step is, and the case tables show where game, simple and browser rules
 * agree or differ. The head writers and header helpers are checked without a connection.
 */
#include "http/http_reader.h"

#include <gtest/gtest.h>

#include "tests/support/string_conn.h"

namespace quorvel {
namespace {

using testing::StringConn;

// The fixed body text makes a body sent by the reader easy to spot in conn.sent(). Dereferencing
// the parse result relies on this constant address being valid.
Request getRequest(const std::string& method = "GET") {
  Request r;
  r.uri = *Uri::parse("http://game.example/main.php");
  r.method = method;
  r.body = "BODY";
  return r;
}

// ---- Writers -------------------------------------------------------------

TEST(HeadWriters, RequestHeadBytes) {
  Request r;
  r.method = "POST";
  // An address without a path gets a slash before its query, and the fragment is never sent. Known
  // header names go out in their usual spelling, custom ones as given.
  r.uri = *Uri::parse("http://h.example:8080?x=1#frag");
  r.headers = {{"content-type", "a/b"}, {"X-Custom", "v"}};
  EXPECT_EQ(requestHeadText(r),
            "POST http://h.example:8080/?x=1 HTTP/1.1\r\nContent-Type: a/b\r\nX-Custom: v\r\n\r\n");
  r.uri = *Uri::parse("relative/path");
  // This entry sets the version word of the request line and is not written as a header itself.
  // The relative path above gains its leading slash.
  r.headers = {{"X-HTTP-Version", "HTTP/1.0"}};
  r.method = "PROPFIND";
  EXPECT_EQ(requestHeadText(r), "PROPFIND /relative/path HTTP/1.0\r\n\r\n");
}

TEST(HeadWriters, ResponseHeadBytes) {
  // An empty reason still leaves the blank after the code, and the body is not part of the head
  // text.
  Response r{503, "", {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}, "x"};
  EXPECT_EQ(responseHeadText(r),
            "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n");
  Response old{200, "OK", {{"X-HTTP-Version", "HTTP/1.0"}, {"set-cookie", "a=b"}}, ""};
  EXPECT_EQ(responseHeadText(old), "HTTP/1.0 200 OK\r\nSet-Cookie: a=b\r\n\r\n");
}

// ---- Header lines --------------------------------------------------------

TEST(HeaderLines, Parsing) {
  // Covers the line rules together: known names take their usual spelling, values lose outer
  // blanks, and only the first colon splits name from value. A line without a colon is dropped, a
  // line starting with a tab joins the value before it with one blank, and the closing empty line
  // adds no entry.
  Headers h = parseHeaderLines({"content-length: 5\r\n", "X-Odd-Name:  spaced value \r\n", "no colon here\r\n",
                                "X-Folded: part one\r\n", "\tpart two\r\n", "Host:a:b\r\n", "\r\n"});
  Headers want = {{"Content-Length", "5"},
                  {"X-Odd-Name", "spaced value"},
                  {"X-Folded", "part one part two"},
                  {"Host", "a:b"}};
  EXPECT_EQ(h, want);
  EXPECT_EQ(findHeader(h, "CONTENT-LENGTH"), "5");
  EXPECT_FALSE(findHeader(h, "x-odd-name"));  // custom names compare exactly
}

TEST(HeaderLines, PairsUseWrittenNames) {
  auto pairs = headerPairs({{"set-cookie", "a=1"}, {"X-Thing", "2"}});
  // Has to stop the test on a wrong count, because the next lines index into pairs.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"Set-Cookie", "a=1"}));
  EXPECT_EQ(pairs[1].first, "X-Thing");
}

TEST(HttpFailureText, PrintedForms) {
  EXPECT_EQ(showHttpFailure(HttpFailure::closed()), "ErrorClosed");
  EXPECT_EQ(showFailedResult(HttpFailure::closed()), "Left ErrorClosed");
  EXPECT_EQ(showFailedResult(HttpFailure::reset()), "Left ErrorReset");
  // Quotes, backslashes and line feeds are escaped, so the printed failure stays on one line.
  // Parentheses appear after Left only when the failure carries text, as the two plain forms above
  // show.
  EXPECT_EQ(showFailedResult(HttpFailure::parse("loc", "say \"hi\"\n")),
            "Left (ErrorParse \"loc say \\\"hi\\\"\\n\")");
  EXPECT_EQ(showHttpFailure(HttpFailure::misc("x\\y")), "ErrorMisc \"x\\\\y\"");
}

// ---- Reply reading: one table per rule set, each case also byte by byte ----

struct ReplyCase {
  const char* name = "";
  std::string input{};
  std::string method{};  // of the request sent
  // Expected: a failure text (showHttpFailure) or the reply.
  std::string failure{};
  // This field and those below it are compared only when failure is empty.
  int code = 0;
  std::string reason{};
  Headers headers{};
  std::string body{};
  std::string left_unread{};  // input the reader must not consume
};

// Runs one case from raw bytes to finished reply. An empty failure text means a reply is expected,
// so a case that should fail has to state its text.
void runReplyCase(const ReplyCase& c, const HttpReadRules& rules, std::size_t chunk) {
  SCOPED_TRACE(std::string(c.name) + " chunk=" + std::to_string(chunk));
  StringConn conn(c.input, chunk);
  Request request = getRequest(c.method);
  auto head = readResponseHeadWith(*conn, rules);
  // The head is passed on without a check, since a failed head comes back from this call as the
  // same failure. The second true says the request body has already gone out, so a 100 or 417 must
  // not cause another send.
  auto result = switchResponseWith(*conn, true, true, head, request, rules);
  if (!c.failure.empty()) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(showHttpFailure(result.failure()), c.failure);
    return;
  }
  ASSERT_TRUE(result.ok()) << showHttpFailure(result.failure());
  EXPECT_EQ(result.value().code, c.code);
  EXPECT_EQ(result.value().reason, c.reason);
  EXPECT_EQ(result.value().headers, c.headers);
  EXPECT_EQ(result.value().body, c.body);
  // A body without a length is read to the end of input, which closes the stream, and then there
  // is nothing left to ask for.
  if (!conn.stream->isClosed()) {
    // Asks for ten bytes more than expected so that surplus input shows too: for NEXT it asks for
    // 14 and must get just 4. Running out of input only shortens the block.
    EXPECT_EQ((*conn).connReadBlock(static_cast<std::int64_t>(c.left_unread.size()) + 10), c.left_unread);
  }
  EXPECT_EQ(conn.sent(), "");  // nothing written back: the body never goes twice
}

// Each word of a reason is followed by one blank, so OK is kept with a trailing blank, two blanks
// between words become one, and a missing reason stays empty. Chunk sizes are hexadecimal: size A
// takes the ten digits.
std::vector<ReplyCase> gameCases() {
  // Replies to HEAD and codes 101, 204 and 304 leave any following bytes unread, even with a
  // Content-Length, while 100 makes the reader go on to the next head. In the bare line feed case
  // the empty line does not end the head, because these rules want a carriage return there as
  // well; the X-Late line after it is therefore still a header.
  return {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", "GET", "", 200, "OK ",
       {{"Content-Length", "5"}}, "hello", "NEXT"},
      {"http10", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", "", 200, "OK ",
       {{"X-HTTP-Version", "HTTP/1.0"}, {"Content-Length", "0"}}, "", ""},
      {"multi word reason", "HTTP/1.1 404 Not  Found\r\ncontent-length: 1\r\n\r\nx", "GET", "", 404, "Not Found ",
       {{"Content-Length", "1"}}, "x", ""},
      {"no reason", "HTTP/1.1 302\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n", "GET", "", 302, "",
       {{"Location", "/a"}, {"Content-Length", "0"}}, "", ""},
      {"204 reads no body", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc", "GET", "", 204,
       "No Content ", {{"Content-Length", "3"}}, "", "abc"},
      {"304 reads no body", "HTTP/1.1 304 NM\r\n\r\nrest", "GET", "", 304, "NM ", {}, "", "rest"},
      {"HEAD reads no body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "HEAD", "", 200, "OK ",
       {{"Content-Length", "3"}}, "", "abc"},
      {"100 then reply", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "POST", "",
       200, "OK ", {{"Content-Length", "2"}}, "ok", ""},
      {"101 done", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nraw", "GET", "", 101, "Switching ",
       {{"Upgrade", "x"}}, "", "raw"},
      {"417 after whole request is final",
       "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno", "POST", "", 417, "Expectation Failed ",
       {{"Content-Length", "2"}}, "no", ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\nNEXT",
       "GET", "", 200, "OK ", {{"Transfer-Encoding", "chunked"}}, "hello", "NEXT"},
      {"chunked two chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "GET", "", 200, "OK ", {{"Transfer-Encoding", "Chunked"}}, "abc0123456789", ""},
      {"chun-ked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chun-ked\r\n\r\n1\r\nz\r\n0\r\n\r\n", "GET", "", 200, "OK ",
       {{"Transfer-Encoding", "chun-ked"}}, "z", ""},
      {"identity coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", "GET",
       "ErrorParse \"switchResponse Unknown Transfer-Encoding\""},
      {"length with letter", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "GET",
       "ErrorParse \"unrecognized content-length value 5x\""},
      {"code 600", "HTTP/1.1 600 Odd\r\n\r\n", "GET", "ErrorParse \"Invalid response: Response code 600 not recognised\""},
      {"code not digits", "HTTP/1.1 2x0 Odd\r\n\r\n", "GET",
       "ErrorParse \"Invalid response: Response code 2x0 not recognised\""},
      {"status line one word", "HTTP/1.1\r\n\r\n", "GET",
       "ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1\\r\\n\""},
      {"bare LF does not end head", "HTTP/1.1 200 OK\n\nX-Late: 1\r\nContent-Length: 1\r\n\r\nq", "GET", "", 200,
       "OK ", {{"X-Late", "1"}, {"Content-Length", "1"}}, "q", ""},
      {"no length reads to end", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nall the rest", "GET", "", 200, "OK ", {{"X", "y"}},
       "all the rest", ""},
  };
}

TEST(GameReplyReader, CaseTable) {
  for (const ReplyCase& c : gameCases()) {
    // One byte at a time puts a break at every position, three cuts across line ends, and 65536
    // delivers each of these inputs whole.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1 << 16}}) runReplyCase(c, gameReplyRules(), chunk);
  }
}

std::vector<ReplyCase> simpleCases() {
  // These rules are looser about the head: blank lines before it are skipped, a bare line feed
  // ends it, and so does the end of input. Trailers are kept, after a Content-Length holding the
  // total, here 2 + 3 = 5. The coding chun-ked, which game rules accept, is refused.
  return {
      {"blank lines skipped", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET", "", 200, "OK ",
       {{"Content-Length", "2"}}, "ok", ""},
      {"bare LF ends head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nokNEXT", "GET", "", 200, "OK ",
       {{"Content-Length", "2"}}, "ok", "NEXT"},
      {"end of input ends head", "HTTP/1.1 204 None\r\nX: 1\r\n", "GET", "", 204, "None ", {{"X", "1"}}, "", ""},
      {"nothing at all", "", "GET", "ErrorClosed"},
      {"length with a word after it", "HTTP/1.1 200 OK\r\nContent-Length: 3 bytes\r\n\r\nabcd", "GET",
       "ErrorParse \"unrecognized content-length value 3 bytes\""},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n", "GET",
       "ErrorParse \"unrecognized content-length value many\""},
      {"trailers kept after total",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:  CHUNKED \r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\nX-T: 1\r\n\r\n", "GET", "",
       200, "OK ", {{"Transfer-Encoding", "CHUNKED"}, {"Content-Length", "5"}, {"X-T", "1"}}, "abcde", ""},
      {"chun-ked is unknown here", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chun-ked\r\n\r\n", "GET",
       "ErrorParse \"sendHTTP Unknown Transfer-Encoding\""},
      {"no length quiet to end", "HTTP/1.1 200 OK\r\n\r\nrest of it", "GET", "", 200, "OK ", {}, "rest of it", ""},
  };
}

TEST(SimpleReplyReader, CaseTable) {
  for (const ReplyCase& c : simpleCases()) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1 << 16}}) runReplyCase(c, simpleReplyRules(), chunk);
  }
}

TEST(GameReplyReader, MissingLengthPrintsWarningOnce) {
  StringConn conn("HTTP/1.1 200 OK\r\n\r\nabc");
  ::testing::internal::CaptureStdout();
  // The warning is printed while the body is read, so the capture has to start before this call.
  // Comparing the whole captured text also proves that it appears once.
  auto result = switchResponse(*conn, true, true, readResponseHead(*conn), getRequest());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WARNING! No content-length header!\n");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().body, "abc");
  EXPECT_TRUE(conn.stream->isClosed());
}

TEST(GameReplyReader, EndOfInputInHeadIsRaised) {
  StringConn conn("HTTP/1.1 200 OK\r\nContent-");
  try {
    // Input ending inside a head is raised as a stream error here, not returned as an HttpFailure.
    // Under the simple rules the end of input may end the head instead.
    readResponseHead(*conn);
    FAIL() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(isStreamError(e, StreamErrc::end_of_file)) << e.what();
  }
}

TEST(GameReplyReader, NegativeLengthIsNotANumber) {
  StringConn conn("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n");
  auto result = switchResponse(*conn, true, true, readResponseHead(*conn), getRequest());
  ASSERT_FALSE(result.ok());
  // A minus sign already makes the value unreadable as a length, and the failure quotes it as
  // received.
  EXPECT_EQ(result.failure(), HttpFailure::parse("unrecognized content-length value", "-1"));
}

TEST(SwitchResponse, ContinueSendsAnUnsentBodyOnce) {
  StringConn conn("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The false says the request body is still unsent. The first 100 sends it; the second must only
  // move on to the next head, so the text goes out once.
  auto result = switchResponse(*conn, true, false, readResponseHead(*conn), getRequest("POST"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(conn.sent(), "BODY");
}

TEST(SwitchResponse, ExpectationFailedRetriesAnUnsentRequestOnce) {
  // The first 417 has an empty body, so the next status line follows its head directly and the
  // second reply can be read from the same connection.
  StringConn conn(
      "HTTP/1.1 417 EF\r\nContent-Length: 0\r\n\r\n"
      "HTTP/1.1 417 EF\r\nContent-Length: 1\r\n\r\nx");
  Request r = getRequest("POST");
  auto result = switchResponse(*conn, true, false, readResponseHead(*conn), r);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().code, 417);  // the second 417 is final
  EXPECT_EQ(result.value().body, "x");
  // The test itself writes nothing, so this is the retry alone: the full head followed by the
  // body.
  EXPECT_EQ(conn.sent(), requestHeadText(r) + "BODY");
}

TEST(SwitchResponse, HeadFailurePassesThrough) {
  StringConn conn("");
  // The input is empty, so a reset failure can only be the one passed in.
  auto result = switchResponse(*conn, true, true, HttpFailure::reset(), getRequest());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure(), HttpFailure::reset());
}

TEST(ChunkedBody, ReadsChunksAndDropsTrailers) {
  // Sizes 4 and 5 join to one word. The trailer line is consumed and dropped, and reading stops
  // right after the empty line, which leaves the last word for the next read.
  StringConn conn("4\r\nWiki\r\n5\r\npedia\r\n0\r\nA: b\r\n\r\nafter", 1);
  EXPECT_EQ(readChunkedBody(*conn), "Wikipedia");
  EXPECT_EQ((*conn).connReadBlock(100), "after");
}

// One rule on every road: a plain decimal number, or a comma list of equal
// ones; a sign, a prefix, parentheses or trailing text is not a number.
TEST(ContentLength, OneRuleOnEveryRoad) {
  // Only a marker for the table. The failure actually expected is built from the rules in use,
  // because each set reports its own location.
  const std::string not_a_number = "not a number";
  const struct {
    std::string value, want;  // the body read from "helloworld", or a failure
  } cases[] = {
      {"5", "hello"},
      {"05", "hello"},
      {"0", ""},
      {"5, 5", "hello"},
      {"5,5,05", "hello"},
      {"5 ,\t5", "hello"},
      {"12abc", not_a_number},
      {"5x", not_a_number},
      {"0x3", not_a_number},
      {"0o3", not_a_number},
      {"(3)", not_a_number},
      {"+5", not_a_number},
      {"-5", not_a_number},
      {"-0", not_a_number},
      {"5 5", not_a_number},
      {"5,", not_a_number},
      {",5", not_a_number},
      {"5,,5", not_a_number},
      {"5, x", not_a_number},
      {"letters", not_a_number},
      {"5, 7", "conflict 5 and 7"},
      {"5, 05, 6", "conflict 5 and 6"},
      {"99999999999999999999", "over the limit"},
  };
  for (const HttpReadRules& rules : {gameReplyRules(), simpleReplyRules(), browserRequestRules()}) {
    HttpReadRules limited = rules;
    // The limit is set on a copy of the rules. The twenty-digit value is above it and also too
    // large for 64 bits, yet it must be reported as over the limit and not as an unreadable
    // number.
    limited.max_body_bytes = 1000;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value + " at " + rules.transfer_failure_location);
      StringConn conn("helloworld");
      // List entries are compared as numbers, so 5,5,05 is a plain 5 and takes the first five of
      // the ten letters. For 5, 05, 6 the first two agree and the conflict names 5 and 6.
      auto body = readBodyWith(*conn, {{"Content-Length", c.value}}, limited);
      if (c.want == not_a_number) {
        ASSERT_FALSE(body.ok());
        // An unreadable value is reported at the length location with its full text, while
        // conflicting values below use the transfer location.
        EXPECT_EQ(body.failure(), HttpFailure::parse(rules.length_failure_location, c.value));
      } else if (c.want.rfind("conflict ", 0) == 0) {
        ASSERT_FALSE(body.ok());
        // Dropping the nine characters of the marker word and its blank leaves the two numbers,
        // such as 5 and 7.
        EXPECT_EQ(body.failure(), HttpFailure::parse(rules.transfer_failure_location,
                                                     "Conflicting Content-Length values " + c.want.substr(9)));
      } else if (c.want == "over the limit") {
        ASSERT_FALSE(body.ok());
        EXPECT_EQ(body.failure(), bodyLimitFailure(limited));
      } else {
        ASSERT_TRUE(body.ok()) << showHttpFailure(body.failure());
        EXPECT_EQ(body.value().body, c.want);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
