#include "core/uri.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel
