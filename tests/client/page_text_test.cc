#include "client/page_text.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/records.h"

namespace quorvel {
namespace {

TEST(PageText, CopiesOfAPageShareItsBytes) {
  std::string bytes(512 * 1024, 'p');
  const char* where = bytes.data();
  FetchedPage page{std::move(bytes), Uri{}, {{"Content-Type", "text/html"}}};
  EXPECT_EQ(page.body.data(), where);  // taken over, not copied
  FetchedPage copy = page;
  PageResult result{true, copy};
  EXPECT_EQ(copy.body.data(), where);
  EXPECT_EQ(result.page.body.data(), where);
  EXPECT_EQ(result.page.body.size(), 512u * 1024);
}

TEST(PageText, ReadsAsItsBytes) {
  const PageText none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, "");
  const PageText text(std::string("a\0b\xff", 4));
  EXPECT_EQ(text.size(), 4u);
  EXPECT_EQ(text, std::string("a\0b\xff", 4));
  EXPECT_FALSE(text == "a");  // a NUL byte does not end the text
  const std::string& as_string = text;
  EXPECT_EQ(&as_string, &text.str());
  std::ostringstream out;
  out << text;
  EXPECT_EQ(out.str(), std::string("a\0b\xff", 4));
  EXPECT_EQ(PageText("x"), PageText(std::string("x")));
}

// A page's only holder gets its bytes without a copy; one that shares them
// gets a copy and leaves the other holder's bytes as they were.
TEST(PageText, ReleaseMovesTheBytesOnlyFromTheirOnlyHolder) {
  std::string bytes(64 * 1024, 'r');
  const char* where = bytes.data();
  PageText alone(std::move(bytes));
  std::string out = std::move(alone).release();
  EXPECT_EQ(out.data(), where);
  EXPECT_EQ(out.size(), 64u * 1024);
  EXPECT_TRUE(alone.empty());  // NOLINT: what release leaves is defined

  PageText shared(std::string(1000, 's'));
  const PageText other = shared;
  std::string copy = std::move(shared).release();
  EXPECT_NE(copy.data(), other.data());
  EXPECT_EQ(copy, other.str());
  EXPECT_EQ(other.size(), 1000u);

  EXPECT_EQ(PageText().release(), "");
}

}  // namespace
}  // namespace quorvel
