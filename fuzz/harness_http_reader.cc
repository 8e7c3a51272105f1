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

HttpReadRules rulesFor(std::uint8_t mode) {
  switch (mode % 3) {
    case 0: return gameReplyRules();
    case 1: return simpleReplyRules();
    default: return browserRequestRules();
  }
}

// Heads with names the writer cannot give back (empty or blank names,
// control bytes) are left to the header-line tests.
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
