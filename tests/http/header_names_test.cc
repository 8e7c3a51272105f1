// Header name comparison: a name the message layer knows matches any case
// of its spelling; any other name matches only itself, byte for byte.
#include <gtest/gtest.h>

#include "http/http_message.h"

namespace quorvel {
namespace {

TEST(HeaderNames, EqualityTable) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "Content-Length", true},
      {"content-length", "CONTENT-LENGTH", true},
      {"Set-Cookie", "set-cookie", true},
      {"Content-Length", "Content-Type", false},
      {"Content-Length", "Content-Lengt", false},
      {"X-Custom", "X-Custom", true},
      {"X-Custom", "x-custom", false},
      {"X-Custom", "X-Customs", false},
      {"Cookie", "Cookiz", false},
      {"", "", true},
      {"", "Date", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headerNamesEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(headerNamesEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace quorvel
