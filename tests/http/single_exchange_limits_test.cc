// Single exchanges against broken peers: every wait ends within its time
// limit, and a reply that is cut, ambiguous or too large fails the exchange
// with the message layer's reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "base/exceptions.h"
#include "http/request_builder.h"
#include "http/single_exchange.h"
#include "tests/support/broken_replies.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/reply_road_cases.h"
#include "tests/support/string_conn.h"
#include "tests/support/test_tls.h"

namespace quorvel {
namespace {

using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;

// The first value limits the whole exchange and the second the time without progress. As 300 ms is
// shorter than 600 ms, a peer that does nothing fails on the idle limit first, which is why most
// stall cases expect the "no progress" text.
const TimeLimits kShort{std::chrono::milliseconds(600), std::chrono::milliseconds(300)};

// Runs a plain and a TLS fake server side by side. Plain requests carry the server's port in their
// address, while the login request has none and finds the TLS server through the environment.
class BrokenPeers : public ::testing::Test {
 protected:
  BrokenPeers()
      : tls_ctx_(makeServerContext(ca_.issue("localhost"))), tls_(FakeHttpServer::Options{"127.0.0.1", tls_ctx_.get()}) {}
  void SetUp() override {
    // A proxy setting left in the environment would send the plain exchanges away from the fake
    // server.
    unsetenv("QUORVEL_USE_PROXY_SERVER");
    httpsPort(tls_.port());
    setenv("QUORVEL_CA_FILE", ca_.caFile().c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the process, so values left here would reach tests that run
    // later.
    unsetenv("QUORVEL_HTTPS_PORT");
    unsetenv("QUORVEL_CA_FILE");
  }
  static void httpsPort(int port) { setenv("QUORVEL_HTTPS_PORT", std::to_string(port).c_str(), 1); }
  std::pair<Uri, Request> plainGet() const {
    return buildRequest("Agent", std::nullopt, *Uri::parse(plain_.baseUrl() + "/main.php"), std::nullopt, true);
  }
  // The address is http and has no port, so the connection goes to whatever port the environment
  // names when the exchange runs. Tests can thus repoint it without building another request.
  static std::pair<Uri, Request> loginPost(const std::string& password = "pw") {
    return buildRequest("Agent", std::nullopt, *Uri::parse("http://localhost/login.php"),
                        Params{{"loginname", "me"}, {"password", password}}, true);
  }

  // The text of the UserError `exchange` raises, with what it printed.
  static std::string userErrorOf(const std::function<void()>& exchange, std::string& printed) {
    ::testing::internal::CaptureStdout();
    // Stays as it is when the exchange returns normally, so a caller can check success and failure
    // by comparing one string.
    std::string what = "(no failure)";
    try {
      exchange();
    } catch (const UserError& e) {
      what = e.what();
    }
    printed = ::testing::internal::GetCapturedStdout();
    return what;
  }

  // The order of these members matters: the context is made from a certificate of the authority,
  // and the TLS server takes a raw pointer to the context. The server is destroyed before the
  // context it uses.
  TestCa ca_;
  SslCtxPtr tls_ctx_;
  FakeHttpServer tls_;
  FakeHttpServer plain_;
};

// A peer that accepts and then stalls, at any point of the exchange, fails
// it within the limits, with the reason of the limit that passed.
TEST_F(BrokenPeers, StalledPeersFailWithinTheTimeLimits) {
  const std::string no_progress = "no progress within the limit: Connection timed out";
  // Lives outside the table because the setup lambdas capture it by reference and run later, in
  // the loop.
  MuteListener mute;
  FakeReply silent;
  silent.silent = true;
  const struct {
    std::string name;
    std::function<void()> setup;
    bool https;
    std::string big_password;  // a large request body, to stall the write
    std::string what;
  } cases[] = {
      {"plain server that never answers", [&] { plain_.addReply(silent); }, false, "", no_progress},
      {"plain server that never reads", [&] { plain_.addReply(neverReads()); }, false, std::string(16 << 20, 'p'),
       no_progress},
      {"plain server that trickles", [&] { plain_.addReply(FakeReply{httpReply(200, "OK", "late"),
                                                                     std::chrono::milliseconds(2000)}); },
       false, "", "time limit passed: Connection timed out"},
      {"TLS server that never shakes hands", [&] { httpsPort(mute.port()); }, true, "", no_progress},
      {"TLS server that never answers", [&] { httpsPort(tls_.port()); tls_.addReply(silent); }, true, "", no_progress},
      {"TLS server that never reads", [&] { tls_.addReply(neverReads()); }, true, std::string(16 << 20, 'p'),
       no_progress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setup has to run before the exchange because it may change the HTTPS port. The handshake
    // case points the port at the mute listener, the next case points it back at the TLS server,
    // and the last case relies on that, so the order of the table matters.
    c.setup();
    // The trickling peer sends within the idle limit; the whole one passes.
    const TimeLimits limits = c.name == "plain server that trickles"
                                  ? TimeLimits{std::chrono::milliseconds(600), std::chrono::milliseconds(5000)}
                                  : kShort;
    auto [u, r] = c.https ? loginPost(c.big_password.empty() ? "pw" : c.big_password) : plainGet();
    // A GET from plainGet has no large body of its own, so the 16 MiB are put in by hand. Such a
    // body is meant to outgrow the socket buffers, so that the write blocks once the peer stops
    // reading.
    if (!c.https && !c.big_password.empty()) r.body = c.big_password;
    const auto start = Clock::now();
    try {
      if (c.https) {
        doHTTPSreq(u, r, limits);
      } else {
        doHTTPreq(u, r, limits);
      }
      ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
      // Comparing with the portable condition accepts the platform's own timeout code.
      EXPECT_EQ(e.code(), std::errc::timed_out);
      bool either_limit = false;
#if defined(__SANITIZE_THREAD__)
      // Encrypting a 16 MB body under ThreadSanitizer keeps making progress
      // until the whole limit passes: either limit is the right failure.
      either_limit = !c.big_password.empty() && std::string(e.what()) == "time limit passed: Connection timed out";
#endif
      if (!either_limit) {
        EXPECT_STREQ(e.what(), c.what.c_str());
      }
    }
    // The bound leaves a slow machine 900 ms beyond the 600 ms whole limit, yet still fails a wait
    // that ignores the limits. In the trickling case the idle limit of 5000 ms alone would come
    // too late.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  }
}

// What a broken reply makes each single exchange raise and print.
TEST_F(BrokenPeers, BrokenRepliesFailTheExchange) {
  // The two oversized cases announce (256 << 20) + 1 = 268435457 bytes, one more than the 256 MiB
  // limit, so they test the edge itself without sending such a body.
  const struct {
    std::string name, reply;
    bool https;
    // The text depends on the road: parse failures name sendHTTP for plain exchanges and
    // switchResponse for TLS, and the cut chunk is reported with byte counts only on the plain
    // one.
    std::string shown;  // the failure as printed
  } cases[] = {
      {"cut chunked reply", cutChunkedReply(), false,
       "Left (ErrorMisc \"connection closed after 9 of 256 bytes of a chunk\")"},
      {"cut chunked reply over TLS", cutChunkedReply(), true,
       "Left (ErrorMisc \"connection closed before the end of the chunked body\")"},
      {"two lengths", twoLengthsReply("5", "7", "helloXY"), false,
       "Left (ErrorParse \"sendHTTP Conflicting Content-Length values 5 and 7\")"},
      {"two lengths over TLS", twoLengthsReply("5", "7", "helloXY"), true,
       "Left (ErrorParse \"switchResponse Conflicting Content-Length values 5 and 7\")"},
      {"huge length", hugeLengthHead((256u << 20) + 1), false,
       "Left (ErrorParse \"sendHTTP Reply body over 256 MiB\")"},
      {"huge chunk over TLS", hugeChunkHead((256u << 20) + 1), true,
       "Left (ErrorParse \"switchResponse Reply body over 256 MiB\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (c.https ? tls_ : plain_).addReply(FakeReply{c.reply, {}, true});
    std::string printed;
    const std::string label = c.https ? "doHTTPSreq" : "doHTTPreq";
    std::string what = userErrorOf(
        [&] {
          if (c.https) {
            auto [u, r] = loginPost();
            doHTTPSreq(u, r);
          } else {
            auto [u, r] = plainGet();
            doHTTPreq(u, r);
          }
        },
        printed);
    // The raised text and the printed line share the label and the failure, but the first wraps
    // them in "user error (... [...])" and the second ends in a newline.
    EXPECT_EQ(what, "user error (" + label + " [" + c.shown + "])");
    EXPECT_EQ(printed, label + ": " + c.shown + "\n");
  }
}

// The same replies read alike on every road: the game server's reader, a
// plain exchange and a TLS exchange. (The connection manager's own run of
// the table is with its tests.)
TEST_F(BrokenPeers, EveryReplyRoadReadsTheSameReplies) {
  // Nothing is sent for this request: the first half of the test reads replies from memory, and
  // the reader takes the request as an argument.
  Request get;
  get.uri = *Uri::parse("http://game.example/main.php");
  for (const ReplyRoadCase& c : replyRoadCases()) {
    for (const HttpReadRules& rules : {gameReplyRules(), simpleReplyRules()}) {
      // This name appears in the failure text, so the expected text is built from the same rules
      // that are under test.
      const std::string location = rules.limit_failure_location;
      // Replies shorter than 65536 bytes run with a chunk of 1, longer ones with 4096 to keep the
      // number of steps down. The second pass uses 1 MiB, so the outcome must not depend on how
      // the bytes are split.
      for (std::size_t chunk : {c.reply.size() < (64u << 10) ? std::size_t{1} : std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE(c.name + " read at " + location + ", chunk=" + std::to_string(chunk));
        StringConn conn(c.reply, chunk);
        ::testing::internal::CaptureStdout();
        // The head is read while the arguments are evaluated, so it is taken off the connection
        // before the body, and a failure in the head travels through the same result.
        auto reply = switchResponseWith(*conn, true, true, readResponseHeadWith(*conn, rules), get, rules);
        // The capture ends before the ASSERT checks below, since these leave the test on failure
        // and would otherwise leave stdout redirected.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        if (c.failure.empty()) {
          ASSERT_TRUE(reply.ok()) << showHttpFailure(reply.failure());
          EXPECT_EQ(reply.value().body, c.body);
        } else {
          ASSERT_FALSE(reply.ok());
          EXPECT_EQ(showHttpFailure(reply.failure()), atRoad(c.failure, location));
        }
      }
    }
    // The second half sends the same reply through real sockets, where failures come as exceptions
    // instead of result values.
    for (bool https : {false, true}) {
      SCOPED_TRACE(c.name + (https ? " over TLS" : " over plain HTTP"));
      const std::string label = https ? "doHTTPSreq" : "doHTTPreq";
      (https ? tls_ : plain_).addReply(FakeReply{c.reply});
      std::string printed;
      std::string body;
      std::string what = userErrorOf(
          [&] {
            auto [u, r] = https ? loginPost() : plainGet();
            // Assigned only when the exchange returns; after a failure the body stays empty and is
            // not compared.
            body = (https ? doHTTPSreq(u, r) : doHTTPreq(u, r)).body;
          },
          printed);
      if (c.failure.empty()) {
        EXPECT_EQ(what, "(no failure)");
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(printed, c.printed);
      } else {
        const std::string shown = "Left (" + atRoad(c.failure, https ? "switchResponse" : "sendHTTP") + ")";
        EXPECT_EQ(what, "user error (" + label + " [" + shown + "])");
        // What reading the reply prints comes first, and the line about the failed exchange
        // follows it.
        EXPECT_EQ(printed, c.printed + label + ": " + shown + "\n");
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
