/*
 * Runs whole request and reply exchanges against local fake servers and checks where each
 * connection goes, what comes back and how failures show. The plain server also plays the proxy,
 * so its requests and connection count reveal the route taken. Replies are queued before the
 * exchange that uses them, and the environment variables must be set before it too. Failures of
 * the message layer are printed and raised as UserError, while failures to connect pass through as
 * system_error without output.
 */
#include "http/single_exchange.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/exceptions.h"
#include "http/request_builder.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_tls.h"

namespace quorvel {
namespace {

using namespace quorvel::testing;

// The parse result is dereferenced unchecked, so the url must be a valid address.
std::pair<Uri, Request> get(const std::string& url) {
  return buildRequest("Agent", std::nullopt, *Uri::parse(url), std::nullopt, true);
}

// A plain fake server and a TLS fake server for "localhost", with the
// settings pointing at the TLS one.
class Exchanges : public ::testing::Test {
 protected:
  Exchanges() : tls_ctx_(makeServerContext(ca_.issue("localhost"))), tls_(FakeHttpServer::Options{"127.0.0.1", tls_ctx_.get()}) {}
  void SetUp() override {
    // Tests start without a proxy; one that needs it calls useProxy, and TearDown removes the
    // setting again.
    unsetenv("QUORVEL_USE_PROXY_SERVER");
    setenv("QUORVEL_HTTPS_PORT", std::to_string(tls_.port()).c_str(), 1);
    setenv("QUORVEL_CA_FILE", ca_.caFile().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUORVEL_USE_PROXY_SERVER");
    unsetenv("QUORVEL_HTTPS_PORT");
    unsetenv("QUORVEL_CA_FILE");
  }
  void useProxy() { setenv("QUORVEL_USE_PROXY_SERVER", ("127.0.0.1:" + std::to_string(plain_.port())).c_str(), 1); }

  // The TLS server uses the context through a raw pointer, so the context is declared first and
  // destroyed after it.
  TestCa ca_;
  SslCtxPtr tls_ctx_;
  FakeHttpServer tls_;
  FakeHttpServer plain_;
};

TEST_F(Exchanges, PlainHttpGivesTheExchangeResult) {
  // The lower-case header name comes back as Set-Cookie, and the 404 comes back as an ordinary
  // result, not as an exception.
  plain_.addReply(httpReply(404, "Not Found", "nope", {{"set-cookie", "a=1"}}));
  auto [u, r] = get(plain_.baseUrl() + "/x#frag");
  ExchangeResult result = doHTTPreq(u, r);
  EXPECT_EQ(result.uri.text(), plain_.baseUrl() + "/x#frag");
  EXPECT_EQ(result.code, 404);
  EXPECT_EQ(result.body, "nope");
  EXPECT_EQ(result.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Length", "4"}, {"Set-Cookie", "a=1"}}));
  ASSERT_TRUE(plain_.waitForRequests(1));
  EXPECT_EQ(plain_.requests()[0].request_line, "GET " + plain_.baseUrl() + "/x HTTP/1.1");  // no fragment
}

TEST_F(Exchanges, HttpsSchemeInAnyCaseGoesOverTls) {
  tls_.addReply(httpReply(200, "OK", "one"));
  tls_.addReply(httpReply(200, "OK", "two"));
  const std::string authority = "localhost:" + std::to_string(tls_.port());
  // With this setting at port 1, an exchange that used it instead of the address's own port would
  // miss the fake server.
  setenv("QUORVEL_HTTPS_PORT", "1", 1);  // an https address names its own port
  auto [u1, r1] = get("https://" + authority + "/a");
  EXPECT_EQ(doHTTPreq(u1, r1).body, "one");
  auto [u2, r2] = get("HTTPS://" + authority + "/b");
  EXPECT_EQ(doHTTPreq(u2, r2).body, "two");
  EXPECT_EQ(plain_.connectionCount(), 0u);
}

TEST_F(Exchanges, WithAProxyPlainGoesToTheProxyAndHttpsNeverDoes) {
  useProxy();
  // The queued bodies differ, so each check also shows which server answered. The TLS server gives
  // its two replies in the order they were added.
  plain_.addReply(httpReply(200, "OK", "via proxy"));
  tls_.addReply(httpReply(200, "OK", "direct tls"));
  tls_.addReply(httpReply(200, "OK", "login"));
  // Names under .invalid never resolve, so a reply for this host can only have come through the
  // proxy, which gets the full address in the request line.
  auto [u1, r1] = get("http://game.invalid/main.php");
  EXPECT_EQ(doHTTPreq(u1, r1).body, "via proxy");
  auto [u2, r2] = get("https://localhost:" + std::to_string(tls_.port()) + "/main.php");
  EXPECT_EQ(doHTTPreq(u2, r2).body, "direct tls");
  auto [u3, r3] = get("http://localhost/login.php");
  EXPECT_EQ(doHTTPSreq(u3, r3).body, "login");  // HTTPS whatever the scheme says
  ASSERT_TRUE(plain_.waitForRequests(1));
  EXPECT_EQ(plain_.requests().size(), 1u);
  EXPECT_EQ(plain_.requests()[0].request_line, "GET http://game.invalid/main.php HTTP/1.1");
  EXPECT_EQ(tls_.connectionCount(), 2u);
}

TEST_F(Exchanges, MessageLayerFailureIsPrintedAndRaised) {
  // An empty reply gives the client not even a status line, which is reported as ErrorClosed.
  plain_.addReply(FakeReply{"", {}, true});
  auto [u, r] = get(plain_.baseUrl() + "/");
  ::testing::internal::CaptureStdout();
  try {
    doHTTPreq(u, r);
    ADD_FAILURE() << "no failure";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "user error (doHTTPreq [Left ErrorClosed])");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "doHTTPreq: Left ErrorClosed\n");
}

TEST_F(Exchanges, UnparsableStatusLineShowsTheParseFailure) {
  tls_.addReply(FakeReply{"garbage\r\n\r\n", {}, true});
  auto [u, r] = get("http://localhost/login.php");
  ::testing::internal::CaptureStdout();
  try {
    doHTTPSreq(u, r);
    ADD_FAILURE() << "no failure";
  } catch (const UserError& e) {
    // The line break of the bad status line appears in the message as the visible characters \r\n,
    // so the printed failure stays on one line.
    EXPECT_STREQ(e.what(),
                 "user error (doHTTPSreq [Left (ErrorParse \"parseResponseHead Response status line parse failure: "
                 "garbage\\r\\n\")])");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "doHTTPSreq: Left (ErrorParse \"parseResponseHead Response status line parse failure: garbage\\r\\n\")\n");
}

TEST_F(Exchanges, ConnectionFailuresPassUnchangedAndPrintNothing) {
  int port;
  {
    // A server that starts and stops at once yields a port number on which nothing listens any
    // more.
    FakeHttpServer gone;
    port = gone.port();
  }
  auto [u, r] = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(doHTTPreq(u, r), std::system_error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace quorvel
