/*
 * Builds raw HTTP replies, each paired with what a reader must make of it: a failure text, or a
 * body and perhaps some printed lines. The replies are joined from a status line, generated head
 * lines and literal chunks, so their bytes are exact. The expected failure goes through atRoad,
 * which fills in the location of the road under test before the texts are compared.
 */
#include "tests/support/reply_road_cases.h"

namespace quorvel::testing {
namespace {

// Repeats one name with a rising value, so the line count grows while the head stays small: two
// lines are "A: 0" and "A: 1". The caller adds the blank line that ends the head.
std::string headerLines(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "A: " + std::to_string(i) + "\r\n";
  return s;
}

// Built from top to bottom at program start; kChunked reads kOk, so kOk must stay above it.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kTooLarge = "ErrorParse \"@ Message head too large\"";
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";
const std::string kBadSizeLine = "ErrorParse \"readChunkedBody Malformed chunk size line\"";
const std::string kNoDataEnd = "ErrorParse \"readChunkedBody Chunk data without its line end\"";

}  // namespace

std::vector<ReplyRoadCase> replyRoadCases() {
  // The two heads of 600 lines would each pass alone, but make 1200 together. With Content-Length
  // 9 beside the misnamed coding, a reader that skipped the bad line would take "5\r\nhello\r" as
  // the body. The lengths 5 and 7 come with seven bytes, so either could be read in full and the
  // conflict alone must fail the reply.
  return {
      {"head over a mebibyte", kOk + "X-Big: " + std::string(2u << 20, 'a') + "\r\nContent-Length: 5\r\n\r\nhello",
       kTooLarge},
      {"over a thousand head lines", kOk + headerLines(1000) + "Content-Length: 5\r\n\r\nhello", kTooLarge},
      {"interim head and final head share the limit",
       "HTTP/1.1 100 Continue\r\n" + headerLines(600) + "\r\n" + kOk + headerLines(600) + "Content-Length: 5\r\n\r\nhello",
       kTooLarge},
      {"head under the limits", kOk + headerLines(900) + "Content-Length: 5\r\n\r\nhello", "", "hello"},
      {"chunk size written 0x5", kChunked + "0x5\r\nhello\r\n0\r\n\r\n", kBadSizeLine},
      {"chunk size followed by a word", kChunked + "5 five\r\nhello\r\n0\r\n\r\n", kBadSizeLine},
      {"last chunk followed by a word", kChunked + "5\r\nhello\r\n0 end\r\n\r\n", kBadSizeLine},
      {"chunk shorter than its data", kChunked + "3\r\nhello\r\n0\r\n\r\n", kNoDataEnd},
      {"chunk data without its line end", kChunked + "5\r\nhelloXY\r\n0\r\n\r\n", kNoDataEnd},
      {"chunk data with a blank after it", kChunked + "5\r\nhello \r\n0\r\n\r\n", kNoDataEnd},
      {"length name with a blank before the colon", kOk + "Content-Length : 5\r\n\r\nhello",
       "ErrorParse \"parseResponseHead Header line with a bad name: Content-Length : 5\\r\\n\""},
      {"coding name with a blank before the colon",
       kOk + "Transfer-Encoding : chunked\r\nContent-Length: 9\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "ErrorParse \"parseResponseHead Header line with a bad name: Transfer-Encoding : chunked\\r\\n\""},
      {"coding name with a tab before the colon", kOk + "transfer-encoding\t: chunked\r\n\r\n0\r\n\r\n",
       "ErrorParse \"parseResponseHead Header line with a bad name: transfer-encoding\\t: chunked\\r\\n\""},
      {"other names with a blank before the colon are dropped",
       kOk + "X-One : 1\r\nSet-Cookie : a=b\r\nContent-Length: 5\r\n\r\nhello", "", "hello",
       "Reply header line with a bad name dropped: \"X-One : 1\\r\\n\"\n"
       "Reply header line with a bad name dropped: \"Set-Cookie : a=b\\r\\n\"\n"},
      {"length with letters after it", kOk + "Content-Length: 5abc\r\n\r\nhello",
       "ErrorParse \"unrecognized content-length value 5abc\""},
      {"length in hexadecimal", kOk + "Content-Length: 0x5\r\n\r\nhello",
       "ErrorParse \"unrecognized content-length value 0x5\""},
      {"length in parentheses", kOk + "Content-Length: (5)\r\n\r\nhello",
       "ErrorParse \"unrecognized content-length value (5)\""},
      {"length with a sign", kOk + "Content-Length: +5\r\n\r\nhello",
       "ErrorParse \"unrecognized content-length value +5\""},
      {"negative length", kOk + "Content-Length: -5\r\n\r\nhello",
       "ErrorParse \"unrecognized content-length value -5\""},
      {"list of equal lengths", kOk + "Content-Length: 5, 5\r\n\r\nhello", "", "hello"},
      {"list of different lengths", kOk + "Content-Length: 5, 7\r\n\r\nhelloXY",
       "ErrorParse \"@ Conflicting Content-Length values 5 and 7\""},
      {"length past any body", kOk + "Content-Length: 99999999999999999999\r\n\r\nhello",
       "ErrorParse \"@ Reply body over 256 MiB\""},
      {"chunk sizes with blanks and extensions", kChunked + "5 \t;name=\"x y\"\r\nhello\r\n0;last\r\n\r\n", "",
       "hello"},
  };
}

// Replaces only the first "@", so one inside the location stays as it is. A failure without "@",
// such as the empty one of a reply that reads, comes back unchanged.
std::string atRoad(const std::string& failure, const std::string& location) {
  std::string out = failure;
  const std::size_t at = out.find('@');
  if (at != std::string::npos) out.replace(at, 1, location);
  return out;
}

}  // namespace quorvel::testing
