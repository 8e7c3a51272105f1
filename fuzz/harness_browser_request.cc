// The browser-request reader over a connection that delivers the input in
// chunks of a size chosen by the first byte. A request that reads gives a
// head that is written again and must read back the same.
#include "http/browser_request.h"
#include "base/exceptions.h"
#include "fuzz/support.h"

namespace quorvel {
namespace {

using fuzz::headLines;
using fuzz::writable;

}  // namespace
}  // namespace quorvel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? 1 << 16 : data[0];
  auto stream = fuzz::streamOver(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  BrowserReadLimits limits;
  limits.max_body_bytes = 1 << 20;
  HttpResult<Request> request = receiveHTTPFrom(*stream, limits);
  if (!request.ok() || !writable(request.value().headers)) return 0;
  const std::string written = requestHeadText(request.value());
  HttpResult<RequestHead> again = parseRequestHead(headLines(written));
  fuzz::require(again.ok(), "a written request head does not read");
  Request reread;
  reread.method = again.value().method;
  reread.uri = again.value().uri;
  reread.headers = again.value().headers;
  fuzz::requireSame(written, requestHeadText(reread), "a written request head reads back differently");
  return 0;
}
