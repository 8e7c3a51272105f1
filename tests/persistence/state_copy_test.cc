/*
 * Checks the copy of the character, ascension and day tables that is kept in the server's action
 * bar. storeStateOnServer fetches the bar as JSON, replaces the "quorvel state" member and posts
 * the result as a form. After a successful post it remembers the text of uploadSnapshot in
 * stored_server_state, and an equal snapshot later skips the upload. setState runs the same
 * upload, so some tests drive it through state changes alone. The fake server in the environment
 * records fetches and posts for counting and comparison.
 */
#include "persistence/state_copy.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/settings.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::StateTestEnv;

class StateCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StateTables tables;
    tables.character = {{"k", "v"}};
    tables.ascension = {{"a", "1"}};
    // fight.x is missing from every expected copy below; d is the day entry that has to appear.
    tables.day = {{"fight.x", "9"}, {"d", "2"}};
    tables.session = {{"s", "never mirrored"}};
    tables.request = {{"r", "never mirrored"}};
    env.loadTables(tables);
  }
  StateTestEnv env;
};

TEST_F(StateCopyTest, CopyHasTheExactMembers) {
  // Each state member is a string holding a printed map, not nested JSON, hence the escaped
  // quotes. "12-3" joins ascension 12 and day 3, and the turn count is a string as well.
  EXPECT_EQ(writeJson(makeStateJSON(env.ref)),
            R"({"character":{"name":"Bob","state":"fromList [(\"k\",\"v\")]"},)"
            R"("ascension":{"ascension":"12","state":"fromList [(\"a\",\"1\")]"},)"
            R"("day":{"ascension-day":"12-3","state":"fromList [(\"d\",\"2\")]"},)"
            R"("timestamp":{"turnsplayed":"1234"}})");
  // The snapshot holds the three maps alone, without name or turn count, so a change in the turns
  // played does not make it differ.
  EXPECT_EQ(uploadSnapshot(env.state()->tables),
            R"((fromList [("k","v")],fromList [("a","1")],fromList [("d","2")]))");
}

TEST_F(StateCopyTest, StateValuesArePrintedPureAscii) {
  StateTables tables;
  tables.character = {{"q", "\"\n\xE9"}};
  tables.day = {{"fight.only", "1"}};
  env.loadTables(tables);
  auto copy = makeStateJSON(env.ref);
  // asString() has already undone the JSON escaping, so what is compared is the escaping of the
  // printed map: the byte E9 becomes \233.
  EXPECT_EQ(copy["character"]["state"].asString(), "fromList [(\"q\",\"\\\"\\n\\233\")]");
  EXPECT_EQ(copy["day"]["state"].asString(), "fromList []");
}

TEST_F(StateCopyTest, UploadReplacesOnlyOurMemberAndPostsTheForm) {
  // The bar carries our member twice. Both must go, and the single new one is appended after the
  // members that stay.
  env.setActionBar(R"({"a":1,"quorvel state":"old","b":[true,{"c":null}],"quorvel state":"older","z":"x"})");
  testing::StdoutCapture capture;
  storeStateOnServer(env.ref);
  std::string out = capture.take();

  ASSERT_EQ(env.actionBarFetches().size(), 1u);
  EXPECT_EQ(env.actionBarFetches()[0].request_line,
            "GET " + env.server.baseUrl() + "/actionbar.php?action=fetch&for=quorvel+" + currentVersion() + "+by+Tessarin&format=json HTTP/1.1");
  auto posts = env.actionBarPosts();
  ASSERT_EQ(posts.size(), 1u);
  Params form = testing::decodeForm(posts[0].body);
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>("action", "set")));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>("for", "quorvel " + currentVersion() + " by Tessarin")));
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>("format", "json")));
  EXPECT_EQ(form[3].first, "bar");
  EXPECT_EQ(form[4], (std::pair<std::string, std::string>("pwd", "pwdhash")));
  const std::string expected_bar =
      R"({"a":1,"b":[true,{"c":null}],"z":"x","quorvel state":)" + writeJson(makeStateJSON(env.ref)) + "}";
  EXPECT_EQ(form[3].second, expected_bar);
  // The reported size is that of the JSON bar, before it is encoded into the form.
  EXPECT_EQ(out, "stored settings on server (" + std::to_string(expected_bar.size()) + " bytes.)\n");
  EXPECT_EQ(env.ref.session_data().stored_server_state->get(), uploadSnapshot(env.state()->tables));
}

