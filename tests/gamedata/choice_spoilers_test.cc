#include "gamedata/choice_spoilers.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel
