/*
 * Checks the road from a URI and optional form fields to a finished reply. The first tests are
 * pure: they build a request, compare its head text and body byte for byte, and pin the two form
 * encoders. The middle ones cover the proxy setting, which is read from a process-wide environment
 * variable, and the header rewrite done for one-shot exchanges. The last group sends built
 * requests through doSimpleHTTP to a fake server and compares both what arrived there and what
 * came back. Tests that set the variable must clear it again, since doSimpleHTTP obeys it too.
 */
#include "http/request_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/exceptions.h"
#include "tests/support/fake_http_server.h"

namespace quorvel {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::httpChunkedReply;
using testing::httpReply;
using testing::httpReplyNoLength;

// The parse result is dereferenced unchecked, so pass only texts that parse.
Uri uri(const std::string& text) { return *Uri::parse(text); }

TEST(BuildRequest, GetWithoutCookie) {
  // No form fields means GET; the final true asks for the whole URI in the request line.
  auto [u, r] = buildRequest("Agent/1", std::nullopt, uri("http://www.game.example/main.php"), std::nullopt, true);
  EXPECT_EQ(u.text(), "http://www.game.example/main.php");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(requestHeadText(r),
            "GET http://www.game.example/main.php HTTP/1.1\r\nUser-Agent: Agent/1\r\nHost: www.game.example\r\n\r\n");
}

TEST(BuildRequest, PostWithCookieFormAndPort) {
  auto [u, r] = buildRequest("Agent/1", std::string("PHPSESSID=abc; appserver=www2"),
                             uri("http://h.example:8080/login.php?x=1#top"), Params{{"a", "1"}, {"b", "x y"}}, true);
  EXPECT_EQ(u.text(), "http://h.example:8080/login.php?x=1#top");  // handed back unchanged
  // The fragment "#top" stays in the returned URI but is never sent. Content-Length counts the
  // encoded body: "a=1&b=x+y" is 9 bytes.
  EXPECT_EQ(requestHeadText(r),
            "POST http://h.example:8080/login.php?x=1 HTTP/1.1\r\n"
            "User-Agent: Agent/1\r\n"
            "Cookie: PHPSESSID=abc; appserver=www2\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 9\r\n"
            "Host: h.example:8080\r\n\r\n");
  EXPECT_EQ(r.body, "a=1&b=x+y");
}

TEST(BuildRequest, EmptyFormAndOriginForm) {
  // An empty form is not the same as no form: Params{} still makes a POST, with an explicit length
  // of 0, while nullopt makes a GET.
  auto [u1, post] = buildRequest("A", std::nullopt, uri("http://h/p"), Params{}, true);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(findHeader(post.headers, "Content-Length"), "0");
  auto [u2, origin] = buildRequest("A", std::nullopt, uri("http://h/p?q=1#f"), std::nullopt, false);
  EXPECT_EQ(requestHeadText(origin), "GET /p?q=1 HTTP/1.1\r\nUser-Agent: A\r\nHost: h\r\n\r\n");
}

TEST(FormEncode, Characters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b&c", "a+b%26c"},
      {"AZaz09-._~:/?[]@!$'()*,;", "AZaz09-._~:/?[]@!$'()*,;"},
      // "#" would end the query and lose every later pair.
      {"=+%\"<>\\^`{|}#", "%3D%2B%25%22%3C%3E%5C%5E%60%7B%7C%7D%23"},
      {std::string("\x01\x7f\x80\xff", 4), "%01%7F%80%FF"},
      {"", ""},
  };
  // A blank becomes "+", so a literal "+" has to be escaped, and "%" as well, or decoding would be
  // ambiguous.
  for (const Case& c : cases) EXPECT_EQ(formEncodeComponent(c.in), c.out);
  // A pair with empty name and value still leaves its "=", so the number of pairs survives.
  EXPECT_EQ(formEncode({{"n a", "v=1"}, {"", ""}, {"pw", "s&p"}}), "n+a=v%3D1&=&pw=s%26p");
  EXPECT_EQ(formEncode({{"h", "a#b"}, {"k", "v"}}), "h=a%23b&k=v");
  EXPECT_EQ(formEncode({}), "");
}

