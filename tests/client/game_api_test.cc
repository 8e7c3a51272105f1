/*
 * Checks how the game's status and item answers become typed facts, first on literal texts and
 * then through a fake game server. The ApiReading tests call the parser directly: parsing rejects
 * a text without a usable status object, while a bad member fails only when its getter is called.
 * The GameApiTest cases go through a session's ref, so they also cover how often a page is
 * fetched, what is printed for a bad one and when an item answer is parsed.
 */
#include "client/game_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exceptions.h"
#include "tests/support/game_client_env.h"

namespace quorvel {
namespace {

using namespace testing;

// The value is pasted in as raw JSON, so the caller picks its type: 3 gives a number and "\"3\"" a
// string. With daysthisrun and 3 the status becomes {"name":"Bob","pwd":"abc","daysthisrun":3},
// beside an empty inventory.
std::string statusWith(const std::string& member, const std::string& json_value) {
  return R"({"status":{"name":"Bob","pwd":"abc",")" + member + "\":" + json_value + "},\"inventory\":{}}";
}

TEST(ApiReading, IntegerMembersTable) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;  // absent: fails
  };
  // Halves go to the even neighbour: 2.5 reads as 2, 3.5 as 4 and -2.5 as -2, while 2.51 is past
  // the half and reads as 3. Quoted numbers count, even after a blank, and null is 0. Booleans,
  // containers, trailing letters and values beyond 64 bits such as 1e300 fail.
  const Case cases[] = {
      {"3", 3},        {"\"3\"", 3},   {"2.5", 2},      {"3.5", 4},      {"-2.5", -2},   {"2.4999", 2},
      {"2.51", 3},     {"null", 0},    {"\"12\"", 12},  {"true", {}},    {"[1]", {}},    {"{}", {}},
      {"\"3x\"", {}},  {"\"\"", {}},   {"1e300", {}},   {"-7", -7},      {"\" 4\"", 4},
  };
  for (const Case& c : cases) {
    // Parsing has to succeed for the bad values too; their failure belongs to the getter call
    // below.
    const ApiInfo info = parseApiInfo(statusWith("daysthisrun", c.json));
    if (c.value) {
      EXPECT_EQ(info.daysthisrun(), *c.value) << c.json;
    } else {
      try {
        info.daysthisrun();
        // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
        // test at the first one.
        ADD_FAILURE() << c.json << " read";
      } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Error parsing API number daysthisrun") << c.json;
      }
    }
  }
}

TEST(ApiReading, AscensionIsOneMoreAndFieldsFailOnlyWhenUsed) {
  EXPECT_EQ(parseApiInfo(statusWith("ascensions", "0")).current_ascension(), 1);
  EXPECT_EQ(parseApiInfo(statusWith("ascensions", "\"12\"")).current_ascension(), 13);
  // The name is a number here and there is no inventory at all, yet the other members still read.
  // Only name() raises, and its message names the member.
  const ApiInfo bad_name =
      parseApiInfo(R"({"status":{"name":5,"pwd":"p","ascensions":"4","turnsplayed":9,"daysthisrun":1}})");
  EXPECT_EQ(bad_name.current_ascension(), 5);
  EXPECT_EQ(bad_name.turnsplayed(), 9);
  EXPECT_EQ(bad_name.pwd(), "p");
  try {
    bad_name.name();
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing API text name");
  }
  // A missing member fails the same way.
  EXPECT_THROW(parseApiInfo(R"({"status":{}})").turnsplayed(), InternalError);
  // These two fail in parseApiInfo itself: one text is not an object, the other has no status
  // member.
  EXPECT_THROW(parseApiInfo("[1,2]"), InternalError);
  EXPECT_THROW(parseApiInfo(R"({"inventory":{}})"), InternalError);
}

