#include "gamedata/pulverize_groups.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

using Groups = std::vector<PulverizeGroup>;

std::string script(const std::string& worthless, const std::string& list, const std::string& names) {
  return "var worthless = {\n" + worthless + "\n});\nvar groupList = ({\n" + list + "\n});\n" + names + "\n";
}

std::string failureOf(const std::string& text) {
  try {
    parse_pulverize_groups(text);
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no failure)";
}

TEST(PulverizeGroups, AssemblesGroupsInNameOrder) {
  EXPECT_EQ(parse_pulverize_groups(script("12:1, 13:10, 15:0", "100:[0], 101:[1,0], 102:[3,1], 103:[9]",
                                          "var groupNames = [\"Worthless\",\"Twinkly\",\"Hot\",\"Worthless\"];")),
            (Groups{{"Worthless", {12, 13, 100}}, {"Twinkly", {101}}, {"Hot", {}}, {"Worthless", {12, 13, 102}}}));
}

TEST(PulverizeGroups, BlocksAreJoinedAcrossLines) {
  EXPECT_EQ(parse_pulverize_groups(script("12:\n1", "100:[\n1], 101:[1\r\n]", "var groupNames = [\"A\",\"B\"];")),
            (Groups{{"A", {}}, {"B", {100}}}));
  // The start line that holds the end gives an empty block.
  EXPECT_EQ(parse_pulverize_groups("var worthless = {12:1});\nvar groupNames = [\"Worthless\"];"),
            (Groups{{"Worthless", {}}}));
}

TEST(PulverizeGroups, MissingBlocksAreNoFailure) {
  EXPECT_EQ(parse_pulverize_groups("var groupNames = [\"A\",\"B\"];"), (Groups{{"A", {}}, {"B", {}}}));
  EXPECT_EQ(parse_pulverize_groups("var groupNames = [];\nvar groupList = ({\n1:[,2]\n});"), Groups{});
}

TEST(PulverizeGroups, FailuresNameTheirCause) {
  EXPECT_EQ(failureOf("var x;"), "Error parsing pulverize data: expected one \"var groupNames\" line, found 0");
  EXPECT_EQ(failureOf("// var groupNames\nvar groupNames = [\"A\"];"),
            "Error parsing pulverize data: expected one \"var groupNames\" line, found 2");
  EXPECT_EQ(failureOf(testing::fixtureText("pulverize-bad-entry.user.js")), "Error parsing pulverize data");
  EXPECT_EQ(failureOf(script("", "1:[99999999999]", "var groupNames = [\"A\"];")), "Error parsing pulverize data");
}

TEST(PulverizeGroups, NoGroupsKeepsThePreviousFile) {
  testing::ScopedWorkDir dir;
  std::filesystem::create_directories("cache/data");
  save_pulverize_groups({{"A", {1, -2}}, {"B", {}}});
  EXPECT_EQ(testing::readFileText(kPulverizeGroupsFile), "[(\"A\",[1,-2]),(\"B\",[])]\n");
  ::testing::internal::CaptureStdout();
  save_pulverize_groups({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "No data for cache/data/pulverize-groups in the download; keeping the previous file.\n");
  EXPECT_EQ(testing::readFileText(kPulverizeGroupsFile), "[(\"A\",[1,-2]),(\"B\",[])]\n");
}

TEST(PulverizeGroups, TheWrittenGroupsReadBack) {
  testing::ScopedWorkDir dir;
  std::filesystem::create_directories("cache/data");
  const Groups groups = parse_pulverize_groups(testing::fixtureText("67792.user.js"));
  ASSERT_FALSE(groups.empty());
  save_pulverize_groups(groups);
  EXPECT_EQ(read_pulverize_groups(), groups);
  const Groups odd = {{"q\"uote \\", {1, 1, -2, 9223372036854775807}}, {"", {}}, {"caf\xe9", {0}}};
  save_pulverize_groups(odd);
  EXPECT_EQ(read_pulverize_groups(), odd);
}

}  // namespace
}  // namespace quorvel
