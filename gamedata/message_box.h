// The coloured box of preformatted text that shows an error inside a game
// page. Pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The page with `message` in a box whose text colour is `colour`. When the
// page has the usual layout (content after a first character, the table
// "<div style='overflow: auto'><center><table", more content, then
// "</body></html>") the box goes directly before the last such table that
// still has "</body></html>" after it; otherwise a bare <pre> goes before
// the whole page. Neither the colour nor the message is escaped: callers
// pass text meant to reach the browser as HTML. Never fails.
std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page);

// add_message_to_page in red. Page and message are bytes, kept as they are.
std::string add_error_message_to_page(std::string_view message, std::string_view page);

}  // namespace quorvel
