#include "gamedata/message_box.h"

namespace quorvel {

namespace {

constexpr std::string_view kAnchor = "<div style='overflow: auto'><center><table";
constexpr std::string_view kPageEnd = "</body></html>";

// Where the anchor pattern
//   ^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$
// places its groups when "." also matches line breaks. Leftmost-longest
// makes group 1 as long as it can be, then group 3: so the anchor is the
// last one with at least one character before it and, after at least one
// more character, a page end; and the page end is the last one in the page.
// Found directly in linear time instead of by a backtracking matcher, which
// is quadratic or worse on large pages.
struct AnchorSplit {
  std::size_t anchor = 0;  // start of group 2
  std::size_t end = 0;     // start of group 4
};

bool findAnchor(std::string_view page, AnchorSplit& split) {
  std::size_t last_end = page.rfind(kPageEnd);
  if (last_end == std::string_view::npos) return false;
  // Group 3 needs one character, so the anchor ends before last_end.
  if (last_end < kAnchor.size() + 1) return false;
  std::size_t latest_start = last_end - kAnchor.size() - 1;
  std::size_t anchor = page.rfind(kAnchor, latest_start);
  if (anchor == std::string_view::npos || anchor == 0) return false;
  split.anchor = anchor;
  split.end = last_end;
  return true;
}

}  // namespace

std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page) {
  std::string out;
  out.reserve(page.size() + message.size() + 128);
  AnchorSplit split;
  if (findAnchor(page, split)) {
    out.append(page.substr(0, split.anchor));
    out.append("<center><table width=95%><tr><td><pre style=\"color: ");
    out.append(colour);
    out.append("\">");
    out.append(message);
    out.append("</pre></td></tr></table></center>");
    out.append("<br>");
    out.append(page.substr(split.anchor));
  } else {
    out.append("<pre style=\"color: ");
    out.append(colour);
    out.append("\">");
    out.append(message);
    out.append("</pre>");
    out.append(page);
  }
  return out;
}

std::string add_error_message_to_page(std::string_view message, std::string_view page) {
  return add_message_to_page("red", message, page);
}

}  // namespace quorvel
