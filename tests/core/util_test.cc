#include "core/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/exceptions.h"
#include "core/printed_value.h"

namespace quorvel {
namespace {

TEST(Util, VersionAndAgent) {
  EXPECT_EQ(currentVersion(), "3.0-rc6-beta");
  EXPECT_EQ(userAgent(), "quorvel/3.0-rc6-beta");
}

TEST(Util, Md5MatchesTheRfcSuite) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Hex(c.input), c.digest) << c.input;
  // Every byte is one character: a NUL and a high byte take part.
  EXPECT_EQ(md5Hex(std::string("a\0\xe9", 3)).size(), 32u);
  EXPECT_NE(md5Hex(std::string("a\0\xe9", 3)), md5Hex("a"));
}

TEST(Util, RegexGroupsOptionalGroupAndNoMatch) {
  auto m = regexGroups("a(b)?", "a ab");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], std::vector<std::string>{""});
  EXPECT_EQ(m[1], std::vector<std::string>{"b"});
  EXPECT_TRUE(regexGroups("x(y)", "abc").empty());
  EXPECT_THROW(regexGroups("(", "abc"), InternalError);
}

TEST(Util, RegexGroupsTreatsNewlineAsOrdinaryAndSeesPastNul) {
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

TEST(Util, RegexMatchesIsNewlineSensitive) {
  EXPECT_TRUE(regexMatches("^two$", "one\ntwo\nthree"));
  EXPECT_FALSE(regexMatches("one.two", "one\ntwo"));
  EXPECT_TRUE(regexMatches("one.two", "one two"));
}

TEST(Util, SessionIdFromCookie) {
  EXPECT_EQ(sessionIdFromCookie(std::nullopt), std::nullopt);
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=abc123; other=1")), md5Hex("abc123"));
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=abc; PHPSESSID=def")), std::nullopt);
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=Abc")), std::nullopt);
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=abCd")), md5Hex("ab"));
  EXPECT_EQ(sessionIdFromCookie(std::string("nothing here")), std::nullopt);
}

TEST(Util, DecodeUriParams) {
  EXPECT_EQ(decodeUriParams(pathToUri("/main.php")), std::nullopt);
  EXPECT_EQ(decodeUriParams(pathToUri("/main.php?")), Params{});
  EXPECT_EQ(decodeUriParams(pathToUri("/main.php?&")), (Params{{"", ""}, {"", ""}}));
  EXPECT_EQ(decodeUriParams(pathToUri("/x.php?a=1&b=x%20y+z&c")), (Params{{"a", "1"}, {"b", "x y z"}, {"c", ""}}));
  // "=" inside a value stays, "+" decodes before "%2B".
  EXPECT_EQ(decodeUriParams(pathToUri("/x.php?p=100%25&q=a=b&r=%2B+")), (Params{{"p", "100%"}, {"q", "a=b"}, {"r", "+ "}}));
  // A "%" without two hexadecimal digits stays (bodies are not URIs).
  EXPECT_EQ(decodeFormText("a=%zz&b=%4&c=%41"), (Params{{"a", "%zz"}, {"b", "%4"}, {"c", "A"}}));
  EXPECT_EQ(decodeFormText(""), Params{});
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-util-XXXXXX";
    root_ = mkdtemp(tmpl);
    const char* old = std::getenv("QUORVEL_DIRECTORY");
    if (old) saved_ = old;
  }
  void TearDown() override {
    if (saved_) setenv("QUORVEL_DIRECTORY", saved_->c_str(), 1);
    else unsetenv("QUORVEL_DIRECTORY");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::optional<std::string> saved_;
};

TEST_F(DirectoryTest, DirectoryForWithAndWithoutTrailingSlash) {
  for (std::string setting : {root_ + "/a", root_ + "/b/"}) {
    setenv("QUORVEL_DIRECTORY", setting.c_str(), 1);
    std::string base = setting.back() == '/' ? setting : setting + "/";
    EXPECT_EQ(directoryFor("state"), base + "state/");
    EXPECT_TRUE(std::filesystem::is_directory(base + "state"));
    EXPECT_EQ(directoryFor("sqlite3 log"), base + "logs/raw/");
    EXPECT_EQ(directoryFor("detailed log"), base + "logs/detailed/");
    EXPECT_EQ(directoryFor("log"), base + "logs/");
    EXPECT_EQ(filePathFor("state", "x.sqlite3"), base + "state/x.sqlite3");
  }
  struct stat st;
  ASSERT_EQ(stat((root_ + "/a/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DirectoryTest, UnknownPathTypeFails) {
  setenv("QUORVEL_DIRECTORY", root_.c_str(), 1);
  try {
    directoryFor("logs");
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid directory path type: logs");
  }
}

TEST(Util, PathToUri) {
  EXPECT_EQ(pathToUri("/inventory.php?which=2").text(), "/inventory.php?which=2");
  EXPECT_EQ(pathToUri("http://www.example.com:80/a?b#c").host(), "www.example.com");
  EXPECT_THROW(pathToUri("http://bad host/"), InternalError);
  EXPECT_THROW(pathToUri("/a b"), InternalError);
  EXPECT_THROW(pathToUri("%zz"), InternalError);
}

TEST(Util, FileNameSafe) {
  EXPECT_EQ(fileNameSafe("Some Player_9-x"), "Some Player_9-x");
  EXPECT_EQ(fileNameSafe("../etc/passwd"), "%2E%2E%2Fetc%2Fpasswd");
  EXPECT_EQ(fileNameSafe(".hidden"), "%2Ehidden");
  EXPECT_EQ(fileNameSafe(std::string("a\0\xe9", 3)), "a%00%E9");
}

}  // namespace
}  // namespace quorvel
