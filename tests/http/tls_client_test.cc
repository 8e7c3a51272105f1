/*
 * Makes real TLS handshakes with a local server to check which certificates and protocol versions
 * the client accepts, and which host and port it uses. The helper serve issues the server its
 * context, starts it and points the environment at it, so it has to run before the exchange.
 * Refusals are judged from the server's side as well: the handshake must have failed and no byte
 * of the request may have arrived, so the login never leaks to the wrong peer.
 */
#include "http/tls_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/exceptions.h"
#include "http/request_builder.h"
#include "http/sockets.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_tls.h"

namespace quorvel {
namespace {

using namespace quorvel::testing;

// Keeps just the request of the built pair, which is what httpsExchange takes; host and port are
// worked out from the address in it and the settings.
Request loginRequest(const std::string& url) {
  return buildRequest("Agent", std::nullopt, *Uri::parse(url), Params{{"loginname", "me"}, {"password", "pw"}}, true)
      .second;
}

class Tls : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("QUORVEL_HTTPS_PORT");
    unsetenv("QUORVEL_CA_FILE");
  }
  // Starts a TLS fake server with `cert` and points the settings at it.
  void serve(const CertAndKey& cert, ServerTlsOptions options = {}) {
    ctx_ = makeServerContext(cert, options);
    FakeHttpServer::Options o;
    // This is a raw pointer, so ctx_ keeps the context alive for the server.
    o.tls = ctx_.get();
    server_ = std::make_unique<FakeHttpServer>(o);
    setenv("QUORVEL_HTTPS_PORT", std::to_string(server_->port()).c_str(), 1);
    setenv("QUORVEL_CA_FILE", ca_.caFile().c_str(), 1);
  }
  // The exchange fails during the handshake and the server got not a byte.
  void expectRefusedBeforeAnyByte(const std::string& url) {
    // Queued so that a client which wrongly accepts the certificate gets a full reply and the
    // expected exception is missing, instead of the test hanging.
    server_->addReply(httpReply(200, "OK", "secret"));
    EXPECT_THROW(httpsExchange(loginRequest(url)), std::system_error);
    // Waits until the server has finished with the connection, because the counters and received
    // bytes below are final only then.
    ASSERT_TRUE(server_->waitForClosed(0));
    EXPECT_EQ(server_->tlsHandshakeFailures(), 1u);
    EXPECT_EQ(server_->receivedAll(), "");
    EXPECT_TRUE(server_->requests().empty());
  }

  TestCa ca_;
  SslCtxPtr ctx_;
  // Declared last and so destroyed first, before the context it points to.
  std::unique_ptr<FakeHttpServer> server_;
};

TEST_F(Tls, GoodCertificateGivesTheReply) {
  serve(ca_.issue("localhost"));
  server_->addReply(httpReply(200, "OK", "welcome", {{"Set-Cookie", "PHPSESSID=x"}}));
  // The second reply is chunked, so the two exchanges cover both ways of marking the end of a body
  // over TLS.
  server_->addReply(httpChunkedReply(302, "Found", {"ab", "cd"}, {{"Location", "/main.php"}}));
  // The login of an http address: its port is not used, the HTTPS port
  // setting is.
  Request r = loginRequest("http://localhost:8080/login.php");
  auto result = httpsExchange(r);
  ASSERT_TRUE(result.ok()) << showHttpFailure(result.failure());
  EXPECT_EQ(result.value().body, "welcome");
  EXPECT_EQ(findHeader(result.value().headers, "Set-Cookie"), "PHPSESSID=x");
  ASSERT_TRUE(server_->waitForRequests(1));
  // The raw bytes must be the head followed directly by the body, with nothing added on the way.
  EXPECT_EQ(server_->requests()[0].raw, requestHeadText(r) + r.body);
  EXPECT_EQ(server_->tlsServerName(0), "localhost");
  // A second call makes a connection and handshake of its own.
  auto second = httpsExchange(r);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().code, 302);
  EXPECT_EQ(second.value().body, "abcd");
  EXPECT_EQ(server_->connectionCount(), 2u);
}

TEST_F(Tls, AnHttpsAddressNamesItsOwnPort) {
  serve(ca_.issue("localhost"));
  setenv("QUORVEL_HTTPS_PORT", "1", 1);  // the login port of an http address only
  server_->addReply(httpReply(200, "OK", "own port"));
  auto result = httpsExchange(loginRequest("https://localhost:" + std::to_string(server_->port()) + "/login.php"));
  ASSERT_TRUE(result.ok()) << showHttpFailure(result.failure());
  EXPECT_EQ(result.value().body, "own port");
  // The counterpart: in an http address the right port is passed over for the setting, which is 1
  // here, so the exchange fails.
  EXPECT_THROW(httpsExchange(loginRequest("http://localhost:" + std::to_string(server_->port()) + "/login.php")),
               std::system_error);
}

