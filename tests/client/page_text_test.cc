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

}  // namespace
}  // namespace quorvel
