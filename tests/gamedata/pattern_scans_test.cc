#include "gamedata/pattern_scans.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>

#include "base/exceptions.h"
#include "base/printed_value.h"
#include "base/posix_regex.h"
#include "gamedata/choice_spoilers.h"
#include "gamedata/pulverize_groups.h"
#include "gamedata/semirares.h"
#include "gamedata/source_lines.h"
#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

// The patterns as the readers used to match them with glibc: the oracle.
struct Scanner {
  const char* pattern;
  std::function<PatternMatches(std::string_view)> scan;
  bool first_only;
};

const std::vector<Scanner>& scanners() {
  static const std::vector<Scanner> all = {
      {"\\{ *\"(.*)\", *SEMIRARE *\\}", scanSemirareEntry, true},
      {"([0-9]+):(\\[.*\\]),", scanChoiceEntries, false},
      {"([0-9]+):1", scanWorthlessIds, false},
      {"([0-9]+:\\[[0-9,]+\\])", scanGroupListEntries, false},
      {"([0-9]+):\\[([0-9]+)", scanGroupListEntryHeads, false},
  };
  return all;
}

PatternMatches oracle(const Scanner& s, std::string_view text) {
  PatternMatches all = regexGroups(s.pattern, text);
  if (s.first_only && all.size() > 1) all.resize(1);
  return all;
}

void expectSameAsRegex(std::string_view text) {
  for (const Scanner& s : scanners()) {
    ASSERT_EQ(s.scan(text), oracle(s, text)) << s.pattern << " on " << showText(text);
  }
}

TEST(PatternScans, AgreeWithTheRegexOnChosenCases) {
  const std::string nul(1, '\0');
  const std::vector<std::string> cases = {
      "",
      "{\"a\", SEMIRARE}",
      "{ \"a\",SEMIRARE } { \"b\",  SEMIRARE  }",
      "{\", SEMIRARE}",
      "{\"\", SEMIRARE}",
      "{{ \"x\", SEMIRARE }",
      "{ \"a" + nul + "b\", SEMIRARE } {\"c\", SEMIRARE}",
      "{\"a\", SEMIRARE} {\"b" + nul + "\", SEMIRARE}",
      "{ x\"a\", SEMIRARE }",
      "{\"a\" , SEMIRARE}",
      "  1:[\"a\",\"b\"],",
      "1:[\"a\"], 2:[\"b\"],",
      "12:[],x",
      "1:[]]],",
      "1:[" + nul + "],2:[x],",
      "1:[x]" + nul + ",3:[y],",
      "a1:[1:[b],",
      "1:[x],:[y],",
      "12:1, 13:10, 15:0",
      "12:11:1",
      "1:",
      ":1",
      "1:[2,3:[4]",
      "100:[0], 101:[1,0], 102:[3,1]",
      "1:[,]1:[]2:[3]",
      "9:[1,,]x",
  };
  for (const std::string& text : cases) expectSameAsRegex(text);
}

TEST(PatternScans, AgreeWithTheRegexOnTheFixtures) {
  for (const char* name : {"encounters.java", "semirares-no-rave.java", "67792.user.js", "68727.user.js",
                           "pulverize-bad-entry.user.js"}) {
    const std::string text = testing::fixtureText(name);
    const std::vector<std::string> lines = splitLines(text);
    for (const std::string& line : lines) expectSameAsRegex(line);
    expectSameAsRegex(joinLines(lines));
  }
}

TEST(PatternScans, AgreeWithTheRegexOnRandomTexts) {
  const std::string nul(1, '\0');
  const std::vector<std::string> tokens = {"{",  "}",  " ",        "\"", ",", "SEMIRARE", "SEMI", "x", nul,
                                           "1",  "23", ":",        "[",  "]", "],",       ":[",   ":1", "\r",
                                           "{ \"", "\", SEMIRARE }", "0", "\xe9"};
  std::mt19937 random(17);
  for (int n = 0; n < 4000; ++n) {
    std::string text;
    const int length = static_cast<int>(random() % 30);
    for (int k = 0; k < length; ++k) text += tokens[random() % tokens.size()];
    expectSameAsRegex(text);
  }
}

// The cheapest of a few runs, so that a busy machine counts less.
double secondsFor(const std::function<void()>& run) {
  double best = 1e9;
  for (int k = 0; k < 3; ++k) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::string repeatedTo(std::string_view unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

void swallowParseFailures(const std::function<void()>& run) {
  try {
    run();
  } catch (const InternalError&) {
  }
}

TEST(PatternScans, HostileLongLinesCostNoMoreThanNormalData) {
  constexpr std::size_t k64 = 64 * 1024;
  const std::string pulverize_names = "\nvar groupNames = [\"Worthless\",\"Twinkly\"];\n";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> parse;
    std::string normal;
    std::string hostile;
  };
  const std::vector<Case> cases = {
      {"semirares", [](const std::string& t) { parse_semirares(t); },
       repeatedTo("    { \"Some Encounter\", SEMIRARE },\n    { \"Other\", NONE },\n", k64), repeatedTo("{\"", k64)},
      {"choice spoilers", [](const std::string& t) { parse_choice_spoilers(t); },
       "var advOptions = {\n" + repeatedTo("  123:[\"Title\",\"first\",\"second\"],\n", k64) + "};\n",
       "var advOptions = {\n" + repeatedTo("1:[", k64) + "\n};\n"},
      {"pulverize worthless",
       [](const std::string& t) { swallowParseFailures([&] { parse_pulverize_groups(t); }); },
       "var worthless = {\n" + repeatedTo("1234:1, ", k64) + "\n});" + pulverize_names,
       "var worthless = {\n" + repeatedTo("1", k64) + "\n});" + pulverize_names},
      {"pulverize group list",
       [](const std::string& t) { swallowParseFailures([&] { parse_pulverize_groups(t); }); },
       "var groupList = ({\n" + repeatedTo("1234:[1,0], ", k64) + "\n});" + pulverize_names,
       "var groupList = ({\n" + repeatedTo("1", k64) + "\n});" + pulverize_names},
      {"pulverize group-list entry",
       [](const std::string& t) { swallowParseFailures([&] { parse_pulverize_groups(t); }); },
       "var groupList = ({\n" + repeatedTo("1234:[1,0], ", k64) + "\n});" + pulverize_names,
       "var groupList = ({\n1:[0," + repeatedTo("1", k64) + "]\n});" + pulverize_names},
  };
  for (const Case& c : cases) {
    const double normal = secondsFor([&] { c.parse(c.normal); });
    const double hostile = secondsFor([&] { c.parse(c.hostile); });
    EXPECT_LT(hostile, 5 * normal + 0.001) << c.what << ": hostile " << hostile << " s, normal " << normal << " s";
  }
}

}  // namespace
}  // namespace quorvel
