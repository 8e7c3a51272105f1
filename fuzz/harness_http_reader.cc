// The HTTP reader under each rule set: the first byte picks the rules (game
// replies, simple replies, browser requests read as a reply), whether the
// input arrives a byte at a time, and whether the request was a HEAD. A
// reply that reads is written again and must read back the same.
#include <system_error>

#include "base/exceptions.h"
#include "http/http_reader.h"
#include "fuzz/support.h"

namespace quorvel {
namespace {

using fuzz::headLines;
using fuzz::writable;

HttpReadRules rulesFor(std::uint8_t mode) {
  switch (mode % 3) {
    case 0: return gameReplyRules();
    case 1: return simpleReplyRules();
    default: return browserRequestRules();
  }
}

void checkRoundTrip(const Response& response) {
  if (!writable(response.headers)) return;
  const std::string written = responseHeadText(response);
  HttpResult<ResponseHead> again = parseResponseHead(headLines(written));
  fuzz::require(again.ok(), "a written reply head does not read");
  Response reread;
  reread.code = again.value().code.value_or(-1);
  reread.reason = again.value().reason;
  reread.headers = again.value().headers;
  fuzz::requireSame(written, responseHeadText(reread), "a written reply head reads back differently");
}

}  // namespace
}  // namespace quorvel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  HttpReadRules rules = rulesFor(mode);
  auto stream = fuzz::streamOver(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                                 (mode & 4) ? 1 : 1 << 16);
  Request request;
  request.method = (mode & 8) ? "HEAD" : "GET";
  try {
    HttpResult<ResponseHead> head = readResponseHeadWith(*stream, rules);
    HttpResult<Response> reply = switchResponseWith(*stream, false, true, head, request, rules);
    if (reply.ok()) checkRoundTrip(reply.value());
  } catch (const std::system_error&) {
    // The input ended where a line was required: a failure of the stream.
  } catch (const InternalError&) {
  } catch (const ConnectionException&) {
  }
  return 0;
}
