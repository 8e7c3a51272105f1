#include "gamedata/choice_spoilers.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

Pairs record(const std::string& number, const std::string& spoilers) {
  return {{"choice number", number}, {"spoilers", spoilers}};
}

std::string inBlock(const std::string& lines) { return "var advOptions = {\n" + lines + "\n};\n"; }

TEST(ChoiceSpoilers, EntryLinesGiveTheListWithoutItsFirstText) {
  struct Case {
    const char* what;
    std::string line;
    std::vector<Pairs> expected;
  };
  const Case cases[] = {
      {"plain", "  1:[\"Title\",\"a\",\"b\"],", {record("1", "[\"a\",\"b\"]")}},
      {"one text", "  12:[\"Single\"],", {record("12", "[]")}},
      {"leading zeros kept", "007:[\"x\",\"y\"],", {record("007", "[\"y\"]")}},
      {"blanks and escapes", "5:[ \"q\\\"\" , \"b\\\\s\" ],", {record("5", "[\"b\\\\s\"]")}},
      {"last entry without comma", "9:[\"x\",\"y\"]", {}},
      {"two entries on a line", "15:[\"T\",\"a\"], 16:[\"U\",\"b\"],", {}},
      {"empty list", "14:[],", {}},
      {"single quotes", "13:['a','b'],", {}},
      {"trailing comma inside", "13:[\"a\",\"b\",],", {}},
      {"not texts", "13:[1,2],", {}},
      {"comment", "// 3:[\"no\"]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_choice_spoilers(inBlock(c.line)), c.expected) << c.what;
}

TEST(ChoiceSpoilers, OnlyTheAdvOptionsBlockCounts) {
  EXPECT_EQ(parse_choice_spoilers("var x = {\n1:[\"a\",\"b\"],\n};\n"), std::vector<Pairs>{});
  EXPECT_EQ(parse_choice_spoilers("var advOptions = {};\n1:[\"a\",\"b\"],\n"), std::vector<Pairs>{});
  EXPECT_EQ(parse_choice_spoilers("var advOptions = {\n1:[\"a\",\"b\"],\n2:[\"c\",\"d\"],"),
            (std::vector<Pairs>{record("1", "[\"b\"]"), record("2", "[\"d\"]")}));
}

TEST(ChoiceSpoilers, NoRecordsKeepsThePreviousFile) {
  testing::ScopedWorkDir dir;
  std::filesystem::create_directories("cache/data");
  save_choice_spoilers({record("1", "[]")});
  EXPECT_EQ(testing::readFileText(kChoiceSpoilersFile), "[[(\"choice number\",\"1\"),(\"spoilers\",\"[]\")]]\n");
  ::testing::internal::CaptureStdout();
  save_choice_spoilers(parse_choice_spoilers("<html>an error page</html>"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "No data for cache/data/choice-spoilers in the download; keeping the previous file.\n");
  EXPECT_EQ(testing::readFileText(kChoiceSpoilersFile), "[[(\"choice number\",\"1\"),(\"spoilers\",\"[]\")]]\n");
}

class ReadChoiceSpoilers : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories("cache/data"); }
  testing::ScopedWorkDir dir;
};

TEST_F(ReadChoiceSpoilers, TheWrittenRecordsReadBackAsNumbersAndLists) {
  save_choice_spoilers(parse_choice_spoilers(inBlock("1:[\"T\",\"a\",\"q\\\"\"],\n007:[\"T\"],\n1:[\"U\",\"b\"],")));
  EXPECT_EQ(read_choice_spoilers(), (std::vector<ChoiceSpoiler>{{1, {"a", "q\""}}, {7, {}}, {1, {"b"}}}));
  const std::vector<Pairs> fixture = parse_choice_spoilers(testing::fixtureText("68727.user.js"));
  ASSERT_FALSE(fixture.empty());
  save_choice_spoilers(fixture);
  const std::vector<ChoiceSpoiler> read = read_choice_spoilers();
  ASSERT_EQ(read.size(), fixture.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].choice_number, std::stoll(fixture[i].front().second));
    EXPECT_EQ(show(read[i].spoilers), fixture[i].back().second);
  }
}

TEST_F(ReadChoiceSpoilers, EachRecordMustHoldAReadableNumberAndList) {
  struct Case {
    const char* what;
    Pairs record;
    std::optional<std::vector<ChoiceSpoiler>> expected;  // nothing: the read fails naming the record
  };
  const Case cases[] = {
      {"fields in any order, extra fields",
       {{"x", "y"}, {"spoilers", "[\"s\"]"}, {"choice number", "-3"}},
       std::vector<ChoiceSpoiler>{{-3, {"s"}}}},
      {"first of repeated fields",
       {{"choice number", "2"}, {"choice number", "x"}, {"spoilers", "[]"}},
       std::vector<ChoiceSpoiler>{{2, {}}}},
      {"beyond 2^53 left out", record("9007199254740993", "[]"), std::vector<ChoiceSpoiler>{}},
      {"beyond 64 bits left out", record("99999999999999999999", "[]"), std::vector<ChoiceSpoiler>{}},
      {"no number", {{"spoilers", "[]"}}, std::nullopt},
      {"no spoilers", {{"choice number", "1"}}, std::nullopt},
      {"number not an integer", record("1.5", "[]"), std::nullopt},
      {"number with a blank after", record("1 ", "[]"), std::nullopt},
      {"spoilers not a text list", record("1", "[1]"), std::nullopt},
      {"unknown escape", record("1", "[\"\\q\"]"), std::nullopt},
  };
  for (const Case& c : cases) {
    testing::writeFileText(kChoiceSpoilersFile, show(std::vector<Pairs>{c.record}) + "\n");
    if (c.expected) {
      EXPECT_EQ(read_choice_spoilers(), *c.expected) << c.what;
      continue;
    }
    try {
      read_choice_spoilers();
      ADD_FAILURE() << c.what;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Invalid choice spoiler, id: " + show(c.record)) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvel
