// The connection manager to an https game server: verified TLS, one TLS
// session taken by the writer and the reader thread at once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/connection_manager.h"
#include "tests/client/connection_manager_fixture.h"
#include "tests/support/test_tls.h"

namespace quorvel {
namespace {

using namespace std::chrono;
using testing::neverRead;

std::string numbered(const char* prefix, int i) {
  std::string path = prefix;
  path += std::to_string(i);
  return path;
}

testing::CertOptions namesOf(const std::string& name) {
  testing::CertOptions options;
  options.dns_names = {name};
  return options;
}

// A TLS fake server for "localhost", trusted through the test CA.
class TlsConnectionManagerTest : public ConnectionManagerTest {
 protected:
  // An untrusted certificate is self-signed, so the CA file set below does not vouch for it. The
  // variable is set before any test body creates a manager.
  explicit TlsConnectionManagerTest(const std::string& name = "localhost", bool trusted = true)
      : cert_(trusted ? ca_.issue(name, namesOf(name)) : testing::selfSigned(name, namesOf(name))),
        ctx_(testing::makeServerContext(cert_)),
        tls_server(FakeHttpServer::Options{"127.0.0.1", ctx_.get()}) {
    ::setenv("QUORVEL_CA_FILE", ca_.caFile().c_str(), 1);
  }
  ~TlsConnectionManagerTest() override { ::unsetenv("QUORVEL_CA_FILE"); }

  std::string base() const { return "https://localhost:" + std::to_string(tls_server.port()); }
  // Hides the base fixture's manager(), which would connect to the plain server instead of the TLS
  // one.
  std::shared_ptr<ConnectionManager> manager(ConnectionManagerOptions options = {}) {
    return makeConnChan(base() + "/", std::move(options));
  }
  // The base fixture's send() builds its address from the plain server, so TLS tests need this
  // one.
  Pending sendTls(ConnectionManager& m, const std::string& path, std::optional<Params> form = std::nullopt,
               bool without_effect = false) {
    auto [u, request] = buildRequest("agent", std::nullopt, *Uri::parse(base() + path), form, true);
    auto slot = std::make_shared<ReplySlot>();
    m.send(SendItem{u, request, slot, RefType{}, without_effect});
    return Pending{path, slot};
  }
  std::vector<std::pair<std::size_t, std::string>> tlsSeen() const {
    std::vector<std::pair<std::size_t, std::string>> out;
    for (const ReceivedRequest& r : tls_server.requests()) out.emplace_back(r.connection, pathOf(r));
    return out;
  }

  // Members are initialised in this order, and each needs the one before: the CA issues the
  // certificate, the context uses it and the server uses the context.
  testing::TestCa ca_;
  testing::CertAndKey cert_;
  testing::SslCtxPtr ctx_;
  FakeHttpServer tls_server;
};

TEST_F(TlsConnectionManagerTest, PipelinesPagesOverOneVerifiedConnection) {
  tls_server.setHandler(echo);
  auto m = manager();
  std::vector<Pending> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(sendTls(*m, numbered("/p", i)));
    // Requests marked as without effect must keep their place among the others on the same
    // connection.
    pending.push_back(sendTls(*m, numbered("/api", i), std::nullopt, true));  // the status query
  }
  for (const Pending& p : pending) expectBody(p, p.path);
  ASSERT_EQ(tls_server.connectionCount(), 1u);
  EXPECT_EQ(tls_server.tlsHandshakeFailures(), 0u);
  // The client must name the host during the handshake, not just connect to its address.
  EXPECT_EQ(tls_server.tlsServerName(0), "localhost");
  auto s = tlsSeen();
  ASSERT_EQ(s.size(), pending.size());
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], std::make_pair(std::size_t{0}, pending[i].path));
}

TEST_F(TlsConnectionManagerTest, LargeBodiesBothWaysAtOnce) {
  // More than the socket buffers hold in both directions: the writer is in
  // a TLS write while the reader takes replies from the same TLS session.
  const std::string big(512 * 1024, 'r');
  tls_server.setHandler([&](const ReceivedRequest& r) { return FakeReply{httpReply(200, "OK", pathOf(r) + big)}; });
  auto m = manager();
  std::vector<Pending> pending;
  // 12 bodies of 512 KiB make 6 MiB each way.
  for (int i = 0; i < 12; ++i) pending.push_back(sendTls(*m, numbered("/", i), Params{{"data", big}}));
  for (const Pending& p : pending) expectBody(p, p.path + big);
  EXPECT_EQ(tls_server.connectionCount(), 1u);
}

