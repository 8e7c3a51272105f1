#include "client/page_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/exceptions.h"
#include "tests/support/game_client_env.h"

namespace quorvel {
namespace {

using namespace std::chrono;
using namespace testing;

FakeReply redirectTo(const std::string& location, const Headers& extra = {}) {
  return redirectReply(location, extra, "moved");
}

class PageRequestTest : public ::testing::Test {
 protected:
  GameClientEnv env;
  const RefType& ref = env.ref;
  Uri uri(const std::string& text) { return *Uri::parse(text); }
};

TEST_F(PageRequestTest, AuxiliaryRequestKeepsTheSessionsStatusSlot) {
  StatusSlotPtr before = ref.session_data().status_slot_cell->get();
  auto [page, slot] = httpreq(ref, uri("/main.php"), std::nullopt, false);
  FetchedPage p = page();
  EXPECT_EQ(p.body, "page /main.php");
  EXPECT_EQ(p.uri.path(), "/main.php");
  EXPECT_EQ(slot(), before);
  EXPECT_EQ(ref.session_data().status_slot_cell->get(), before);
  EXPECT_EQ(env.requestPaths(), (std::vector<std::string>{"/main.php"}));
}

TEST_F(PageRequestTest, NewPageGetsAFreshSlotAndItsStatusIsFetchedBehindThePage) {
  StatusSlotPtr before = ref.session_data().status_slot_cell->get();
  auto [page, slot] = httpreq(ref, uri("/fight.php"), std::nullopt, true);
  StatusSlotPtr fresh = ref.session_data().status_slot_cell->get();
  EXPECT_NE(fresh, before);
  EXPECT_EQ(slot(), fresh);
  page();
  ASSERT_TRUE(env.server.waitForRequests(2));
  const auto paths = env.requestPaths();
  EXPECT_EQ(paths[0], "/fight.php");
  EXPECT_EQ(paths[1].substr(0, 8), "/api.php");
  // The status retrieval fills the slot of this page.
  const StatusValue value = fresh->read();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->second, "dl:/fight.php");
}

TEST_F(PageRequestTest, BackToBackPagesEachGetTheirOwnStatus) {
  // Pages of one session asked for at once (several browser tabs, a script's
  // async pages): each page's status request goes right behind the page,
  // so the status in its slot is the one after that page and before any
  // later one, and a reader of a slot waits for its retrieval. The status
  // names the last page served and comes slowly.
  auto last_page = std::make_shared<SharedCell<std::string>>(std::string("none"));
  env.route("/api.php", [last_page](const ReceivedRequest&) {
    return FakeReply{httpReply(200, "OK", "{\"status\":{\"after\":\"" + last_page->get() + "\"}}"), milliseconds(5)};
  });
  std::vector<std::pair<std::string, StatusSlotWaiter>> pages;
  for (int i = 0; i < 50; ++i) {
    const std::string path = "/p" + std::to_string(i) + ".php";
    env.route(path, [last_page, path](const ReceivedRequest&) {
      last_page->set(path);
      return FakeReply{httpReply(200, "OK", "page " + path)};
    });
    pages.emplace_back(path, httpreq(ref, uri(path), std::nullopt, true).second);
  }
  for (auto& [path, slot_waiter] : pages) {
    StatusSlotPtr slot = slot_waiter();
    std::optional<StatusValue> value = slot->take_for(seconds(10));
    ASSERT_TRUE(value.has_value()) << path;
    slot->put(*value);
    ASSERT_TRUE(value->has_value()) << path << ": no status";
    EXPECT_EQ((*value)->second, "dl:" + path);
    EXPECT_EQ((*value)->first, "{\"status\":{\"after\":\"" + path + "\"}}");
  }
}

TEST_F(PageRequestTest, AStatusRetrievalThatCannotStartLeavesTheSlotFullAndEmpty) {
  // Queuing the status request fails after the page was queued: the page
  // goes on, and its slot holds nothing at once, so that a reader fetches the
  // status itself instead of waiting for a retrieval that never runs.
  RefType failing = ref;
  auto ops = std::make_shared<ProcessingRefStuff>(*ref.processing_stuff);
  ops->http_request = [](const RefType&, const Uri&, const std::optional<Params>&,
                         bool) -> std::pair<FetchWaiter, StatusSlotWaiter> { throw InternalError("no status road"); };
  failing.processing_stuff = ops;
  auto [page, slot_waiter] = httpreq(failing, uri("/main.php"), std::nullopt, true);
  EXPECT_EQ(page().body, "page /main.php");
  const std::optional<StatusValue> held = slot_waiter()->try_take();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value());
}

