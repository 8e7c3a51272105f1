/*
 * Checks two login helpers: one joins the name=value parts of a reply's Set-Cookie headers into a
 * single value, the other blanks cookie values in text.
 */
#include "server/login_road.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(LoginRoad, LoginCookieKeepsOnlyTheNameValueParts) {
  struct Case {
    Params headers;
    std::optional<std::string> cookie;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Location", "/main.php"}}, std::nullopt},
      {{{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2; expires=x"}}, "a=1; b=2"},
      {{{"Set-Cookie", "PHPSESSID=abc"}}, "PHPSESSID=abc"},
      // Only the exact header name counts.
      {{{"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(loginCookie(c.headers), c.cookie);
}

TEST(LoginRoad, MaskHidesEveryCookieValue) {
  EXPECT_EQ(maskCookieValues("PHPSESSID=abc123; path=/"), "PHPSESSID=<hidden>; path=<hidden>");
  // The name ends at the first equals sign, so "b=x=y" keeps just b; "flag" has no value and stays
  // whole.
  EXPECT_EQ(maskCookieValues("a=1; b=x=y; flag"), "a=<hidden>; b=<hidden>; flag");
  EXPECT_EQ(maskCookieValues(""), "");
}

}  // namespace
}  // namespace quorvel
