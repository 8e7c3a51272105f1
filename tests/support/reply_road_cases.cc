#include "tests/support/reply_road_cases.h"

namespace quorvel::testing {
namespace {

std::string headerLines(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "A: " + std::to_string(i) + "\r\n";
  return s;
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kTooLarge = "ErrorParse \"@ Message head too large\"";

}  // namespace

std::vector<ReplyRoadCase> replyRoadCases() {
  return {
      {"head over a mebibyte", kOk + "X-Big: " + std::string(2u << 20, 'a') + "\r\nContent-Length: 5\r\n\r\nhello",
       kTooLarge},
      {"over a thousand head lines", kOk + headerLines(1000) + "Content-Length: 5\r\n\r\nhello", kTooLarge},
      {"interim head and final head share the limit",
       "HTTP/1.1 100 Continue\r\n" + headerLines(600) + "\r\n" + kOk + headerLines(600) + "Content-Length: 5\r\n\r\nhello",
       kTooLarge},
      {"head under the limits", kOk + headerLines(900) + "Content-Length: 5\r\n\r\nhello", "", "hello"},
  };
}

std::string atRoad(const std::string& failure, const std::string& location) {
  std::string out = failure;
  const std::size_t at = out.find('@');
  if (at != std::string::npos) out.replace(at, 1, location);
  return out;
}

}  // namespace quorvel::testing