TEST_F(TlsConnectionManagerTest, IdleConnectionOutlivesSessionTicketsAndIsRenewedWhenTheServerCloses) {
  tls_server.setHandler(echo);
  auto m = manager();
  expectBody(sendTls(*m, "/1"), "/1");
  // The server's session tickets and nothing else arrive while it is idle.
  std::this_thread::sleep_for(milliseconds(200));
  expectBody(sendTls(*m, "/2"), "/2");
  // The tickets are TLS records without page data; reading them must not be taken for a reply or
  // for the end of the connection.
  EXPECT_EQ(m->stats().connections_opened, 1);

  // Now the server ends it while idle (close_notify, then its end).
  tls_server.addReply(FakeReply{httpReply(200, "OK", "last"), {}, true});
  expectBody(sendTls(*m, "/3"), "last");
  ASSERT_TRUE(tls_server.waitForClosed(0));
  // Waits until the manager itself has noticed the close, so "/4" starts with no open connection.
  EXPECT_TRUE(waitFor([&] { return m->stats().connections_open == 0; }));
  expectBody(sendTls(*m, "/4"), "/4");
  EXPECT_EQ(tlsSeen(), (std::vector<std::pair<std::size_t, std::string>>{{0, "/1"}, {0, "/2"}, {0, "/3"}, {1, "/4"}}));
  EXPECT_EQ(tls_server.tlsHandshakeFailures(), 0u);
}

TEST_F(TlsConnectionManagerTest, StalledWriteEndsAtItsLimit) {
  tls_server.addReply(neverRead());
  tls_server.setHandler(echo);
  ConnectionManagerOptions options;
  options.reply_time_limit = milliseconds(1000);
  auto m = manager(options);
  // The manager connects before anything is sent, so waiting here keeps the handshake out of the
  // time measured below.
  ASSERT_TRUE(waitFor([&] { return m->stats().connections_opened == 1; }));  // the handshake is done
  // 16 << 20 is 16 MiB, far more than the socket buffers take, so the write blocks while the
  // server does not read.
  Pending big = sendTls(*m, "/big.php", Params{{"data", std::string(16 << 20, 'd')}});
  const auto start = steady_clock::now();  // the request is built and queued: its write starts
  Pending next = sendTls(*m, "/next");
  EXPECT_EQ(failureText(await(big)),
            "user error (Sending " + base() + "/big.php to the game server did not end within 1000 ms)");
  // Allows 500 ms beyond the limit of 1000 ms.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  // "/next" was queued behind the blocked write, so none of it had gone out and it can still be
  // sent on another connection.
  expectBody(next, "/next");
}

// Certificates the client must refuse: the request never leaves.
struct RefusedCertificate {
  // The host name the certificate is issued for; the client connects to localhost in either case.
  const char* name;
  bool trusted;
};

class RefusedCertificateTest : public TlsConnectionManagerTest,
                               public ::testing::WithParamInterface<RefusedCertificate> {
 protected:
  // The parameter is already available while the fixture is constructed, so it can choose the
  // certificate before the server starts.
  RefusedCertificateTest() : TlsConnectionManagerTest(GetParam().name, GetParam().trusted) {}
};

TEST_P(RefusedCertificateTest, PageFailsAndNothingIsSent) {
  tls_server.setHandler(echo);
  auto m = manager();
  ReplyOutcome o = await(sendTls(*m, "/main.php", Params{{"secret", "x"}}));
  EXPECT_NE(failureText(o).find("TLS handshake with localhost failed"), std::string::npos) << failureText(o);
  // The handshake fails before any page data is written, so neither the path nor the form reaches
  // the server.
  EXPECT_TRUE(tls_server.requests().empty());
  EXPECT_EQ(tls_server.receivedAll(), "");
}

// Each row breaks one condition alone: the first has a trusted issuer but the wrong name, the
// second the right name but no trusted issuer. Dropping either check in the client would fail one
// row.
INSTANTIATE_TEST_SUITE_P(Certificates, RefusedCertificateTest,
                         ::testing::Values(RefusedCertificate{"other.example", true},
                                           RefusedCertificate{"localhost", false}));

}  // namespace
}  // namespace quorvel