TEST_F(PageRequestTest, StatusRequestIsSentAgainWhenTheFrontEndClosesAfterEachReply) {
  // A front end that closes after every reply without saying so: the status
  // request pipelined behind each page meets the closed connection and goes
  // once more on a new one, so every page gets its status.
  auto closing = [](const std::string& body) {
    FakeReply r{httpReply(200, "OK", body)};
    r.close_after = true;
    return r;
  };
  env.route("/api.php", [closing](const ReceivedRequest&) { return closing("{\"status\":{\"n\":1}}"); });
  for (const char* path : {"/a.php", "/b.php", "/c.php"}) {
    env.route(path, [closing, path](const ReceivedRequest&) { return closing(std::string("page ") + path); });
    auto [page, slot_waiter] = httpreq(ref, uri(path), std::nullopt, true);
    EXPECT_EQ(page().body, std::string("page ") + path);
    std::optional<StatusValue> value = slot_waiter()->take_for(seconds(5));
    ASSERT_TRUE(value.has_value()) << path;
    ASSERT_TRUE(value->has_value()) << path << ": no status";
    EXPECT_EQ((*value)->second, std::string("dl:") + path);
  }
}

TEST_F(PageRequestTest, HttpLogLineMeasuresFromThePreviousReplyAndHidesThePassword) {
  env.route("/slow.php", [](const ReceivedRequest&) { return FakeReply{httpReply(200, "OK", "s"), milliseconds(300)}; });
  env.route("/quick.php", [](const ReceivedRequest&) { return FakeReply{httpReply(200, "OK", "q"), milliseconds(50)}; });
  auto slow = httpreq(ref, uri("/slow.php"), std::nullopt, false);
  auto quick = httpreq(ref, uri("/quick.php"), Params{{"a", "1"}, {"password", "x"}}, false);
  slow.first();
  quick.first();
  const std::string log = env.httpLog();
  // The line "... s [  <ms>ms] /quick.php [...]", picked apart by hand: std::regex
  // draws a false -Wmaybe-uninitialized from g++ 12 under AddressSanitizer.
  const std::string head = "] s [";
  const auto end = log.find("ms] /quick.php [(\"a\",\"1\"),(\"password\",\"\")]\n");
  ASSERT_NE(end, std::string::npos) << log;
  const auto start = log.rfind(head, end);
  ASSERT_NE(start, std::string::npos) << log;
  const std::string field = log.substr(start + head.size(), end - start - head.size());
  const auto digits = field.find_first_not_of(' ');
  ASSERT_NE(digits, std::string::npos) << log;
  ASSERT_EQ(field.find_first_not_of("0123456789.", digits), std::string::npos) << log;
  const double ms = std::stod(field.substr(digits));
  EXPECT_GE(ms, 40.0);
  EXPECT_LT(ms, 250.0);
  EXPECT_NE(log.find("ms] /slow.php\n"), std::string::npos);
}

TEST_F(PageRequestTest, RelativeRedirectFollowsThroughTheSameManager) {
  env.route("/a.php", [](const ReceivedRequest&) { return redirectTo("/game.php", {{"Set-Cookie", "x=1; path=/"}}); });
  auto [page, slot] = httpreq(ref, uri("/a.php"), Params{{"f", "v"}}, false);
  FetchedPage p = page();
  EXPECT_EQ(p.body, "page /game.php");
  EXPECT_EQ(p.uri.path(), "/game.php");
  ASSERT_GE(p.headers.size(), 3u);
  EXPECT_EQ(p.headers[0], (std::pair<std::string, std::string>("Location", "/game.php")));
  EXPECT_EQ(p.headers[1], (std::pair<std::string, std::string>("Set-Cookie", "x=1; path=/")));
  EXPECT_EQ(p.headers[2].first, "Content-Length");
  const auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 0u);
  EXPECT_EQ(requests[1].request_line, "GET " + env.server.baseUrl() + "/game.php HTTP/1.1");
}