// Stricter than formEncode: characters such as ":", "/" and "?" pass there unchanged but are
// escaped here.
TEST(FormBodyEncode, EncodesAsBrowsersDo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b&c", "a+b%26c"},
      {"AZaz09-._~*", "AZaz09-._~*"},
      {":/?#[]@!$'(),;=+%\"", "%3A%2F%3F%23%5B%5D%40%21%24%27%28%29%2C%3B%3D%2B%25%22"},
      {std::string("\0\x01\x7f\x80\xe2\x82\xac\xff", 8), "%00%01%7F%80%E2%82%AC%FF"},
      {"", ""},
  };
  // Each input serves as both name and value, so both sides must be encoded alike. The case with a
  // zero byte gives its length, 8, because a plain literal would end at that byte.
  for (const Case& c : cases) EXPECT_EQ(formBodyEncode({{c.in, c.in}}), c.out + "=" + c.out) << c.in;
  EXPECT_EQ(formBodyEncode({{"flag", ""}, {"a", "1"}, {"a", "2"}}), "flag=&a=1&a=2");
  EXPECT_EQ(formBodyEncode({}), "");
  // The body of a built POST is this encoding.
  auto [u, post] = buildRequest("A", std::nullopt, uri("http://h/p"), Params{{"m", "a/b c"}}, false);
  // The "/" tells the encoders apart: formEncode would have left it as it is.
  EXPECT_EQ(post.body, "m=a%2Fb+c");
  EXPECT_EQ(findHeader(post.headers, "Content-Length"), "9");
}

TEST(UpstreamProxy, Setting) {
  unsetenv("QUORVEL_USE_PROXY_SERVER");
  EXPECT_FALSE(upstreamProxy());
  setenv("QUORVEL_USE_PROXY_SERVER", "proxy.example", 1);
  // Without a port in the setting, 80 is used.
  EXPECT_EQ(upstreamProxy(), (Endpoint{"proxy.example", 80}));
  setenv("QUORVEL_USE_PROXY_SERVER", "10.1.2.3:3128", 1);
  EXPECT_EQ(upstreamProxy(), (Endpoint{"10.1.2.3", 3128}));
  setenv("QUORVEL_USE_PROXY_SERVER", "bad host", 1);
  EXPECT_THROW(upstreamProxy(), InternalError);
  // The two values lie just outside the accepted range, one at each end.
  for (const char* port : {"0", "65536"}) {
    setenv("QUORVEL_USE_PROXY_SERVER", (std::string("10.1.2.3:") + port).c_str(), 1);
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared; ADD_FAILURE
    // reports the case where nothing is thrown.
    try {
      upstreamProxy();
      ADD_FAILURE() << port;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), std::string("The port of QUORVEL_USE_PROXY_SERVER must be a whole number from 1 to "
                                         "65535, not ") +
                                 port);
    }
  }
  unsetenv("QUORVEL_USE_PROXY_SERVER");
}

TEST(WithConnectionClose, ReplacesConnectionAndAddsHost) {
  Request r;
  r.uri = uri("http://h.example:81/x");
  r.headers = {{"User-Agent", "A"}, {"Connection", "keep-alive"}};
  Request c = withConnectionClose(r);
  // The old Connection value is replaced, not joined by a second one, and the new header goes
  // first. Host is appended here because the request had none.
  EXPECT_EQ(c.headers, (Headers{{"Connection", "close"}, {"User-Agent", "A"}, {"Host", "h.example:81"}}));
}

