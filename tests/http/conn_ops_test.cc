/*
 * Puts two kinds of connection through the same line, block, write and flush calls: a plain stream
 * fed from a string in pieces of a chosen size, and an SslConn over a ScriptedChannel that hands
 * out prepared blocks. Lines and blocks are served from one buffer, so the tests mix both and then
 * look at what is left. Writes wait until connFlush. The two differ when input runs out inside a
 * block: the plain stream returns the short block, SslConn raises.
 */
#include "http/conn_ops.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/exceptions.h"
#include "tests/support/string_conn.h"

namespace quorvel {
namespace {

using testing::StringConn;

// ---- Plain stream ----------------------------------------------------------

TEST(PlainStream, LinesAndBlocksShareOneBuffer) {
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{1 << 16}}) {
    SCOPED_TRACE(chunk);
    StringConn conn("line one\r\nline two\nabcdefgh\nx", chunk);
    EXPECT_EQ((*conn).connReadLine(), "line one\r\n");
    EXPECT_EQ((*conn).connReadLine(), "line two\n");
    EXPECT_EQ((*conn).connReadBlock(5), "abcde");
    EXPECT_EQ((*conn).connReadBlock(0), "");
    // The block before took five of the eight letters, so this line starts in the middle of its
    // source line.
    EXPECT_EQ((*conn).connReadLine(), "fgh\n");
    EXPECT_EQ((*conn).connReadLine(), "x\n");  // a last line gets its line feed
    EXPECT_EQ((*conn).connReadBlock(5), "");  // the end of the input is no failure for blocks
    // With nothing left at all, a line read raises end_of_file, while the block read above
    // returned an empty string.
    try {
      (*conn).connReadLine();
      FAIL();
    } catch (const std::system_error& e) {
      EXPECT_TRUE(isStreamError(e, StreamErrc::end_of_file));
    }
  }
}

TEST(PlainStream, LargeBlocksKeepTheBytesAroundThem) {
  // Blocks larger than the read buffer, fed in pieces of every size, with a
  // line before and after each: no byte is lost, doubled or moved.
  std::string big(40 * 1024 + 7, '\0');
  // The pattern repeats after 251 bytes, which does not line up with power-of-two buffer sizes, so
  // a shifted or doubled piece shows. It also contains line feeds, which a block read must pass
  // through as plain data.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  const std::string input = "head\r\n" + big + "tail\n" + big.substr(0, 20000) + "end";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{16384},
                            std::size_t{100000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    StringConn conn(input, chunk);
    EXPECT_EQ((*conn).connReadLine(), "head\r\n");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 40 KiB of raw bytes.
    EXPECT_TRUE((*conn).connReadBlock(static_cast<std::int64_t>(big.size())) == big);
    EXPECT_EQ((*conn).connReadLine(), "tail\n");
    EXPECT_TRUE((*conn).connReadBlock(20000) == big.substr(0, 20000));
    // The input ends inside the block: the block is short, nothing raised.
    EXPECT_EQ((*conn).connReadBlock(30000), "end");
  }
}

TEST(PlainStream, LargeBlockIsReadInLargeReads) {
  // The input is 19 bytes over 2 MiB and arrives in pieces of at most 1 MiB, so three receives are
  // the minimum and the bound of four allows one more.
  const std::string body(2 << 20, 'x');
  StringConn conn("HTTP/1.1 200 OK\r\n\r\n" + body, std::size_t{1} << 20);
  (*conn).connReadLine();
  (*conn).connReadLine();
  EXPECT_EQ((*conn).connReadBlock(static_cast<std::int64_t>(body.size())).size(), body.size());
  // One read for the head and the first piece, then about one per MiB.
  EXPECT_LE(conn.transport->receiveCalls(), 4u);
}

TEST(PlainStream, ShortBlockAtEndAndNegativeSize) {
  StringConn conn("abc", 1);
  // The refused size consumes nothing: the next block still gets all three bytes.
  EXPECT_THROW((*conn).connReadBlock(-1), std::system_error);
  EXPECT_EQ((*conn).connReadBlock(10), "abc");
}

TEST(PlainStream, LineLimit) {
  StringConn conn("12345678\nabc\n", 1);
  try {
    (*conn).connReadLine(5);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_TRUE(isStreamError(e, StreamErrc::line_too_long));
  }
  // The limit counts the line feed: four digits and their line end make exactly 5 bytes and pass.
  StringConn exact("1234\n", 1);
  EXPECT_EQ((*exact).connReadLine(5), "1234\n");
}

TEST(PlainStream, WritesGoOutOnFlushOnly) {
  StringConn conn("");
  (*conn).connWrite("a");
  (*conn).connWrite("b");
  EXPECT_EQ(conn.sent(), "");
  (*conn).connFlush();
  (*conn).connFlush();
  EXPECT_EQ(conn.sent(), "ab");
  // The second flush had nothing pending and made no send call.
  EXPECT_EQ(conn.transport->sendCalls(), 1u);
}

