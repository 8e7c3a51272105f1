// The browser-request reader over a connection that delivers the input in
// chunks of a size chosen by the first byte. A request that reads gives a
// head that is written again and must read back the same.
#include "http/browser_request.h"
#include "base/exceptions.h"
#include "fuzz/support.h"

namespace quorvel {
namespace {

std::vector<std::string> headLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// A version the first line can carry: one word without blanks or controls.
bool isOneWord(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

bool writable(const Headers& headers) {
  bool first = true;
  for (const auto& [name, value] : headerPairs(headers)) {
    // The version travels as a header that the writer puts into the first
    // line; one sent as an ordinary header line is not written back as such.
    if (name == kHttpVersionHeader && (!first || !isOneWord(value))) return false;
    first = false;
    // A carriage return read at the start of a name leaves a leading blank.
    if (name.empty() || name[0] == ' ' || name[0] == '\t') return false;
    for (unsigned char c : name) {
      if (c < 32 || c == 127) return false;
    }
  }
  return true;
}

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
