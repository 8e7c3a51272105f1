/*
 * Runs the player lookup and the charpane fetch against a fake game server, checking what goes out
 * on the wire as well as what comes back. A test routes one path to a canned reply, calls the
 * client function with env.ref, then compares the result or the recorded request paths. Cases that
 * loop build a fresh environment per round, so routes and sessions don't carry over.
 */
#include "client/player_lookup.h"

#include <gtest/gtest.h>

#include "tests/support/game_client_env.h"

namespace quorvel {
namespace {

using namespace testing;

const std::string kLink = R"(<a target=mainpane href="showplayer.php?who=1234567">)";

TEST(PlayerLookup, WhoisSendsPwdThenTheCommand) {
  GameClientEnv env;
  env.route("/submitnewchat.php",
            [](const ReceivedRequest&) { return FakeReply{httpReply(200, "OK", "<b>" + kLink + "Two Words</a>")}; });
  EXPECT_EQ(getPlayerId("Two Words", env.ref), "1234567");
  // The command is the second request; the one before it is only counted here.
  const auto paths = env.requestPaths();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1], "/submitnewchat.php?pwd=0123abcd&graf=/whois+Two+Words");
}

TEST(PlayerLookup, EveryByteOfTheNameReachesTheGame) {
  GameClientEnv env;
  env.route("/submitnewchat.php", [](const ReceivedRequest&) { return FakeReply{httpReply(200, "OK", kLink)}; });
  EXPECT_EQ(getPlayerId("No#1 & a=b+c%", env.ref), "1234567");
  const auto paths = env.requestPaths();
  ASSERT_EQ(paths.size(), 2u);
  // Unescaped, the & would start a new query field and the # would end the query, so the name
  // would arrive cut short.
  EXPECT_EQ(paths[1], "/submitnewchat.php?pwd=0123abcd&graf=/whois+No%231+%26+a%3Db%2Bc%25");
}

TEST(PlayerLookup, NoneOrSeveralLinksGiveNoId) {
  // Two links give no id even though both carry the same number.
  for (const std::string& body : {std::string("no such player"), kLink + " and " + kLink}) {
    GameClientEnv env;
    env.route("/submitnewchat.php", [body](const ReceivedRequest&) { return FakeReply{httpReply(200, "OK", body)}; });
    EXPECT_EQ(getPlayerId("x", env.ref), std::nullopt) << body;
  }
}

TEST(PlayerLookup, IdsOfAnySizeKeepTheirDecimalDigits) {
  const struct {
    std::string digits, id;
  } cases[] = {
      {"9223372036854775807", "9223372036854775807"},    // the largest 64-bit id
      {"9223372036854775808", "9223372036854775808"},    // one past it
      {"18446744073709551616", "18446744073709551616"},  // 2^64
      {std::string(300, '9'), std::string(300, '9')},
      {"0001234567", "1234567"},  // read as a number: leading zeros go
      {"000", "0"},
  };
  // Ids past 64 bits must survive, so the value can't pass through a fixed-width integer on its
  // way out.
  for (const auto& c : cases) {
    GameClientEnv env;
    const std::string body = "<a target=mainpane href=\"showplayer.php?who=" + c.digits + "\">x</a>";
    env.route("/submitnewchat.php", [body](const ReceivedRequest&) { return FakeReply{httpReply(200, "OK", body)}; });
    EXPECT_EQ(getPlayerId("x", env.ref), c.id) << c.digits;
  }
}

TEST(PlayerLookup, CharpaneBytesUnchanged) {
  GameClientEnv env;
  // The explicit length, 6 + 2 + 7 = 15, keeps the NUL byte from ending the string.
  const std::string page = std::string("<html>\xE9\x00</html>", 15);
  env.route("/charpane.php", [page](const ReceivedRequest&) { return FakeReply{httpReply(200, "OK", page)}; });
  EXPECT_EQ(getCharpaneText(env.ref), page);
  EXPECT_EQ(env.ref.session_data().status_slot_cell->get()->try_take().has_value(), true);
}

}  // namespace
}  // namespace quorvel
