#include "http/uri.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace quorvel {
namespace {

TEST(Uri, KeepsPartsExactlyAsWritten) {
  auto u = Uri::parse("http://user:pw@example.com:8080/a/../b?x=%41&y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "http");
  EXPECT_EQ(u->authority(), "user:pw@example.com:8080");
  EXPECT_EQ(u->userInfo(), "user:pw");
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->port(), "8080");
  EXPECT_EQ(u->path(), "/a/../b");
  EXPECT_EQ(u->query(), "?x=%41&y");
  EXPECT_EQ(u->fragment(), "#frag");
  EXPECT_EQ(u->text(), "http://user:pw@example.com:8080/a/../b?x=%41&y#frag");
}

TEST(Uri, ShownFormHidesOnlyARealPassword) {
  struct Case {
    const char* in;
    const char* shown;
  } cases[] = {
      {"http://user:secret@host/p?q", "http://user:...@host/p?q"},
      {"http://user:@host/p", "http://user:@host/p"},
      {"http://user@host/p", "http://user@host/p"},
      {"/inventory.php?which=2", "/inventory.php?which=2"},
      {"http://host", "http://host"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(*Uri::parse(c.in)), c.shown) << c.in;
}

TEST(Uri, EmptyQueryDiffersFromNoQuery) {
  EXPECT_EQ(Uri::parse("/a")->query(), "");
  EXPECT_EQ(Uri::parse("/a?")->query(), "?");
}

TEST(Uri, ResolvesReferencesAgainstABase) {
  Uri base = *Uri::parse("http://www.example.com/game/main.php?x=1");
  struct Case {
    const char* ref;
    const char* expected;
  } cases[] = {
      {"/inventory.php?which=2", "http://www.example.com/inventory.php?which=2"},
      {"charpane.php", "http://www.example.com/game/charpane.php"},
      {"?y=2", "http://www.example.com/game/main.php?y=2"},
      {"http://other.example/x", "http://other.example/x"},
      {"../up.php", "http://www.example.com/up.php"},
  };
  for (const auto& c : cases) EXPECT_EQ(Uri::parse(c.ref)->resolvedAgainst(base).text(), c.expected) << c.ref;
}

TEST(Uri, RejectsInvalidReferences) {
  for (const char* bad : {"http://a b/", "/x y", "%", "http://[::1/"}) EXPECT_FALSE(Uri::parse(bad)) << bad;
}

TEST(Uri, DecodeUriParams) {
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

TEST(Uri, PathToUri) {
  EXPECT_EQ(pathToUri("/inventory.php?which=2").text(), "/inventory.php?which=2");
  EXPECT_EQ(pathToUri("http://www.example.com:80/a?b#c").host(), "www.example.com");
  EXPECT_THROW(pathToUri("http://bad host/"), InternalError);
  EXPECT_THROW(pathToUri("/a b"), InternalError);
  EXPECT_THROW(pathToUri("%zz"), InternalError);
}

}  // namespace
}  // namespace quorvel