TEST_F(Tls, AddressHostIsCheckedAgainstIpEntries) {
  CertOptions with_ip;
  // A host given as an address is matched against the certificate's IP entries, not its DNS names,
  // so localhost alone wouldn't do.
  with_ip.ip_addresses = {"127.0.0.1"};
  serve(ca_.issue("localhost", with_ip));
  server_->addReply(httpReply(200, "OK", "ip ok"));
  auto result = httpsExchange(loginRequest("http://127.0.0.1/login.php"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().body, "ip ok");
}

TEST_F(Tls, AddressNotInCertificateIsRefused) {
  serve(ca_.issue("localhost"));  // DNS name only
  expectRefusedBeforeAnyByte("http://127.0.0.1/login.php");
}

TEST_F(Tls, UnknownCaIsRefused) {
  serve(selfSigned("localhost"));
  expectRefusedBeforeAnyByte("http://localhost/login.php");
}

TEST_F(Tls, CertificateOfAnotherCaIsRefused) {
  // This certificate has the right name and a proper issuer, but the client's CA file holds the
  // fixture's authority, so the refusal comes from the chain.
  TestCa other("Other CA");
  serve(other.issue("localhost"));
  expectRefusedBeforeAnyByte("http://localhost/login.php");
}

TEST_F(Tls, WrongHostNameIsRefused) {
  CertOptions other_name;
  // Here the issuer is the trusted one and only the name differs, which separates the host check
  // from the chain check.
  other_name.dns_names = {"www.other.example"};
  serve(ca_.issue("www.other.example", other_name));
  expectRefusedBeforeAnyByte("http://localhost/login.php");
}

TEST_F(Tls, ExpiredCertificateIsRefused) {
  CertOptions expired;
  // Offsets in seconds from now: valid from two days ago (-172800) until one day ago (-86400),
  // with name and issuer both good.
  expired.valid_from_seconds = -2 * 86400;
  expired.valid_to_seconds = -86400;
  serve(ca_.issue("localhost", expired));
  expectRefusedBeforeAnyByte("http://localhost/login.php");
}

// A client that accepts TLS 1.0 and 1.1 completes a handshake with `port`.
bool oldProtocolHandshake(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // OpenSSL's usual security level can rule out the old protocols whatever the version limits say,
  // so it is lowered here and in the cipher list.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // OpenSSL clients don't verify the certificate unless told to, so success depends on the
    // protocol alone. A handshake at TLS 1.2 or later doesn't count.
    ok = SSL_connect(ssl) == 1 && SSL_version(ssl) < TLS1_2_VERSION;
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

TEST_F(Tls, ProtocolBelowTls12IsRefused) {
  ServerTlsOptions old;
  // Caps the server at TLS 1.1 while its certificate stays good, so the version is the one thing
  // left to refuse.
  old.max_version = TLS1_1_VERSION;
  serve(ca_.issue("localhost"), old);
  expectRefusedBeforeAnyByte("http://localhost/login.php");
  // The server does speak TLS 1.1: the refusal is the client's minimum.
  EXPECT_TRUE(oldProtocolHandshake(server_->port()));
}

TEST_F(Tls, ReplyWithoutLengthCannotBeReadToItsEnd) {
  serve(ca_.issue("localhost"));
  // The reply has neither a length nor chunks, so its body could end only with the connection.
  // Over TLS this way of reading is refused: the warning is printed first and then the exception
  // is raised.
  server_->addReply(FakeReply{httpReplyNoLength(200, "OK", "body"), {}, true});
  ::testing::internal::CaptureStdout();
  try {
    httpsExchange(loginRequest("http://localhost/login.php"));
    FAIL();
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), "user error (SslConn:connGetContents should not be called)");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WARNING! No content-length header!\n");
}

// With limits, a peer that stalls the handshake or the reply fails the
// exchange in time; the failure says that a limit passed.
TEST_F(Tls, TimeLimitsBoundTheHandshakeAndTheReply) {
  // 600 ms for the whole exchange and 300 ms without progress.
  const TimeLimits limits{std::chrono::milliseconds(600), std::chrono::milliseconds(300)};
  auto expectTimedOut = [&](const TlsSettings& settings) {
    const auto start = std::chrono::steady_clock::now();
    try {
      httpsExchange(loginRequest("http://localhost/login.php"), settings, limits);
      ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::timed_out) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  };
  // Connected by the kernel's backlog, never accepted: no handshake answer.
  Socket mute = listenTcp("127.0.0.1", 0);
  // Filled by hand and passed in, so the first case doesn't depend on the environment; the second
  // takes its settings from what serve has set.
  TlsSettings settings;
  settings.port = localPort(mute);
  settings.ca_file = ca_.caFile();
  expectTimedOut(settings);

  serve(ca_.issue("localhost"));
  FakeReply stall;
  stall.silent = true;
  server_->addReply(stall);
  expectTimedOut(tlsSettings());
}

TEST_F(Tls, Settings) {
  unsetenv("QUORVEL_HTTPS_PORT");
  unsetenv("QUORVEL_CA_FILE");
  EXPECT_EQ(tlsSettings().port, 443);
  EXPECT_FALSE(tlsSettings().ca_file);
  // Zero and text are both rejected when the settings are read, before a connection is tried.
  setenv("QUORVEL_HTTPS_PORT", "0", 1);
  EXPECT_THROW(tlsSettings(), InternalError);
  setenv("QUORVEL_HTTPS_PORT", "x", 1);
  EXPECT_THROW(tlsSettings(), InternalError);
  setenv("QUORVEL_HTTPS_PORT", "8443", 1);
  setenv("QUORVEL_CA_FILE", "/tmp/ca.pem", 1);
  EXPECT_EQ(tlsSettings().port, 8443);
  EXPECT_EQ(tlsSettings().ca_file, "/tmp/ca.pem");
}

TEST_F(Tls, MissingCaFileFails) {
  serve(ca_.issue("localhost"));
  setenv("QUORVEL_CA_FILE", "/nonexistent/ca.pem", 1);
  // The certificate itself is good, so the failure shows that an unreadable CA file stops the
  // exchange instead of being passed over for other trusted roots.
  EXPECT_THROW(httpsExchange(loginRequest("http://localhost/login.php")), std::system_error);
  EXPECT_EQ(server_->receivedAll(), "");
}

}  // namespace
}  // namespace quorvel