// Clears the proxy variable before and after each test, so a leftover setting can't divert a
// direct exchange. Each test gets its own server, so request indexes start at 0.
class SimpleHttp : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("QUORVEL_USE_PROXY_SERVER"); }
  void TearDown() override { unsetenv("QUORVEL_USE_PROXY_SERVER"); }
  FakeHttpServer server_;
};

TEST_F(SimpleHttp, DirectExchangeSendsConnectionCloseFirst) {
  server_.addReply(httpReply(200, "OK", "page", {{"Set-Cookie", "a=1"}}));
  auto [u, r] = buildRequest("A", std::nullopt, uri(server_.baseUrl() + "/p?x=1"), Params{{"k", "v"}}, true);
  auto result = doSimpleHTTP(r);
  ASSERT_TRUE(result.ok()) << showHttpFailure(result.failure());
  EXPECT_EQ(result.value().body, "page");
  EXPECT_EQ(findHeader(result.value().headers, "Set-Cookie"), "a=1");
  // Must come before requests()[0] is read; the ASSERT stops the test if no request was recorded.
  ASSERT_TRUE(server_.waitForRequests(1));
  std::string host = server_.address() + ":" + std::to_string(server_.port());
  // Host appears once: buildRequest had already set it, so doSimpleHTTP adds no second one.
  EXPECT_EQ(server_.requests()[0].raw, "POST " + server_.baseUrl() + "/p?x=1 HTTP/1.1\r\nConnection: close\r\n"
                                       "User-Agent: A\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: 3\r\nHost: " + host + "\r\n\r\nk=v");
  EXPECT_TRUE(server_.waitForClosed(0));  // one exchange per connection
}

TEST_F(SimpleHttp, ThroughTheUpstreamProxy) {
  server_.addReply(httpChunkedReply(200, "OK", {"ab", "c"}, {}, {{"X-T", "1"}}));
  setenv("QUORVEL_USE_PROXY_SERVER", ("127.0.0.1:" + std::to_string(server_.port())).c_str(), 1);
  // The .invalid domain is reserved and never resolves, so a reply can only come by way of the
  // proxy address.
  auto [u, r] = buildRequest("A", std::nullopt, uri("http://game.invalid/main.php"), std::nullopt, true);
  auto result = doSimpleHTTP(r);
  ASSERT_TRUE(result.ok()) << showHttpFailure(result.failure());
  EXPECT_EQ(result.value().body, "abc");
  // Content-Length is worked out from the joined chunks, "ab" and "c" making 3, and the trailer
  // follows it.
  EXPECT_EQ(result.value().headers,
            (Headers{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}, {"X-T", "1"}}));
  ASSERT_TRUE(server_.waitForRequests(1));
  // The proxy learns the target from the absolute URI, and Host names the target, not the proxy.
  EXPECT_EQ(server_.requests()[0].head,
            "GET http://game.invalid/main.php HTTP/1.1\r\nConnection: close\r\nUser-Agent: A\r\nHost: game.invalid\r\n\r\n");
}

TEST_F(SimpleHttp, ReplyWithoutLengthEndsWithTheConnection) {
  server_.addReply(FakeReply{httpReplyNoLength(200, "OK", "until close"), {}, true});
  auto [u, r] = buildRequest("A", std::nullopt, uri(server_.baseUrl() + "/"), std::nullopt, true);
  ::testing::internal::CaptureStdout();
  auto result = doSimpleHTTP(r);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no warning on this road
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().body, "until close");
}

TEST_F(SimpleHttp, ServerClosingWithoutReplyIsErrorClosed) {
  server_.addReply(FakeReply{"", {}, true});
  auto [u, r] = buildRequest("A", std::nullopt, uri(server_.baseUrl() + "/"), std::nullopt, true);
  auto result = doSimpleHTTP(r);
  ASSERT_FALSE(result.ok());
  // A connection that ends before any byte of a head has its own failure value, distinct from the
  // ErrorMisc given for a body cut short.
  EXPECT_EQ(result.failure(), HttpFailure::closed());
}

}  // namespace
}  // namespace quorvel
