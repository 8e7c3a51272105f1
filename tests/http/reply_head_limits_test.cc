// A server that never ends its head must not make the reader hold more than
// the head limits: the read fails once the limit is passed, whatever the
// connection kind. What the reader took from the connection bounds what it
// can hold, so the tests count the bytes handed to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "http/http_reader.h"

namespace quorvel {
namespace {

// An input of `prefix`, then `unit` repeated, then `suffix`, cut at `cap`
// bytes; counts the bytes given out.
class EndlessInput {
 public:
  EndlessInput(std::string prefix, std::string unit, std::size_t repeats, std::string suffix, std::size_t cap)
      : prefix_(std::move(prefix)), unit_(std::move(unit)), suffix_(std::move(suffix)), repeats_(repeats), cap_(cap) {}

  // Up to `max` further bytes; empty at the end.
  std::string next(std::size_t max) {
    std::string out;
    const std::size_t body_end = prefix_.size() + unit_.size() * repeats_;
    while (out.size() < max && given_ < cap_) {
      const std::size_t room = std::min(max - out.size(), cap_ - given_);
      std::size_t took = 0;
      if (given_ < prefix_.size()) {
        took = std::min(room, prefix_.size() - given_);
        out.append(prefix_, given_, took);
      } else if (given_ < body_end) {
        const std::size_t at = (given_ - prefix_.size()) % unit_.size();
        took = std::min({room, unit_.size() - at, body_end - given_});
        out.append(unit_, at, took);
      } else if (given_ - body_end < suffix_.size()) {
        took = std::min(room, suffix_.size() - (given_ - body_end));
        out.append(suffix_, given_ - body_end, took);
      } else {
        break;
      }
      given_ += took;
    }
    return out;
  }
  std::size_t given() const { return given_; }

 private:
  std::string prefix_, unit_, suffix_;
  std::size_t repeats_;
  std::size_t cap_;
  std::size_t given_ = 0;
};

class EndlessTransport final : public ByteTransport {
 public:
  explicit EndlessTransport(EndlessInput& input) : input_(input) {}
  std::size_t receive(char* buffer, std::size_t max, std::optional<Deadline>) override {
    std::string block = input_.next(std::min<std::size_t>(max, 16 * 1024));
    std::memcpy(buffer, block.data(), block.size());
    return block.size();
  }
  void send(std::string_view) override {}
  void shutdownSend() override {}
  void shutdownBoth() override {}

 private:
  EndlessInput& input_;
};

class EndlessChannel final : public TlsChannel {
 public:
  explicit EndlessChannel(EndlessInput& input) : input_(input) {}
  std::string receiveBlock() override {
    std::string block = input_.next(16 * 1024);
    if (block.empty()) throw streamError(StreamErrc::end_of_file, "test channel");
    return block;
  }
  void send(std::string_view) override {}

 private:
  EndlessInput& input_;
};

std::string readWith(ConnFunctionsBundle& conn, const HttpReadRules& rules) {
  Request get;
  get.uri = *Uri::parse("http://game.example/main.php");
  try {
    auto reply = switchResponseWith(conn, true, true, readResponseHeadWith(conn, rules), get, rules);
    return reply.ok() ? "body: " + reply.value().body : showHttpFailure(reply.failure());
  } catch (const std::exception& e) {
    return std::string("raised: ") + e.what();
  }
}

constexpr std::size_t kNever = std::size_t{1} << 40;  // a repeat count no test reaches
constexpr std::size_t kCap = 24u << 20;               // where a reader without limits gets the end of input

TEST(ReplyHeadLimits, AnEndlessHeadFailsWithinTheLimits) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  const struct {
    std::string name, prefix, unit;
    std::size_t bound;  // the most the reader may take
  } cases[] = {
      {"one endless header line", ok + "X-Big: ", std::string(4096, 'a'), (1u << 20) + (64u << 10)},
      {"endless header block", ok, "X-Many: v\r\n", (1u << 20) + (64u << 10)},
      {"endless short header lines", ok, "A:\r\n", 64u << 10},
      {"endless interim heads", "", "HTTP/1.1 100 Continue\r\n\r\n", 64u << 10},
      {"endless trailer block", chunked, "X-T: 1\r\n", 64u << 10},
      {"endless trailer line", chunked, std::string(4096, 't'), (1u << 20) + (64u << 10)},
  };
  for (const auto& c : cases) {
    for (const HttpReadRules& rules : {gameReplyRules(), simpleReplyRules()}) {
      const std::string want = "ErrorParse \"" + rules.limit_failure_location + " Message head too large\"";
      {
        SCOPED_TRACE(c.name + " plain, at " + rules.limit_failure_location);
        EndlessInput input(c.prefix, c.unit, kNever, "", kCap);
        PlainStream conn(std::make_unique<EndlessTransport>(input));
        EXPECT_EQ(readWith(conn, rules), want);
        EXPECT_LE(input.given(), c.bound);
      }
      {
        SCOPED_TRACE(c.name + " TLS, at " + rules.limit_failure_location);
        EndlessInput input(c.prefix, c.unit, kNever, "", kCap);
        SslConn conn(std::make_unique<EndlessChannel>(input));
        EXPECT_EQ(readWith(conn, rules), want);
        EXPECT_LE(input.given(), c.bound);
      }
    }
  }
}

// One thousand lines hold for all heads of one reply together: its interim
// heads, its final head and its trailers.
TEST(ReplyHeadLimits, TheHeadsOfOneReplyShareTheLineLimit) {
  auto lines = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "A: " + std::to_string(i) + "\r\n";
    return s;
  };
  const std::string interim = "HTTP/1.1 100 Continue\r\n" + lines(500) + "\r\n";
  const std::string length_head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  const struct {
    std::string name, input;
    bool fits;
  } cases[] = {
      // Status line, the header lines and the empty line: 1,000 lines.
      {"one head at the limit", length_head + lines(997) + "\r\nhello", true},
      {"one head over the limit", length_head + lines(998) + "\r\nhello", false},
      {"interim and final head", interim + length_head + lines(480) + "\r\nhello", true},
      {"interim and final head over", interim + length_head + lines(500) + "\r\nhello", false},
      {"head and trailers", chunked_head + lines(480) + "\r\n5\r\nhello\r\n0\r\n" + lines(500) + "\r\n", true},
      {"head and trailers over", chunked_head + lines(500) + "\r\n5\r\nhello\r\n0\r\n" + lines(500) + "\r\n", false},
  };
  for (const auto& c : cases) {
    for (const HttpReadRules& rules : {gameReplyRules(), simpleReplyRules()}) {
      SCOPED_TRACE(c.name + " at " + rules.limit_failure_location);
      EndlessInput input(c.input, "x", 0, "", kCap);
      PlainStream conn(std::make_unique<EndlessTransport>(input));
      EXPECT_EQ(readWith(conn, rules),
                c.fits ? "body: hello" : "ErrorParse \"" + rules.limit_failure_location + " Message head too large\"");
    }
  }
}

// A head of just under a mebibyte is a head like any other.
TEST(ReplyHeadLimits, AHeadUnderTheByteLimitReads) {
  const std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string((1u << 20) - 200, 'a') +
                          "\r\nContent-Length: 5\r\n\r\nhello";
  for (const HttpReadRules& rules : {gameReplyRules(), simpleReplyRules()}) {
    EndlessInput input(big, "x", 0, "", kCap);
    SslConn conn(std::make_unique<EndlessChannel>(input));
    EXPECT_EQ(readWith(conn, rules), "body: hello");
  }
}

}  // namespace
}  // namespace quorvel
