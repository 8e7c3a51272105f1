#include "gamedata/message_box.h"

#include <gtest/gtest.h>

#include "base/posix_regex.h"

namespace quorvel {
namespace {

const std::string kAnchor = "<div style='overflow: auto'><center><table";
const std::string kBox = "<center><table width=95%><tr><td><pre style=\"color: red\">oops</pre></td></tr></table></center><br>";

TEST(MessageBox, UsualLayoutPutsTheBoxBeforeTheContentTable) {
  const std::string page = "<html><body>top" + kAnchor + ">x</table></div></body></html>";
  EXPECT_EQ(add_error_message_to_page("oops", page),
            "<html><body>top" + kBox + kAnchor + ">x</table></div></body></html>");
}

TEST(MessageBox, OtherPagesGetTheShortBoxAtTheTop) {
  struct Case {
    const char* what;
    std::string page;
  };
  const Case cases[] = {
      {"no anchor", "<html><body>plain</body></html>"},
      {"anchor without page end after it", "<html>x" + kAnchor + ">y</table>"},
      {"page end only before the anchor", "<html>x</body></html>" + kAnchor + ">y"},
      {"anchor at the very start", kAnchor + ">y</body></html>"},
      {"nothing between anchor and page end", "x" + kAnchor + "</body></html>"},
      {"empty page", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add_error_message_to_page("oops", c.page), "<pre style=\"color: red\">oops</pre>" + c.page) << c.what;
  }
}

TEST(MessageBox, PlacementFollowsTheLeftmostLongestAnchorPattern) {
  const std::string pattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
  const std::vector<std::string> pages = {
      "a" + kAnchor + "1" + kAnchor + "2</body></html>",               // two anchors: the second
      "a" + kAnchor + "1</body></html>" + kAnchor + "2</body></html>",  // page end twice
      "a" + kAnchor + "1</body></html>\n",                              // rest after the page end kept
      "line\none\n" + kAnchor + "\nbody\n</body></html>\r\n",           // line breaks inside groups
      "a" + kAnchor + "1" + kAnchor + "</body></html>",                 // last anchor has nothing after it
  };
  for (const std::string& page : pages) {
    auto groups = regexGroups(pattern, page);
    ASSERT_EQ(groups.size(), 1u) << page;
    const auto& g = groups[0];
    EXPECT_EQ(add_error_message_to_page("oops", page), g[0] + kBox + g[1] + g[2] + g[3] + g[4]) << page;
  }
}

TEST(MessageBox, ColourAndMessageAreInsertedUnescaped) {
  EXPECT_EQ(add_message_to_page("blue", "<b>a & b</b>", "p"), "<pre style=\"color: blue\"><b>a & b</b></pre>p");
  EXPECT_EQ(add_message_to_page("red", "", "p"), "<pre style=\"color: red\"></pre>p");
}

TEST(MessageBox, BytesStayBytes) {
  const std::string page = std::string("x\xe9\0y", 4) + kAnchor + "\xff</body></html>";
  const std::string result = add_error_message_to_page("caf\xc3\xa9", page);
  EXPECT_EQ(result, std::string("x\xe9\0y", 4) +
                        "<center><table width=95%><tr><td><pre style=\"color: red\">caf\xc3\xa9</pre></td></tr>"
                        "</table></center><br>" +
                        kAnchor + "\xff</body></html>");
}

TEST(MessageBox, LargePagesAreFast) {
  std::string page = "<html><body>";
  for (int i = 0; i < 20000; ++i) page += "<tr><td>row</td></tr>\n";
  page += kAnchor + std::string(200000, 'x') + "</body></html>";
  auto start = std::chrono::steady_clock::now();
  std::string result = add_error_message_to_page("oops", page);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_NE(result.find(kBox + kAnchor), std::string::npos);
}

}  // namespace
}  // namespace quorvel
