#include "base/posix_regex.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace quorvel {
namespace {

TEST(PosixRegex, RegexGroupsOptionalGroupAndNoMatch) {
  auto m = regexGroups("a(b)?", "a ab");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], std::vector<std::string>{""});
  EXPECT_EQ(m[1], std::vector<std::string>{"b"});
  EXPECT_TRUE(regexGroups("x(y)", "abc").empty());
  EXPECT_THROW(regexGroups("(", "abc"), InternalError);
}

TEST(PosixRegex, RegexGroupsTreatsNewlineAsOrdinaryAndSeesPastNul) {
  std::string text("one\ntwo\0three", 13);
  // '.' crosses the newline (POSIX '.' never matches a NUL byte), and the
  // NUL does not end the text.
  auto m = regexGroups("e(.*)t", text);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0][0], "\n");
  EXPECT_EQ(regexGroups("o([^x]*)r", text)[0][0], std::string("ne\ntwo\0th", 9));
  // ^ anchors only at the start of the whole text.
  EXPECT_EQ(regexGroups("^(two)", "one\ntwo").size(), 0u);
  auto after_nul = regexGroups("(thr)", text);
  ASSERT_EQ(after_nul.size(), 1u);
}

TEST(PosixRegex, RegexMatchesIsNewlineSensitive) {
  EXPECT_TRUE(regexMatches("^two$", "one\ntwo\nthree"));
  EXPECT_FALSE(regexMatches("one.two", "one\ntwo"));
  EXPECT_TRUE(regexMatches("one.two", "one two"));
}

// A compiled pattern gives what the matcher gives, also where a plain
// literal is matched by a plain search.
TEST(PosixRegex, ACompiledPatternMatchesAsTheMatcherDoes) {
  const struct {
    const char* pattern;
    std::string text;
    bool matches;
  } cases[] = {
      {"var groupNames", "  var groupNames = [", true},
      {"var groupNames", "var groupname", false},
      {"}\\);", "});", true},
      {"}\\);", "})", false},
      {"};", "  };", true},
      {"};", "}", false},
      {"a\\.b", "a.b", true},
      {"a\\.b", "axb", false},
      {"a.b", "axb", true},
      {"^two$", "one\ntwo", true},
      {"one.two", "one\ntwo", false},
      {"b", std::string("a\0b", 3), true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    const PosixPattern pattern(c.pattern, PosixPattern::Mode::LineSensitive);
    EXPECT_EQ(pattern.matches(c.text), c.matches) << c.pattern << " in " << c.text;
  }
  EXPECT_THROW(PosixPattern("(", PosixPattern::Mode::LineSensitive), InternalError);
  const PosixPattern groups("<c>([^<]*)</c>", PosixPattern::Mode::Groups);
  EXPECT_EQ(groups.groups("<c>a</c><c></c>"), (std::vector<std::vector<std::string>>{{"a"}, {""}}));
}

}  // namespace
}  // namespace quorvel