// Nobody waits: once the reply is in, the download still runs on a thread
// of its own, so the page is logged and its redirect followed; a waiter that
// comes later gets the same outcome.
TEST_F(PageRequestTest, APageNobodyWaitsForIsStillTakenLoggedAndFollowed) {
  env.route("/a.php", [](const ReceivedRequest&) { return redirectTo("/b.php"); });
  auto [page, slot] = httpreq(ref, uri("/a.php"), std::nullopt, false);
  ASSERT_TRUE(env.server.waitForRequests(2));
  EXPECT_EQ(env.requestPaths(), (std::vector<std::string>{"/a.php", "/b.php"}));
  std::string log;
  for (int i = 0; i < 100 && log.find("ms] /b.php\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    log = env.httpLog();
  }
  EXPECT_NE(log.find("ms] /a.php\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ms] /b.php\n"), std::string::npos) << log;
  EXPECT_EQ(page().body, "page /b.php");
  EXPECT_EQ(env.requestPaths().size(), 2u);
}

TEST_F(PageRequestTest, RelativeRedirectOfANewPageGivesEachHopItsSlot) {
  env.route("/a.php", [](const ReceivedRequest&) { return redirectTo("/b.php"); });
  auto [page, slot] = httpreq(ref, uri("/a.php"), std::nullopt, true);
  page();
  // The slot handed back is the one of the last hop, the session's current.
  EXPECT_EQ(slot(), ref.session_data().status_slot_cell->get());
}

TEST_F(PageRequestTest, LocationWithABlankIsRepairedAfterTheBugLine) {
  env.route("/a.php", [](const ReceivedRequest&) { return redirectTo("/a b.php"); });
  ::testing::internal::CaptureStdout();
  FetchedPage p = httpreq(ref, uri("/a.php"), std::nullopt, false).first();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("KOL SERVER BUG: parse failure, invalid URL from server: \"/a b.php\"\n"), std::string::npos);
  EXPECT_EQ(p.uri.path(), "/a+b.php");
}

TEST_F(PageRequestTest, RedirectWithoutLocationFailsEveryWaiterAlike) {
  env.route("/n.php", [](const ReceivedRequest&) { return FakeReply{httpReply(304, "Not Modified", "")}; });
  auto [page, slot] = httpreq(ref, uri("/n.php"), std::nullopt, false);
  for (int i = 0; i < 2; ++i) {
    try {
      page();
      FAIL();
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Error parsing redirect: No location header");
    }
  }
  EXPECT_THROW(slot(), InternalError);
  // Its reply was logged all the same.
  EXPECT_NE(env.httpLog().find("/n.php"), std::string::npos);
}

TEST_F(PageRequestTest, AbsoluteRedirectCarriesTheCookieOnlyToTheGameHost) {
  testing::FakeHttpServer other(testing::FakeHttpServer::Options{"127.0.0.2"});
  other.setHandler([](const ReceivedRequest&) {
    return FakeReply{httpReply(200, "OK", "elsewhere", {{"Set-Cookie", "theirs=1"}})};
  });
  const std::string own = env.server.baseUrl() + "/own.php";
  env.route("/to-own.php", [own](const ReceivedRequest&) { return redirectTo(own); });
  const std::string away = other.baseUrl() + "/away.php";
  env.route("/to-other.php", [away](const ReceivedRequest&) { return redirectTo(away); });

  ::testing::internal::CaptureStdout();
  FetchedPage p = httpreq(ref, uri("/to-own.php"), std::nullopt, false).first();
  FetchedPage q = httpreq(ref, uri("/to-other.php"), std::nullopt, false).first();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DEBUG ==> remote redirected " + env.server.baseUrl() + "/to-own.php => " + own), std::string::npos);

  EXPECT_EQ(p.body, "page /own.php");
  EXPECT_EQ(p.headers.front().first, "Content-Length");  // that request's headers only
  const auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].connection, requests[0].connection);  // outside the manager
  EXPECT_EQ(headerOf(requests[1], "Cookie"), "PHPSESSID=abc123");

  EXPECT_EQ(q.body, "elsewhere");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(headerOf(other.requests()[0], "Cookie"), "<none>");
  for (const auto& h : q.headers) EXPECT_NE(h.first, "Set-Cookie");
}

