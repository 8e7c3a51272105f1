// Chunk framing: on a server's reply a size line is hexadecimal digits,
// optional blanks, an optional extension and its line end, and the data is
// followed by exactly its line end; anything else fails the read. A
// browser's request reads a line without a size as its last chunk.
#include <gtest/gtest.h>

#include "http/http_reader.h"
#include "tests/support/string_conn.h"

namespace quorvel {
namespace {

using testing::StringConn;

const Headers kChunked{{"Transfer-Encoding", "chunked"}};

std::string chunkedBody(const std::string& input, const HttpReadRules& rules, std::size_t chunk) {
  StringConn conn(input, chunk);
  try {
    auto body = readBodyWith(*conn, kChunked, rules);
    return body.ok() ? "body: " + body.value().body : showHttpFailure(body.failure());
  } catch (const std::exception& e) {
    return std::string("raised: ") + e.what();
  }
}

TEST(ChunkSizeRules, ALineWithoutASizeFailsOnlyForServerReplies) {
  for (std::string line : {"zz\r\n", "\r\n", " 5\r\n", "-1\r\n", ";ext\r\n"}) {
    for (const HttpReadRules& rules : {gameReplyRules(), simpleReplyRules()}) {
      EXPECT_EQ(chunkedBody(line + "hello\r\n0\r\n\r\n", rules, 1),
                "ErrorParse \"readChunkedBody Chunk size line without a size\"")
          << line;
    }
    EXPECT_EQ(chunkedBody(line + "\r\n", browserRequestRules(), 1), "body: ") << line;
  }
}

// A bare line feed ends a chunk line where the road's heads may end with
// one: on single exchanges, not on game-server connections.
TEST(ChunkSizeRules, ServerChunkLinesAreExact) {
  const std::string bad_size = "ErrorParse \"readChunkedBody Malformed chunk size line\"";
  const std::string no_end = "ErrorParse \"readChunkedBody Chunk data without its line end\"";
  const struct {
    std::string name, input, game, simple;
  } cases[] = {
      {"plain sizes", "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", "body: hello0123456789",
       "body: hello0123456789"},
      {"upper and lower hex, leading zeros", "0000a\r\n0123456789\r\n1F\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n",
       "body: 0123456789" + std::string(31, 'x'), "body: 0123456789" + std::string(31, 'x')},
      {"blanks before the line end", "5  \r\nhello\r\n0\t\r\n\r\n", "body: hello", "body: hello"},
      {"extensions", "5;a=1;b\r\nhello\r\n0 ; x\r\n\r\n", "body: hello", "body: hello"},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", bad_size, bad_size},
      {"size then a word", "5 x\r\nhello\r\n0\r\n\r\n", bad_size, bad_size},
      {"size then a carriage return inside", "5\rx\r\nhello\r\n0\r\n\r\n", bad_size, bad_size},
      {"a sign after the size", "5-\r\nhello\r\n0\r\n\r\n", bad_size, bad_size},
      {"bare LF size lines", "5\nhello\n0\n\n", bad_size, "body: hello"},
      {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", no_end, "body: hello"},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", no_end, no_end},
      {"data then junk", "5\r\nhelloXY\r\n0\r\n\r\n", no_end, no_end},
      {"data then a blank", "5\r\nhello \r\n0\r\n\r\n", no_end, no_end},
      {"data then a bare CR", "5\r\nhello\r0\r\n\r\n", no_end, no_end},
      {"data then an empty line", "5\r\nhello\r\n\r\n0\r\n\r\n", "ErrorParse \"readChunkedBody Chunk size line without a size\"",
       "ErrorParse \"readChunkedBody Chunk size line without a size\""},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1 << 16}}) {
      SCOPED_TRACE(c.name + " chunk=" + std::to_string(chunk));
      EXPECT_EQ(chunkedBody(c.input, gameReplyRules(), chunk), c.game);
      ::testing::internal::CaptureStdout();  // dropped trailer lines
      EXPECT_EQ(chunkedBody(c.input, simpleReplyRules(), chunk), c.simple);
      ::testing::internal::GetCapturedStdout();
    }
  }
}

}  // namespace
}  // namespace quorvel
