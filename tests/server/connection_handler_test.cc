/*
 * Checks the small functions behind connection handling by calling them directly, with no server
 * started. They cover what is sent to the game (user agent, path), what is sent back (fixed pages,
 * reply headers), the shutdown key, and how the accept loop waits and shares out file descriptors.
 * The cases are independent of each other.
 */
#include "server/connection_handler.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "server/page_response.h"
#include "server/proxy_server.h"
#include "server/request_dispatch.h"

namespace quorvel {
namespace {

TEST(ConnectionHandler, OutgoingUserAgent) {
  const std::string base = "quorvel/3.0-rc6-beta (linux)";
  EXPECT_EQ(outgoingUserAgent(std::nullopt), base);
  // The browser's agent is appended to the base, and one naming Safari gets a further suffix.
  // Chrome's agent names Safari as well, so the next case shows that the presence of Chrome keeps
  // the suffix away.
  EXPECT_EQ(outgoingUserAgent(std::string("Mozilla/5.0 Safari/605")),
            base + " Mozilla/5.0 Safari/605 NginxSafariBugWorkaround/1.0 (Faking Chrome/version)");
  EXPECT_EQ(outgoingUserAgent(std::string("Mozilla/5.0 Chrome/120 Safari/537")),
            base + " Mozilla/5.0 Chrome/120 Safari/537");
}

TEST(ConnectionHandler, DoubleSlashRewrite) {
  // Only the run of slashes at the start shrinks to one; a double slash inside the query stays.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"//main.php", "/main.php"},
               {"///main.php", "/main.php"},
               {"/main.php?a=//b", "/main.php?a=//b"},
               {"//quorvel-test", "/quorvel-test"}};
  for (const auto& c : cases) EXPECT_EQ(doubleSlashRewrite(pathToUri(c.in)).text(), c.out) << c.in;
}

TEST(ConnectionHandler, FixedPages) {
  Response loading = loadingResponse();
  EXPECT_EQ(loading.code, 503);
  EXPECT_EQ(loading.body, "Error: Quorvel is still loading data files. Try again in a minute.");
  Response error = errorResponse("InternalError \"x\"");
  EXPECT_EQ(error.code, 500);
  EXPECT_EQ(error.body, "Error:\n\nInternalError \"x\"");
  EXPECT_EQ(error.headers, (Headers{{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
}

TEST(ConnectionHandler, ShutdownKey) {
  std::string a = makeShutdownKey(), b = makeShutdownKey();
  EXPECT_EQ(a.size(), 32u);
  // npos means that no character falls outside the lower-case hex digits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(shutdownKeyMatches(a, a));
  EXPECT_FALSE(shutdownKeyMatches(b, a));
  // A key missing its last character, and an empty one, must not pass as a matching prefix.
  EXPECT_FALSE(shutdownKeyMatches(a.substr(0, 31), a));
  EXPECT_FALSE(shutdownKeyMatches("", a));
}

TEST(AcceptLoop, EveryErrorIsRetriedAndBrowsersLeaveADescriptorReserve) {
  // Errors of a single connection or an interrupted call are retried at once, a shortage of
  // descriptors or memory waits 50 ms, and anything else 200 ms, so a lasting error doesn't spin
  // the loop.
  struct Case {
    int error;
    int delay_ms;
  } cases[] = {{EINTR, 0},    {ECONNABORTED, 0}, {EPROTO, 0},   {EMFILE, 50},
               {ENFILE, 50},  {ENOBUFS, 50},     {ENOMEM, 50},  {EAGAIN, 50},
               {EINVAL, 200}, {EBADF, 200},      {EPERM, 200}};
  for (const Case& c : cases) EXPECT_EQ(acceptRetryDelay(c.error).count(), c.delay_ms) << c.error;
  // Three quarters of the limit go to browsers: 256 gives 192. Small limits get 16 instead, as 64
  // does where three quarters would be 48.
  EXPECT_EQ(browserConnectionCap(256), 192u);
  EXPECT_EQ(browserConnectionCap(1024), 768u);
  EXPECT_EQ(browserConnectionCap(20000), 15000u);
  EXPECT_EQ(browserConnectionCap(64), 16u);
  EXPECT_EQ(browserConnectionCap(0), 16u);
  // The databases take part of that reserve and leave the rest to game connections.
  for (std::uint64_t limit : {128u, 256u, 1024u, 20000u, 1048576u}) {
    SCOPED_TRACE(limit);
    const std::uint64_t browsers = browserConnectionCap(limit), databases = databaseDescriptorBudget(limit);
    EXPECT_GE(databases, 16u);
    // What remains for the game must be at least the databases' share. With a limit of 256,
    // browsers take 192 and leave 64, so the databases may have 16 to 32.
    EXPECT_GE(limit - browsers - databases, databases);
  }
}

TEST(RequestDispatch, CombinedParametersPutTheQueryFirst) {
  Params form{{"pwd", "form"}, {"b", "2"}};
  Params params = combinedParameters(pathToUri("/x.php?pwd=query&a=1"), form);
  // Duplicates are kept rather than merged, so the order decides: firstParam finds the query's pwd
  // ahead of the form's.
  EXPECT_EQ(params, (Params{{"pwd", "query"}, {"a", "1"}, {"pwd", "form"}, {"b", "2"}}));
  EXPECT_EQ(firstParam(params, "pwd"), "query");
  EXPECT_EQ(firstParam(params, "none"), std::nullopt);
  EXPECT_EQ(combinedParameters(pathToUri("/x.php"), std::nullopt), Params{});
}

TEST(PageResponse, FramingHeadersOfTheGameAreDropped) {
  // The lower-case transfer-encoding shows that names are matched without regard to case. The
  // headers that stay keep their order.
  Params reply{{"Content-Length", "10"}, {"Set-Cookie", "a=1"}, {"transfer-encoding", "chunked"},
               {"Connection", "close"}, {"Keep-Alive", "x"}, {"TE", "y"}, {"Trailer", "z"},
               {"Upgrade", "w"},       {"Location", "/m"}};
  EXPECT_EQ(withoutFramingHeaders(reply), (Params{{"Set-Cookie", "a=1"}, {"Location", "/m"}}));
  Response r = pageRoadResponse(302, "body", {{"Location", "/m"}});
  EXPECT_EQ(r.headers, (Headers{{"Cache-Control", "no-cache"},
                                {"Content-Type", "text/html; charset=UTF-8"},
                                {"Location", "/m"}}));
}

}  // namespace
}  // namespace quorvel
