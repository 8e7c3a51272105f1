#include "gamedata/remote_fetch.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include "base/exceptions.h"
#include "base/settings.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_tls.h"

namespace quorvel {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;

std::string failureOf(const std::string& url, const FetchLimits& limits = {}) {
  try {
    fetchRemoteText(url, limits);
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no failure)";
}

TEST(RemoteFetch, SendsOneGetWithTheProgramsAgentAndNoCookie) {
  FakeHttpServer server;
  server.addReply(FakeReply{testing::httpReply(200, "OK", "body\xe9\r\n"), {}, true});
  EXPECT_EQ(fetchRemoteText(server.baseUrl() + "/a/b.txt?x=1"), "body\xe9\r\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "GET /a/b.txt?x=1 HTTP/1.1");
  EXPECT_NE(requests[0].head.find("User-Agent: " + userAgent() + "\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].head.find("Cookie"), std::string::npos);
}

TEST(RemoteFetch, ReadsChunkedAndUnframedBodies) {
  FakeHttpServer server;
  server.addReply(FakeReply{testing::httpChunkedReply(200, "OK", {"ab", "cd"}), {}, true});
  server.addReply(FakeReply{testing::httpReplyNoLength(203, "Partial", "to the end"), {}, true});
  EXPECT_EQ(fetchRemoteText(server.baseUrl() + "/1"), "abcd");
  EXPECT_EQ(fetchRemoteText(server.baseUrl() + "/2"), "to the end");
}

TEST(RemoteFetch, EveryStatusOutside2xxIsAFailure) {
  FakeHttpServer server;
  for (int code : {301, 404, 500}) {
    server.addReply(FakeReply{testing::httpReply(code, "No", "page"), {}, true});
    EXPECT_EQ(failureOf(server.baseUrl() + "/x"),
              "Download of " + server.baseUrl() + "/x failed: status " + std::to_string(code));
  }
}

TEST(RemoteFetch, SizeLimitHolds) {
  FakeHttpServer server;
  FetchLimits limits;
  limits.max_body_bytes = 100;
  server.addReply(FakeReply{testing::httpReply(200, "OK", std::string(101, 'x')), {}, true});
  server.addReply(FakeReply{testing::httpReplyNoLength(200, "OK", std::string(70000, 'x')), {}, true});
  server.addReply(FakeReply{testing::httpReply(200, "OK", std::string(100, 'x')), {}, true});
  EXPECT_EQ(failureOf(server.baseUrl() + "/1", limits),
            "Download of " + server.baseUrl() + "/1 failed: reply larger than the size limit");
  EXPECT_EQ(failureOf(server.baseUrl() + "/2", limits),
            "Download of " + server.baseUrl() + "/2 failed: reply larger than the size limit");
  EXPECT_EQ(fetchRemoteText(server.baseUrl() + "/3", limits), std::string(100, 'x'));
}

TEST(RemoteFetch, IdleAndTotalTimeLimitsHold) {
  FakeHttpServer server;
  FetchLimits limits;
  limits.idle = std::chrono::milliseconds(300);
  limits.total = std::chrono::milliseconds(600);
  FakeReply stall;
  stall.silent = true;
  server.addReply(stall);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(failureOf(server.baseUrl() + "/1", limits).find("no progress within the limit"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  // A reply that trickles in never waits long, but the whole exchange ends.
  FakeReply slow{testing::httpReply(200, "OK", "late"), std::chrono::milliseconds(900), true};
  limits.idle = std::chrono::milliseconds(2000);
  server.addReply(slow);
  start = std::chrono::steady_clock::now();
  EXPECT_NE(failureOf(server.baseUrl() + "/2", limits).find("failed: "), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(RemoteFetch, TimeoutSettingSetsTheLimits) {
  ::setenv("QUORVEL_FETCH_TIMEOUT", "7", 1);
  EXPECT_EQ(currentFetchLimits().idle, std::chrono::seconds(7));
  EXPECT_EQ(currentFetchLimits().total, std::chrono::seconds(28));
  ::setenv("QUORVEL_FETCH_TIMEOUT", "3600", 1);
  EXPECT_EQ(currentFetchLimits().idle, std::chrono::seconds(3600));
  // A value that is no whole number of seconds in range is refused, not
  // silently replaced by the default.
  for (const char* bad : {"soon", "0", "-5", "3601"}) {
    ::setenv("QUORVEL_FETCH_TIMEOUT", bad, 1);
    EXPECT_THROW(currentFetchLimits(), InternalError) << bad;
  }
  ::setenv("QUORVEL_FETCH_TIMEOUT", "", 1);
  EXPECT_EQ(currentFetchLimits().idle, std::chrono::seconds(30));
  ::unsetenv("QUORVEL_FETCH_TIMEOUT");
  EXPECT_EQ(currentFetchLimits().total, std::chrono::seconds(120));
}

TEST(RemoteFetch, PlainRequestsGoThroughTheUpstreamProxyWhenOneIsSet) {
  FakeHttpServer proxy;
  proxy.addReply(FakeReply{testing::httpReply(200, "OK", "via proxy"), {}, true});
  ::setenv("QUORVEL_USE_PROXY_SERVER", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  const std::string body = fetchRemoteText("http://data.invalid/files/a.txt");
  ::unsetenv("QUORVEL_USE_PROXY_SERVER");
  EXPECT_EQ(body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].request_line, "GET http://data.invalid/files/a.txt HTTP/1.1");
}

TEST(RemoteFetch, AddressesThatCannotBeFetched) {
  EXPECT_EQ(failureOf("relative/path"), "Download of relative/path failed: not an absolute address");
  EXPECT_EQ(failureOf("gopher://127.0.0.1/x"), "Download of gopher://127.0.0.1/x failed: not an http or https address");
  EXPECT_NE(failureOf("http://127.0.0.1:1/x").find("connect"), std::string::npos);
  EXPECT_EQ(failureOf("http://user:secret@127.0.0.1:1/x").find("secret"), std::string::npos);
}

class RemoteFetchTls : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("QUORVEL_CA_FILE"); }
  testing::TestCa ca;
};

TEST_F(RemoteFetchTls, HttpsWithAVerifiedCertificate) {
  auto ctx = testing::loopbackServerContext(ca);
  FakeHttpServer::Options server_options;
  server_options.tls = ctx.get();
  FakeHttpServer server(server_options);
  server.addReply(FakeReply{testing::httpReply(200, "OK", "secure data"), {}, true});
  ::setenv("QUORVEL_CA_FILE", ca.caFile().c_str(), 1);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(fetchRemoteText(url), "secure data");
}

TEST_F(RemoteFetchTls, UntrustedOrMisnamedCertificatesFailBeforeTheRequest) {
  testing::CertOptions wrong_name;  // localhost only, asked for 127.0.0.1
  auto misnamed = testing::makeServerContext(ca.issue("localhost", wrong_name));
  testing::CertOptions ip;
  ip.ip_addresses = {"127.0.0.1"};
  auto untrusted = testing::makeServerContext(testing::selfSigned("127.0.0.1", ip));
  ::setenv("QUORVEL_CA_FILE", ca.caFile().c_str(), 1);
  for (ssl_ctx_st* ctx : {misnamed.get(), untrusted.get()}) {
    FakeHttpServer::Options server_options;
    server_options.tls = ctx;
    FakeHttpServer server(server_options);
    server.addReply(FakeReply{testing::httpReply(200, "OK", "never"), {}, true});
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
    EXPECT_NE(failureOf(url).find("TLS handshake"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
}  // namespace quorvel
