/*
 * Checks where the login form is sent, what of the reply is handed back, and that its secrets stay
 * out of logs and output. The tests post one shared form to fake servers, plain and TLS, that give
 * the same redirect with two cookies. The HTTPS tests set QUORVEL_HTTPS_PORT and QUORVEL_CA_FILE
 * before they log in and unset them afterwards, because the environment is shared by the whole
 * process.
 */
#include "client/login_forms.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/exceptions.h"
#include "client/page_request.h"
#include "client/text_logs.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/game_client_env.h"
#include "tests/support/test_tls.h"

namespace quorvel {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::GameClientEnv;
using testing::ReceivedRequest;
using testing::httpReply;

// Each secret is a distinctive string, so a plain search can find it in any log. The order of the
// fields shows in the posted body and in the log line, and the tests compare both.
const Params kForm{{"loginname", "bob"}, {"password", "hunter2secret"}, {"challenge", "c0ffee42"},
                   {"response", "respmd5value"}, {"secure", "1"}};

// The session value stands in the body as well as in a cookie, so a leak of either one is caught
// by the same search.
FakeReply loginReply() {
  return FakeReply{httpReply(302, "Found", "login reply body sessval77",
                             {{"Content-Type", "text/html"},
                              {"Location", "/main.php"},
                              {"Set-Cookie", "PHPSESSID=sessval77; path=/"},
                              {"Set-Cookie", "appserver=www9val"}})};
}

TEST(LoginForms, PostLoginReturnsTheFirstReplysLocationAndCookies) {
  FakeHttpServer server;
  server.addReply(loginReply());
  ::testing::internal::CaptureStdout();
  FetchedPage reply = postLogin(*Uri::parse("/login.php"), kForm, "Agent", *Uri::parse(server.baseUrl() + "/"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "posting login!\n");
  // Only the location and the cookies are handed back: Content-Type is gone, and the two
  // Set-Cookie headers stay separate and in order.
  EXPECT_EQ(reply.headers, (Params{{"Location", "/main.php"},
                                   {"Set-Cookie", "PHPSESSID=sessval77; path=/"},
                                   {"Set-Cookie", "appserver=www9val"}}));
  EXPECT_EQ(reply.uri.path(), "/login.php");
  // One request means that the redirect to /main.php was not followed; the caller gets the 302's
  // own headers.
  ASSERT_EQ(server.requests().size(), 1u);
  const ReceivedRequest r = server.requests()[0];
  EXPECT_EQ(r.body, "loginname=bob&password=hunter2secret&challenge=c0ffee42&response=respmd5value&secure=1");
  EXPECT_EQ(r.head.find("Cookie:"), std::string::npos);
}

// The login form holds the password: it goes to the game server's host and
// nowhere else, whatever address the browser's request named.
TEST(LoginForms, LoginGoesOnlyToTheGameHost) {
  testing::TestCa ca;
  testing::CertOptions names;
  // The certificate names the address itself, and its CA is configured below. A TLS connection to
  // this server could thus succeed, so a bad certificate is not what keeps the form away.
  names.ip_addresses = {"127.0.0.2"};
  auto tls = testing::makeServerContext(ca.issue("127.0.0.2", names));
  FakeHttpServer secure(FakeHttpServer::Options{"127.0.0.2", tls.get()});
  FakeHttpServer plain(FakeHttpServer::Options{"127.0.0.2"});
  // Both servers would answer a login, so their request counts stay at zero only if nothing is
  // sent to them.
  secure.setHandler([](const ReceivedRequest&) { return loginReply(); });
  plain.setHandler([](const ReceivedRequest&) { return loginReply(); });
  ::setenv("QUORVEL_HTTPS_PORT", std::to_string(secure.port()).c_str(), 1);
  ::setenv("QUORVEL_CA_FILE", ca.caFile().c_str(), 1);
  const Uri game = *Uri::parse("http://127.0.0.1:1/");
  const std::string plain_authority = plain.baseUrl().substr(std::string("http:").size());
  const std::string secure_authority = "//127.0.0.2:" + std::to_string(secure.port());
  for (const std::string& target : {plain_authority + "/login.php", "http:" + plain_authority + "/login.php",
                                    secure_authority + "/login.php", "https:" + secure_authority + "/login.php"}) {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(postLogin(*Uri::parse(target), kForm, "Agent", game), InternalError) << target;
    EXPECT_THROW(httpsLogin(*Uri::parse(target), kForm, "Agent", game), InternalError) << target;
    ::testing::internal::GetCapturedStdout();
  }
  ::unsetenv("QUORVEL_HTTPS_PORT");
  ::unsetenv("QUORVEL_CA_FILE");
  // The exceptions alone would not show that the form stayed here, since a call could send it
  // first and throw later.
  EXPECT_EQ(secure.requests().size(), 0u);
  EXPECT_EQ(plain.requests().size(), 0u);
}

// Logs in over HTTPS and plain HTTP, logs the post through the page request
// and the files-downloaded log, then looks for every secret in every log and
// on standard output.
TEST(LoginForms, SecretsReachNoLogAndNoPrintedLine) {
  testing::TestCa ca;
  testing::CertOptions names;
  // The name matches the localhost in the game address given to httpsLogin. Port 1 in that address
  // is not where the TLS server listens; its real port comes from QUORVEL_HTTPS_PORT.
  names.dns_names = {"localhost"};
  auto tls = testing::makeServerContext(ca.issue("localhost", names));
  FakeHttpServer secure(FakeHttpServer::Options{"127.0.0.1", tls.get()});
  secure.addReply(loginReply());
  ::setenv("QUORVEL_HTTPS_PORT", std::to_string(secure.port()).c_str(), 1);
  ::setenv("QUORVEL_CA_FILE", ca.caFile().c_str(), 1);

  GameClientEnv env;
  env.route("/login.php", [](const ReceivedRequest&) { return loginReply(); });
  ::testing::internal::CaptureStdout();
  FetchedPage over_tls =
      httpsLogin(*Uri::parse("/login.php"), kForm, "Agent", *Uri::parse("http://localhost:1/"));
  FetchedPage plain =
      postLogin(*Uri::parse("/login.php"), kForm, "Agent", env.ref.connection().server_uri);
  // Logs the form directly, besides the logging that httpreq does for its own request, so both
  // roads into the logs are searched.
  log_retrieved_file(env.ref, showText("proxy:/login.php"), kForm, *Uri::parse("/login.php"));
  // Calling the waiter blocks until the page is in, so its log lines exist before the logs are
  // read.
  FetchedPage logged = httpreq(env.ref, *Uri::parse("/login.php"), kForm, false).first();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("QUORVEL_HTTPS_PORT");
  ::unsetenv("QUORVEL_CA_FILE");

  // Unlike postLogin, the HTTPS login hands back the cookies without the Location.
  EXPECT_EQ(over_tls.headers,
            (Params{{"Set-Cookie", "PHPSESSID=sessval77; path=/"}, {"Set-Cookie", "appserver=www9val"}}));
  // The password did reach the server, so its absence from the logs below is not because it was
  // never used.
  EXPECT_EQ(secure.requests().at(0).body.find("hunter2secret") != std::string::npos, true);
  // The printed line ends in an empty list, although the reply carried two cookies.
  EXPECT_NE(out.find("posting https login!\nresponse: http://localhost:1/login.php | []\n"), std::string::npos) << out;

  const std::string logs = env.allLogs();
  // Field names and the login name stay readable, while the values of password and challenge are
  // blanked.
  EXPECT_NE(logs.find("/login.php [(\"loginname\",\"bob\"),(\"password\",\"\"),(\"challenge\",\"\")"),
            std::string::npos)
      << logs;
  // The first three come from the form, the last two from the reply. The login name is left out
  // because the log may show it.
  for (const std::string secret : {"hunter2secret", "c0ffee42", "respmd5value", "sessval77", "www9val"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " printed:\n" << out;
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " logged:\n" << logs;
  }
}

}  // namespace
}  // namespace quorvel
