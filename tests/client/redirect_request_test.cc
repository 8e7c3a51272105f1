#include "client/redirect_request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/exceptions.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/game_client_env.h"
#include "tests/support/test_tls.h"

namespace quorvel {
namespace {

using namespace testing;

FakeReply redirect(const std::string& location, const Headers& extra = {}) { return redirectReply(location, extra); }

class SinglereqTest : public ::testing::Test {
 protected:
  // The server's base address goes into the session, which lets tests request bare paths such as
  // "/a.php".
  SessionValues session(std::optional<std::string> cookie = std::nullopt) {
    return SessionValues{std::move(cookie), "Agent", *Uri::parse(server.baseUrl() + "/")};
  }
  // Performs one request while capturing standard output into printed. Both the normal and the
  // throwing exit end the capture, because a capture left open would break the next call.
  FetchedPage get(const std::string& path, std::optional<std::string> cookie = std::nullopt,
                  std::optional<Params> form = std::nullopt, bool no_follow = false) {
    ::testing::internal::CaptureStdout();
    try {
      FetchedPage p = singlereq(*Uri::parse(path), form, session(std::move(cookie)), no_follow);
      printed = ::testing::internal::GetCapturedStdout();
      return p;
    } catch (...) {
      printed = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
  FakeHttpServer server;
  std::string printed;
};

TEST_F(SinglereqTest, RedirectCookieIsTheFirstSetCookiePair) {
  server.addReply(redirect("/game.php", {{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2"}}));
  server.addReply(httpReply(200, "OK", "game"));
  FetchedPage p = get("/login.php", "PHPSESSID=old", Params{{"loginname", "bob"}});
  EXPECT_EQ(p.body, "game");
  EXPECT_EQ(p.uri.path(), "/game.php");
  // Cookies set by the redirect come ahead of the final page's own headers, so a caller that sees
  // only the last page still learns of them.
  ASSERT_GE(p.headers.size(), 3u);
  EXPECT_EQ(p.headers[0], (std::pair<std::string, std::string>("Set-Cookie", "a=1; path=/")));
  EXPECT_EQ(p.headers[1], (std::pair<std::string, std::string>("Set-Cookie", "b=2")));
  EXPECT_EQ(p.headers[2].first, "Content-Length");
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].request_line.substr(0, 5), "POST ");
  // The redirected POST is repeated as a GET with an empty body.
  EXPECT_EQ(r[1].request_line, "GET " + server.baseUrl() + "/game.php HTTP/1.1");
  EXPECT_EQ(r[1].body, "");
  // Of the two cookies set, only the first pair is sent on, without its attributes, and it
  // replaces the old PHPSESSID cookie entirely.
  EXPECT_EQ(headerOf(r[1], "Cookie"), "a=1");
  // The debug text lists the redirect's headers but leaves out Set-Cookie, keeping session values
  // out of the log.
  EXPECT_EQ(printed, "  DEBUG singlereq gotpage: " + server.baseUrl() + "/login.php\n"
                     "    hdrs: [(\"Content-Length\",\"0\"),(\"Location\",\"/game.php\")]\n");
}

TEST_F(SinglereqTest, RedirectWithoutSetCookieKeepsTheCookie) {
  for (std::optional<std::string> cookie : {std::optional<std::string>("PHPSESSID=x"), std::optional<std::string>()}) {
    server.addReply(redirect("/b.php"));
    server.addReply(httpReply(200, "OK", "b"));
    get("/a.php", cookie);
    const auto r = server.requests();
    EXPECT_EQ(headerOf(r[r.size() - 1], "Cookie"), cookie.value_or("<none>"));
  }
}

TEST_F(SinglereqTest, NoFollowReturnsTheRedirectItself) {
  server.addReply(redirect("/b.php", {{"Set-Cookie", "s=1"}}));
  FetchedPage p = get("/a.php", std::nullopt, Params{{"x", "y"}}, true);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(p.uri.path(), "/a.php");
  // Unlike a followed redirect, the returned page keeps Location and Set-Cookie together among its
  // headers, and nothing is printed.
  EXPECT_EQ(p.headers, (Params{{"Content-Length", "0"}, {"Location", "/b.php"}, {"Set-Cookie", "s=1"}}));
  EXPECT_EQ(printed, "");
}

TEST_F(SinglereqTest, RedirectCapIsTwentyHops) {
  // Twenty redirects and then a page is the longest chain accepted, 21 requests in all. In the
  // second chain the 21st reply is again a redirect, so it fails without a 22nd request.
  for (int i = 0; i < 20; ++i) server.addReply(redirect("/r" + std::to_string(i + 1)));
  server.addReply(httpReply(200, "OK", "end"));
  EXPECT_EQ(get("/r0").body, "end");
  for (int i = 0; i < 21; ++i) server.addReply(redirect("/s" + std::to_string(i + 1)));
  try {
    get("/s0");
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Too many redirects (more than 20) while loading " + server.baseUrl() + "/s0");
  }
  EXPECT_EQ(server.requests().size(), 21u + 21u);
}

TEST_F(SinglereqTest, CookiesNeverCrossToOrFromAnotherHost) {
  FakeHttpServer other(FakeHttpServer::Options{"127.0.0.2"});
  // The other host hands out its own cookie and sends us back to the game.
  other.addReply(redirect(server.baseUrl() + "/back.php", {{"Set-Cookie", "tracker=evil"}}));
  server.addReply(redirect(other.baseUrl() + "/away.php", {{"Set-Cookie", "game=2"}}));
  server.addReply(httpReply(200, "OK", "home"));
  FetchedPage p = get("/start.php", "PHPSESSID=mine");
  EXPECT_EQ(p.body, "home");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(headerOf(other.requests()[0], "Cookie"), "<none>");
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  // Coming back to the game doesn't restore a cookie: neither the original one, nor the game's new
  // one, nor the other host's is sent.
  EXPECT_EQ(headerOf(r[1], "Cookie"), "<none>");
  for (const auto& h : p.headers) EXPECT_NE(h.second, "tracker=evil");
  // The game's own new cookie is still reported to the caller, although it was not sent during
  // this chain.
  EXPECT_EQ(p.headers.front(), (std::pair<std::string, std::string>("Set-Cookie", "game=2")));
  EXPECT_EQ(printed.find("mine"), std::string::npos);
  EXPECT_EQ(printed.find("evil"), std::string::npos);
}

TEST_F(SinglereqTest, NetworkPathLocationIsJudgedByItsResolvedHost) {
  FakeHttpServer other(FakeHttpServer::Options{"127.0.0.2"});
  // Dropping "http:" leaves "//host:port", a location that begins with a slash like a local path
  // but names its own host.
  const std::string other_authority = other.baseUrl().substr(std::string("http:").size());
  const std::string own_authority = server.baseUrl().substr(std::string("http:").size());
  other.addReply(httpReply(200, "OK", "away", {{"Set-Cookie", "tracker=evil"}}));
  server.addReply(redirect(other_authority + "/away.php"));
  FetchedPage p = get("/start.php", "PHPSESSID=mine");
  EXPECT_EQ(p.body, "away");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(headerOf(other.requests()[0], "Cookie"), "<none>");
  for (const auto& h : p.headers) EXPECT_NE(h.second, "tracker=evil");

  server.addReply(redirect(own_authority + "/own.php"));
  server.addReply(httpReply(200, "OK", "home"));
  EXPECT_EQ(get("/start.php", "PHPSESSID=mine").body, "home");
  // The same form pointing at the game's host keeps the cookie, so the decision rests on the
  // resolved host and not on how the location is written.
  EXPECT_EQ(headerOf(server.requests().back(), "Cookie"), "PHPSESSID=mine");
}

TEST_F(SinglereqTest, HttpsSetCookieOfAnotherHostNeverComesBack) {
  testing::TestCa ca;
  testing::CertOptions names;
  // The certificate has to name the IP address, since that is the host the client connects to and
  // verifies.
  names.ip_addresses = {"127.0.0.2"};
  auto tls = testing::makeServerContext(ca.issue("127.0.0.2", names));
  FakeHttpServer secure(FakeHttpServer::Options{"127.0.0.2", tls.get()});
  secure.addReply(httpReply(200, "OK", "hi", {{"Set-Cookie", "tracker=evil"}}));
  ::setenv("QUORVEL_HTTPS_PORT", std::to_string(secure.port()).c_str(), 1);
  ::setenv("QUORVEL_CA_FILE", ca.caFile().c_str(), 1);
  // No redirect is involved here: the first request already goes to a host other than the
  // session's, so the cookie is withheld at once and the reply's Set-Cookie is removed from the
  // page.
  FetchedPage p = singlereqHttps(*Uri::parse("//127.0.0.2/x.php"), std::nullopt, session("PHPSESSID=mine"));
  ::unsetenv("QUORVEL_HTTPS_PORT");
  ::unsetenv("QUORVEL_CA_FILE");
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_EQ(headerOf(secure.requests()[0], "Cookie"), "<none>");
  EXPECT_EQ(p.headers, Params{});
}

TEST_F(SinglereqTest, FailuresOfTheRedirect) {
  server.addReply(FakeReply{httpReply(301, "Moved", "")});
  try {
    get("/a.php");
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
  }
  // A location with a scheme other than HTTP is refused with an error.
  server.addReply(redirect("ftp://127.0.0.1/file"));
  EXPECT_THROW(get("/a.php"), InternalError);
  // A space makes the location unparsable as it stands. It is reported on standard output, then
  // followed with the space turned into a plus sign.
  server.addReply(redirect("/a b.php"));
  server.addReply(httpReply(200, "OK", "fixed"));
  EXPECT_EQ(get("/x.php").uri.path(), "/a+b.php");
  EXPECT_NE(printed.find("parse failure, invalid URL received from server: \"/a b.php\" [Server bug, shout at Brask or "
                         "Holmgard!]\n"),
            std::string::npos);
  // The session's base has no host here, so "/a" can't be resolved to an address to connect to.
  EXPECT_THROW(singlereq(*Uri::parse("/a"), std::nullopt, SessionValues{std::nullopt, "A", *Uri::parse("/rel")}, false),
               InternalError);
}

TEST_F(SinglereqTest, SimpleGetKeepsBytes) {
  // A 404 still yields its body, and the byte 0xE9 must arrive as 233 instead of being re-encoded
  // as text.
  server.addReply(httpReply(404, "Not Found", std::string("\xE9\x41", 2)));
  const std::string body = simpleHttpGet("Agent", *Uri::parse(server.baseUrl() + "/x"));
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 233);
  EXPECT_EQ(body[1], 'A');
  server.addReply(httpReply(200, "OK", "posted"));
  EXPECT_EQ(simpleHttpPost("Agent", *Uri::parse(server.baseUrl() + "/p"), Params{{"a", "b c"}}), "posted");
  EXPECT_EQ(server.requests().back().body, "a=b+c");
  // These helpers take an agent and an address but no session, so no cookie is sent.
  EXPECT_EQ(headerOf(server.requests().back(), "Cookie"), "<none>");
}

TEST(CookiePair, TextBeforeTheFirstSemicolon) {
  EXPECT_EQ(cookiePairOf("a=1; path=/; HttpOnly"), "a=1");
  EXPECT_EQ(cookiePairOf("b=2"), "b=2");
  // Hosts compare without regard to letter case, and neither the scheme nor an explicit port makes
  // them different.
  EXPECT_TRUE(sameHost(*Uri::parse("http://WWW.Example.com:80/a"), *Uri::parse("https://www.example.COM/")));
  EXPECT_FALSE(sameHost(*Uri::parse("http://127.0.0.2/"), *Uri::parse("http://127.0.0.1/")));
}

}  // namespace
}  // namespace quorvel
