// A chunk-size line without a size: a failed read of a server's reply, the
// last chunk of a browser's request.
#include <gtest/gtest.h>

#include "http/http_reader.h"
#include "tests/support/string_conn.h"

namespace quorvel {
namespace {

using testing::StringConn;

TEST(ChunkSizeRules, ALineWithoutASizeFailsOnlyForServerReplies) {
  const Headers chunked{{"Transfer-Encoding", "chunked"}};
  for (std::string line : {"zz\r\n", "\r\n", " 5\r\n", "-1\r\n", ";ext\r\n"}) {
    for (const HttpReadRules& rules : {gameReplyRules(), simpleReplyRules()}) {
      StringConn conn(line + "hello\r\n0\r\n\r\n");
      auto body = readBodyWith(*conn, chunked, rules);
      ASSERT_FALSE(body.ok()) << line;
      EXPECT_EQ(showHttpFailure(body.failure()), "ErrorParse \"readChunkedBody Chunk size line without a size\"");
    }
    StringConn browser(line + "\r\n");
    auto body = readBodyWith(*browser, chunked, browserRequestRules());
    ASSERT_TRUE(body.ok()) << line;
    EXPECT_EQ(body.value().body, "");
  }
  // Sizes with extensions still read.
  StringConn good("5;name=x\r\nhello\r\n0\r\n\r\n");
  auto body = readBodyWith(*good, chunked, gameReplyRules());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value().body, "hello");
}

}  // namespace
}  // namespace quorvel