// A network-path Location ("//host:port/path") is relative by its syntax;
// where it leads is decided on the resolved address, as for an absolute one.
TEST_F(PageRequestTest, NetworkPathRedirectCarriesTheCookieOnlyToTheGameHost) {
  testing::FakeHttpServer other(testing::FakeHttpServer::Options{"127.0.0.2"});
  other.setHandler([](const ReceivedRequest&) {
    return FakeReply{httpReply(200, "OK", "elsewhere", {{"Set-Cookie", "theirs=1"}})};
  });
  const std::string other_authority = other.baseUrl().substr(std::string("http:").size());
  const struct {
    std::string location;
    bool reaches_other;
  } cases[] = {
      {other_authority + "/away.php", true},
      {other_authority + "/away.php?x=1", true},
      {"HTTP:" + other_authority + "/away.php", true},
      {"OWN/own.php", false},  // the game server's own address
  };
  for (const auto& c : cases) {
    testing::GameClientEnv local;
    std::string location = c.location;
    if (location.rfind("OWN", 0) == 0) location.replace(0, 3, local.server.baseUrl().substr(std::string("http:").size()));
    local.route("/start.php", [location](const ReceivedRequest&) { return redirectTo(location); });
    const std::size_t before = other.requests().size();
    ::testing::internal::CaptureStdout();
    FetchedPage p = httpreq(local.ref, uri("/start.php"), std::nullopt, true).first();
    ::testing::internal::GetCapturedStdout();
    const auto game = local.server.requests();
    if (c.reaches_other) {
      EXPECT_EQ(p.body, "elsewhere") << c.location;
      ASSERT_EQ(other.requests().size(), before + 1) << c.location;
      EXPECT_EQ(headerOf(other.requests().back(), "Cookie"), "<none>") << c.location;
      for (const auto& h : p.headers) EXPECT_NE(h.first, "Set-Cookie") << c.location;
      for (const auto& r : game) EXPECT_EQ(r.request_line.find("away.php"), std::string::npos) << c.location;
    } else {
      // The game server's own address: the cookie goes with it.
      EXPECT_EQ(other.requests().size(), before) << c.location;
      ASSERT_GE(game.size(), 2u) << c.location;
      bool own_seen = false;
      for (const auto& r : game) {
        if (r.request_line.find("/own.php") == std::string::npos) continue;
        own_seen = true;
        EXPECT_EQ(headerOf(r, "Cookie"), "PHPSESSID=abc123");
      }
      EXPECT_TRUE(own_seen) << c.location;
    }
  }
}

TEST_F(PageRequestTest, EndlessRedirectsStopWithAClearFailure) {
  env.route("/loop.php", [](const ReceivedRequest&) { return redirectTo("/loop.php"); });
  try {
    httpreq(ref, uri("/loop.php"), std::nullopt, false).first();
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_NE(e.message().find("Too many redirects (more than 20)"), std::string::npos) << e.message();
  }
  EXPECT_EQ(env.server.requests().size(), 21u);
}

TEST_F(PageRequestTest, FragmentNeverReachesTheRequestLine) {
  httpreq(ref, uri("/main.php?x=1#top"), std::nullopt, false).first();
  EXPECT_EQ(env.server.requests().at(0).request_line, "GET " + env.server.baseUrl() + "/main.php?x=1 HTTP/1.1");
}

TEST_F(PageRequestTest, ManagerFailureBecomesHttpRequestException) {
  env.route("/gone.php", [](const ReceivedRequest&) { return FakeReply{"", {}, true}; });
  auto [page, slot] = httpreq(ref, uri("/gone.php?secret=1"), std::nullopt, false);
  try {
    page();
    FAIL();
  } catch (const HttpRequestException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Network connection error while loading /gone.php (exception: ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(env.httpLog(), "");
}

}  // namespace
}  // namespace quorvel
