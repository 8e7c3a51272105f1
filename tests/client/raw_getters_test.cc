/*
 * Checks how the raw page getters treat the address a page finally came from: the requested path
 * gives the body, a login or maintenance page means the session is gone, and another path is a
 * mismatch. The fixture's one environment supplies both the fake server and the context passed to
 * the getters, and later tests use its request log, status slot and download log to see side
 * effects.
 */
#include "client/raw_getters.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/game_client_env.h"

namespace quorvel {
namespace {

using namespace testing;

FakeReply redirect(const std::string& location) { return redirectReply(location); }

class RawGettersTest : public ::testing::Test {
 protected:
  GameClientEnv env;
  // Refers into env, so env has to be declared, and thus built, first.
  const RefType& ref = env.ref;
};

// The HTTP status plays no part: a 500 reply still yields its body, and the query is ignored when
// paths are compared.
TEST_F(RawGettersTest, SamePathWithAnyQueryGivesTheBody) {
  env.route("/api.php", [](const ReceivedRequest&) { return FakeReply{httpReply(500, "Oops", "{\"x\":1}")}; });
  EXPECT_EQ(rawGetPageDirect("/api.php?what=status&for=x", ref), "{\"x\":1}");
  env.route("/p.php", [](const ReceivedRequest& r) { return FakeReply{httpReply(200, "OK", "posted " + r.body)}; });
  EXPECT_EQ(rawPostPage("/p.php", Params{{"action", "set"}}, ref), "posted action=set");
}

TEST_F(RawGettersTest, LoginAndMaintenancePagesMeanNotLoggedIn) {
  env.route("/a.php", [](const ReceivedRequest&) { return redirect("/login.php?notloggedin=1"); });
  env.route("/b.php", [](const ReceivedRequest&) { return redirect("/maint.php"); });
  EXPECT_THROW(rawGetPageDirect("/a.php", ref), NotLoggedInException);
  EXPECT_THROW(rawGetPage("/b.php", ref), NotLoggedInException);
}

TEST_F(RawGettersTest, AnyOtherPathIsAMismatch) {
  env.route("/a.php", [](const ReceivedRequest&) { return redirect("/main.php"); });
  ::testing::internal::CaptureStdout();
  try {
    rawGetPageDirect("/a.php?x=1", ref);
    FAIL();
  } catch (const UrlMismatchException& e) {
    EXPECT_EQ(std::string(e.what()), "Error loading URL: /a.php?x=1, received: " + env.server.baseUrl() + "/main.php");
  }
  // The mismatch is also printed, with the full received address but the requested path as the
  // caller gave it.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "got uri: " + env.server.baseUrl() + "/main.php when raw-getting /a.php?x=1\n");
}

TEST_F(RawGettersTest, AsyncActionsCanBeRunInAnyOrderAndAgain) {
  auto first = rawGetPageAsync("/one.php", ref);
  auto second = rawGetPageAsync("/two.php", ref);
  EXPECT_EQ(second(), "page /two.php");
  EXPECT_EQ(first(), "page /one.php");
  EXPECT_EQ(first(), "page /one.php");
  // Requests appear in the order the actions were created, not the order they were run, and
  // running first twice adds no third request.
  EXPECT_EQ(env.requestPaths(), (std::vector<std::string>{"/one.php", "/two.php"}));
}

TEST_F(RawGettersTest, OnlyThePageRoadFetchStartsANewPage) {
  StatusSlotPtr before = ref.session_data().status_slot_cell->get();
  rawGetPageDirect("/x.php", ref);
  EXPECT_EQ(ref.session_data().status_slot_cell->get(), before);
  rawGetPage("/y.php", ref);
  EXPECT_NE(ref.session_data().status_slot_cell->get(), before);
  EXPECT_NE(env.filesDownloadedLog().find("/y.php  Nothing"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
