/*
 * Calls the three response makers and compares whole results: status code, empty reason, body and
 * the exact order of headers. The HTML and redirect makers put their two default headers after the
 * caller's, even when the caller already gave a Content-Type, while the plain maker adds none.
 */
#include "http/response_makers.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

const Header kHtml{"Content-Type", "text/html; charset=UTF-8"};
const Header kNoCache{"Cache-Control", "no-cache"};

TEST(ResponseMakers, StatusReasonAndHeaderOrder) {
  struct Case {
    Response response;
    int code;
    Headers headers;
  } cases[] = {
      {make_html_response("<p>"), 200, {kHtml, kNoCache}},
      {make_html_response("x", {{"Content-Type", "text/plain"}, {"X-A", "1"}}),
       200,
       {{"Content-Type", "text/plain"}, {"X-A", "1"}, kHtml, kNoCache}},
      {make_response(""), 200, {}},
      {make_response("{}", {{"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-cache"}}),
       200,
       {{"Content-Type", "application/json; charset=UTF-8"}, kNoCache}},
      {make_redirect_response("", {{"Location", "/main.php"}, {"Set-Cookie", "a=b"}}),
       302,
       {{"Location", "/main.php"}, {"Set-Cookie", "a=b"}, kHtml, kNoCache}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.code, c.code);
    EXPECT_EQ(c.response.reason, "");
    EXPECT_EQ(c.response.headers, c.headers);
  }
}

TEST(ResponseMakers, BodyPassesUnchanged) {
  // The explicit length of 8 keeps the leading zero byte, which a plain C string constructor would
  // take as the end.
  std::string body("\0\xff<html>", 8);
  EXPECT_EQ(make_html_response(body).body, body);
  EXPECT_EQ(make_response("").body, "");
}

}  // namespace
}  // namespace quorvel