// Every member but ours goes back as it came: in order, duplicates and all,
// its string bytes unchanged; the character name is bytes as well.
TEST_F(StateCopyTest, UploadKeepsEveryOtherMemberInOrderWithItsBytes) {
  // The literal is split because a hex escape takes in every hex digit that follows: \xE9b would
  // be read as one number.
  env.setStatus("B\xE9" "b", 1234, 12, 3, "pwdhash");
  env.loadTables(env.state()->tables);  // the copy carries the name the state was loaded for
  // \xC3\x28 is not valid UTF-8, as the lead byte lacks its continuation byte. The repeated "a"
  // and the repeated nested "x" would be lost if the bar went through a map.
  const std::string others =
      "\"a\":1,\"b\":2,\"a\":3,\"n\":\"\xE9\xFF\",\"\xC3\x28\":[\"x\",{\"x\":1,\"x\":[2.5,-0.5]}]";
  // Our member is an object the first time and a number the second; it is replaced whatever its
  // type.
  env.setActionBar("{\"a\":1,\"b\":2,\"quorvel state\":{},\"a\":3,\"n\":\"\xE9\xFF\",\"quorvel state\":7,"
                   "\"\xC3\x28\":[\"x\",{\"x\":1,\"x\":[2.5,-0.5]}]}");
  testing::StdoutCapture capture;
  storeStateOnServer(env.ref);
  capture.take();
  auto posts = env.actionBarPosts();
  ASSERT_EQ(posts.size(), 1u);
  Params form = testing::decodeForm(posts[0].body);
  ASSERT_EQ(form.size(), 5u);
  const std::string copy = writeJson(makeStateJSON(env.ref));
  EXPECT_EQ(form[3].second, "{" + others + ",\"quorvel state\":" + copy + "}");
  // rfind from position 0 tests for a prefix.
  EXPECT_EQ(copy.rfind("{\"character\":{\"name\":\"B\xE9" "b\",", 0), 0u) << copy;
}

TEST_F(StateCopyTest, UnchangedCopyIsNotUploadedAgain) {
  storeStateOnServer(env.ref);
  // The second call must stop before the fetch, so the fetch count below stays at 1 along with the
  // post count.
  storeStateOnServer(env.ref);
  // The same value set again, a session change and a fight key change leave
  // the mirrored content as it was.
  setState(env.ref, "character", "k", "v");
  setState(env.ref, "session", "s", "other");
  setState(env.ref, "day", "fight.x", "10");
  EXPECT_EQ(env.actionBarFetches().size(), 1u);
  EXPECT_EQ(env.actionBarPosts().size(), 1u);
  // d is part of the snapshot, so going from 2 to 3 makes it differ and brings the second post.
  setState(env.ref, "day", "d", "3");
  EXPECT_EQ(env.actionBarPosts().size(), 2u);
}

TEST_F(StateCopyTest, FetchedTextThatIsNotAnObjectFailsBeforePosting) {
  // The first and the last text are valid JSON but have no members to replace. Posting anyway
  // would overwrite whatever the server holds.
  for (const char* bar : {"[1,2]", "<html>maintenance</html>", "\"text\""}) {
    SCOPED_TRACE(bar);
    env.setActionBar(bar);
    EXPECT_THROW(storeStateOnServer(env.ref), InternalError);
    EXPECT_EQ(env.actionBarPosts().size(), 0u);
    // With nothing remembered, the next round of the loop tries again instead of being skipped as
    // unchanged.
    EXPECT_EQ(env.ref.session_data().stored_server_state->get(), std::nullopt);
  }
}

TEST_F(StateCopyTest, FailedPostKeepsTheLastUploadAndTheNextChangeTriesAgain) {
  // A redirect to the login page answers the post itself, so this attempt already counts as the
  // first of the two posts expected below.
  env.setPostReply(testing::httpReply(302, "Found", "", {{"Location", "/login.php"}}));
  EXPECT_THROW(storeStateOnServer(env.ref), NotLoggedInException);
  EXPECT_EQ(env.ref.session_data().stored_server_state->get(), std::nullopt);
  env.setPostReply(testing::httpReply(200, "OK", "ok"));
  storeStateOnServer(env.ref);
  EXPECT_EQ(env.actionBarPosts().size(), 2u);
  EXPECT_TRUE(env.ref.session_data().stored_server_state->get().has_value());
}

TEST_F(StateCopyTest, MirrorFailureReachesTheCallerAfterTheMemoryChange) {
  env.setActionBar("not json");
  EXPECT_THROW(setState(env.ref, "ascension", "a", "2"), InternalError);
  EXPECT_EQ(env.state()->tables.ascension.at("a"), "2");
  // The row is written by the worker, so the queue must be empty before the file is read from
  // outside.
  env.drain();
  // The row was written, the time stamp was not.
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT name, value FROM ascension_12;"), "a|2\n");
  // The missing character table is how the test sees that no time stamp was written.
  EXPECT_EQ(StateTestEnv::sqlite(env.stateDbPath(), "SELECT count(*) FROM sqlite_master WHERE name='character';"),
            "0\n");
}

TEST_F(StateCopyTest, UnreadableOrEmptyStateFailsBeforeAnyFetch) {
  // Two different ways of having no state: here the reference is marked invalid, and below the
  // stored pointer is null. Neither may reach the network, as the request count shows.
  EXPECT_THROW(storeStateOnServer(env.ref.withStateValid(false)), InternalError);
  env.ref.session_data().state_ref->set(nullptr);
  EXPECT_THROW(storeStateOnServer(env.ref), InternalError);
  EXPECT_THROW(makeStateJSON(env.ref), InternalError);
  EXPECT_EQ(env.server.requests().size(), 0u);
}

}  // namespace
}  // namespace quorvel