// Numbers from the game are range-checked before any arithmetic: an
// "ascensions" at the top of the range has no next ascension.
TEST(ApiReading, AscensionAtTheEdgeOfTheRangeFailsInsteadOfOverflowing) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> ascension;  // absent: fails
  };
  // The largest 64-bit value is 9223372036854775807. One less still has a successor and gives
  // exactly that maximum; the maximum itself has none and fails, quoted or not. 9.3e18 lies above
  // 2^63, about 9.22e18, so it cannot be read at all. At the low end adding one is harmless:
  // -9223372036854775808 becomes -9223372036854775807.
  const Case cases[] = {
      {"9223372036854775806", 9223372036854775807},
      {"\"9223372036854775806\"", 9223372036854775807},
      {"9223372036854775807", {}},
      {"\"9223372036854775807\"", {}},
      {"9223372036854775808", {}},
      {"9.3e18", {}},
      {"-9223372036854775808", -9223372036854775807},
      {"-9223372036854775809", -9223372036854775807},  // read as the double -2^63
  };
  for (const Case& c : cases) {
    const ApiInfo info = parseApiInfo(statusWith("ascensions", c.json));
    if (c.ascension) {
      EXPECT_EQ(info.current_ascension(), *c.ascension) << c.json;
    } else {
      try {
        info.current_ascension();
        ADD_FAILURE() << c.json << " read";
      } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Error parsing API number ascensions") << c.json;
      }
    }
  }
}

// Text from the game is bytes: a name that is not UTF-8 reads unchanged, and
// so do duplicate members (the last one counts, as scripts see it).
TEST(ApiReading, TextMembersAreBytes) {
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
  // the letter b is one.
  const ApiInfo info = parseApiInfo("{\"status\":{\"name\":\"B\xE9\xFF" "b\",\"pwd\":\"\xC3\x28\"},\"inventory\":{}}");
  EXPECT_EQ(info.name(), "B\xE9\xFF" "b");
  EXPECT_EQ(info.pwd(), "\xC3\x28");
  EXPECT_EQ(parseApiInfo(R"({"status":{"name":"\u00e9\ud83d\ude00"}})").name(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(inventoryCountsOf("{\"status\":{\"name\":\"\xE9\"},\"inventory\":{\"2\":1}}"),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 1}}));
  EXPECT_EQ(parseApiInfo(R"({"status":{"name":"A","pwd":"p","name":"B"}})").name(), "B");
}

TEST(ApiReading, InventoryCountsInMemberOrder) {
  // The order 2, 7, 1 is that of the text, not sorted. The count 2.5 follows the same half-to-even
  // rule and gives 2.
  EXPECT_EQ(inventoryCountsOf(R"({"status":{},"inventory":{"2":"5","7":1,"1":2.5}})"),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 5}, {7, 1}, {1, 2}}));
  // A key that is not a number raises UserError, a count that is not a number InternalError;
  // callers that catch only one of them miss the other.
  EXPECT_THROW(inventoryCountsOf(R"({"status":{},"inventory":{"x":"5"}})"), UserError);
  EXPECT_THROW(inventoryCountsOf(R"({"status":{},"inventory":{"2":true}})"), InternalError);
}

// Parsed texts are kept and shared; texts that differ in any byte, read in
// turns and more of them than are kept, each keep their own facts, and a
// text that is not an object fails every time.
TEST(ApiReading, ManyStatusTextsReadInTurnsKeepTheirOwnFacts) {
  std::vector<std::string> texts;
  for (int i = 0; i < 9; ++i) texts.push_back(statusWith("daysthisrun", std::to_string(i)));
  // The blank after the 1 means nothing in JSON, so this text reads as 1 just like texts[1],
  // though the two differ as strings.
  texts.push_back(statusWith("daysthisrun", "1 "));  // one byte more than texts[1]
  const std::int64_t expected[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 1};
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(parseApiInfo(texts[i]).daysthisrun(), expected[i]) << texts[i];
      EXPECT_EQ(parseApiInfo(texts[i]).name(), "Bob");
      EXPECT_TRUE(inventoryCountsOf(texts[i]).empty());
    }
    for (const char* bad : {"[1,2]", "{\"status\":", ""}) {
      try {
        parseApiInfo(bad);
        ADD_FAILURE() << bad;
      } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Error parsing API status: not a JSON object") << bad;
      }
    }
  }
  // Held across a fresh parse of all ten texts, so its facts must not depend on what is parsed
  // later.
  const ApiInfo kept = parseApiInfo(texts[3]);
  for (const std::string& t : texts) parseApiInfo(t);
  EXPECT_EQ(kept.daysthisrun(), 3);  // a fact outlives its text's place among the kept ones
}