TEST(PlainStream, GetContentsReadsAllAndCloses) {
  StringConn conn("head\nrest of it", 3);
  EXPECT_EQ((*conn).connReadLine(), "head\n");
  // Only what the line read left over is returned, and no line feed is added at the end.
  EXPECT_EQ((*conn).connGetContents(), "rest of it");
  EXPECT_TRUE(conn.stream->isClosed());
  try {
    (*conn).connReadLine();
    FAIL();
  } catch (const std::system_error& e) {
    // After the close the error is closed, not end_of_file, so callers can tell the two apart.
    EXPECT_TRUE(isStreamError(e, StreamErrc::closed));
  }
}

// ---- SslConn over a scripted channel ----------------------------------------

class ScriptedChannel final : public TlsChannel {
 public:
  explicit ScriptedChannel(std::deque<std::string> blocks) : blocks_(std::move(blocks)) {}
  std::string receiveBlock() override {
    ++receives;
    // The end of the script is raised, not returned as an empty block. The receive that fails has
    // already been counted.
    if (blocks_.empty()) throw streamError(StreamErrc::end_of_file, "scripted end");
    std::string b = blocks_.front();
    blocks_.pop_front();
    return b;
  }
  void send(std::string_view bytes) override {
    // A failing send records nothing, so sends holds only what went out.
    if (fail_sends) throw streamError(StreamErrc::tls_failure, "scripted send failure");
    sends.emplace_back(bytes);
  }
  int receives = 0;
  bool fail_sends = false;
  std::vector<std::string> sends;

 private:
  std::deque<std::string> blocks_;
};

struct Ssl {
  explicit Ssl(std::deque<std::string> blocks) {
    auto owned = std::make_unique<ScriptedChannel>(std::move(blocks));
    // The raw pointer is taken before ownership moves into conn. It stays usable only while conn
    // keeps the channel alive.
    channel = owned.get();
    conn = std::make_unique<SslConn>(std::move(owned));
  }
  ScriptedChannel* channel;
  std::unique_ptr<SslConn> conn;
};

TEST(SslConn, LineFromOneBlockLeavesTheRestBuffered) {
  Ssl s({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"});
  EXPECT_EQ(s.conn->connReadLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(s.conn->inputBuffer(), "Content-Length: 3\r\n");
  EXPECT_EQ(s.conn->connReadLine(), "Content-Length: 3\r\n");
  // One receive served both lines; the second came from the buffer.
  EXPECT_EQ(s.channel->receives, 1);
}

TEST(SslConn, LineSplitAcrossRecordsIsJoined) {
  // The line end itself is split here, with the carriage return in the third block and the line
  // feed in the fourth.
  Ssl s({"HTTP/1.", "1 200", " OK\r", "\nrest"});
  EXPECT_EQ(s.conn->connReadLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(s.conn->inputBuffer(), "rest");
}

TEST(SslConn, BlocksTakeExactlyWhatIsAsked) {
  Ssl s({"xyz\nabc", "defgh"});
  EXPECT_EQ(s.conn->connReadLine(), "xyz\n");
  int before = s.channel->receives;
  EXPECT_EQ(s.conn->connReadBlock(0), "");
  EXPECT_EQ(s.channel->receives, before);  // a zero block receives nothing
  EXPECT_EQ(s.conn->connReadBlock(5), "abcde");
  EXPECT_EQ(s.conn->inputBuffer(), "fgh");
  EXPECT_THROW(s.conn->connReadBlock(-2), std::system_error);
}

TEST(SslConn, EndOfStreamFailsAndKeepsState) {
  Ssl s({"partial"});
  EXPECT_THROW(s.conn->connReadLine(), std::system_error);
  // The buffer was empty before the call, so restoring it drops the received word as well.
  EXPECT_EQ(s.conn->inputBuffer(), "");  // the failed operation put the old state back
  Ssl b({"abc"});
  EXPECT_THROW(b.conn->connReadBlock(5), std::system_error);
}

TEST(SslConn, FlushSendsPendingChunksOnceAsOneSend) {
  Ssl s({});
  s.conn->connWrite("a");
  s.conn->connWrite("b");
  EXPECT_EQ(s.conn->pendingOutput(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.channel->sends.empty());
  s.conn->connFlush();
  s.conn->connFlush();
  // Both chunks go out joined, and the second flush adds no empty send.
  EXPECT_EQ(s.channel->sends, (std::vector<std::string>{"ab"}));
  EXPECT_TRUE(s.conn->pendingOutput().empty());
}

TEST(SslConn, FailedFlushKeepsPendingOutput) {
  Ssl s({});
  s.conn->connWrite("keep");
  s.channel->fail_sends = true;
  EXPECT_THROW(s.conn->connFlush(), std::system_error);
  EXPECT_EQ(s.conn->pendingOutput(), (std::vector<std::string>{"keep"}));
}

TEST(SslConn, GetContentsIsRefused) {
  Ssl s({"data"});
  try {
    s.conn->connGetContents();
    FAIL();
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "user error (SslConn:connGetContents should not be called)");
  }
  // The refusal comes before the channel is touched, so the data can still be read afterwards.
  EXPECT_EQ(s.channel->receives, 0);
  EXPECT_EQ(s.conn->connReadBlock(4), "data");
}

}  // namespace
}  // namespace quorvel