TEST(ApiPaths, StatusAndItemQueries) {
  EXPECT_EQ(statusApiPath(), "/api.php?what=status,inventory&for=quorvel+3.0-rc6-beta+by+Tessarin&format=json");
  EXPECT_EQ(itemApiPath(42), "/api.php?what=item&for=quorvel+3.0-rc6-beta+by+Tessarin&format=json&id=42");
}

class GameApiTest : public ::testing::Test {
 protected:
  // Declared before ref, so that it is constructed before the reference is bound to its member.
  GameClientEnv env;
  const RefType& ref = env.ref;
};

TEST_F(GameApiTest, StatusThroughTheStatusGetter) {
  const ApiInfo info = getApiInfo(ref);
  EXPECT_EQ(info.name(), "Bob");
  EXPECT_EQ(info.turnsplayed(), 1234);
  // The getter adds one, so the status served here holds 11 ascensions.
  EXPECT_EQ(info.current_ascension(), 12);
  EXPECT_EQ(info.daysthisrun(), 3);
  EXPECT_EQ(info.pwd(), "0123abcd");
  EXPECT_EQ(getCharStatusObj(ref)["name"], "Bob");
  EXPECT_EQ(getInventoryCounts(ref), (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 5}, {7, 1}}));
  // One fetch for the page, shared by every reader.
  EXPECT_EQ(env.requestPaths(), (std::vector<std::string>{statusApiPath()}));
}

TEST_F(GameApiTest, StatusThatIsNotAnObjectIsPrintedAndRaised) {
  // The first body is valid JSON of the wrong kind, the second is not JSON. Both use the same ref,
  // so the second round passes only if the first answer is not handed out again.
  for (const std::string body : {"[1,2]", "<html>maintenance</html>"}) {
    env.setStatusJson(body);
    ::testing::internal::CaptureStdout();
    try {
      getStatus(ref);
      FAIL();
    } catch (const ApiPageException& e) {
      // The exception carries the page unchanged, so a caller can still show what the server sent.
      EXPECT_EQ(e.page_text(), body);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Status+inventory API returned:\n  ===\n\n" + body + "\n\n  ===\n\n\n");
  }
}

TEST_F(GameApiTest, ItemQueriesStartAtOnceAndParseLater) {
  env.route("/api.php", [](const ReceivedRequest& r) {
    // The id is matched together with the character after it, so that id=10 would not pass for 1.
    // In the paths built here the id comes last and is followed by the blank before HTTP/1.1.
    if (r.request_line.find("id=1&") != std::string::npos || r.request_line.find("id=1 ") != std::string::npos)
      return FakeReply{httpReply(200, "OK", R"({"name":"seal-clubbing club"})")};
    return FakeReply{httpReply(200, "OK", "not json")};
  });
  auto first = getApiItemidInfo(1, ref);
  auto second = getApiItemidInfo(2, ref);
  // Neither waiter has been called yet, so both requests must have been sent by getApiItemidInfo
  // itself.
  ASSERT_TRUE(env.server.waitForRequests(2));
  EXPECT_EQ(first()["name"], "seal-clubbing club");
  ::testing::internal::CaptureStdout();
  // The bad answer is parsed, printed and raised only at this call, which is why the capture
  // starts just before it.
  EXPECT_THROW(second(), ApiPageException);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Item API returned:\n  ===\n\nnot json\n\n  ===\n\n\n");
}

}  // namespace
}  // namespace quorvel
