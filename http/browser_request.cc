#include "http/browser_request.h"

#include "base/exceptions.h"
#include "base/text.h"
#include "http/uri.h"

namespace quorvel {
namespace {

// The request line splits at white space as browsers' peers read it: the
// ASCII blanks and the non-breaking space byte.
bool isRequestLineSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0xA0;
}

std::vector<std::string> requestLineWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isRequestLineSpace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !isRequestLineSpace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool isBlankLine(const std::string& line) { return line == "\r\n" || line == "\n"; }

// Why head lines that were read to their end are not a whole head; absent
// when the head ended with its empty line or nothing was sent at all (the
// parse reports that). `last_line_cut` tells whether the last line read whole
// had its line feed added at the end of the input; an empty last line stands
// for the end of the input itself, so it then tells about the line before.
std::optional<HttpFailure> cutHead(const std::vector<std::string>& lines, bool last_line_cut) {
  const std::string& last = lines.back();
  if (lines.size() == 1 && last.empty()) return std::nullopt;
  if (isBlankLine(last) && !last_line_cut) return std::nullopt;
  const char* message = kCutBeforeEmptyLine;
  if (last.empty() && last_line_cut) message = lines.size() == 2 ? kCutInRequestLine : kCutInHeaderLine;
  return HttpFailure::parse("receiveHTTP", message);
}

}  // namespace

HttpResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines[0].empty()) return HttpFailure::closed();
  const std::string& request_line = lines[0];
  HttpFailure failure = HttpFailure::parse("parseRequestHead", "Request command line parse failure: " + request_line);
  std::vector<std::string> words = requestLineWords(request_line);
  if (words.size() < 2) return failure;
  std::optional<Uri> uri = Uri::parse(escapeBrackets(words[1]));
  if (!uri) return failure;
  RequestHead head;
  head.method = words[0];
  head.uri = *uri;
  // A header name that would not read back as itself makes the request
  // unreadable: passing it on would change what the game server reads.
  std::vector<std::string> bad;
  head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()), &bad);
  if (!bad.empty()) return HttpFailure::parse("parseRequestHead", kBadHeaderNameMessage + bad.front());
  if (words.size() >= 3 && words[2] != "HTTP/1.1") {
    head.headers.insert(head.headers.begin(), {std::string(kHttpVersionHeader), words[2]});
  }
  return head;
}

HttpResult<Request> receiveHTTPFrom(ConnFunctionsBundle& conn, const BrowserReadLimits& limits) {
  HttpReadRules rules = browserRequestRules();
  rules.max_head_bytes = limits.max_head_bytes;
  rules.max_body_bytes = limits.max_body_bytes;
  try {
    auto lines = readHeadLinesWith(conn, rules);
    if (!lines.ok()) return lines.failure();
    if (auto cut = cutHead(lines.value(), conn.lastLineEndedAtInputEnd())) return *cut;
    auto head = parseRequestHead(lines.value());
    if (!head.ok()) return head.failure();
    const bool chunked = hasHeader(head.value().headers, "Transfer-Encoding");
    auto body = readBodyWith(conn, head.value().headers, rules);
    // The reader's own failures for a body that the end of the input cut
    // short are ErrorMisc; every other body failure is ErrorParse.
    if (!body.ok() && body.failure().kind != HttpFailure::Kind::Misc) return body.failure();
    if (!body.ok() || (chunked && conn.lastLineEndedAtInputEnd())) {
      return HttpFailure::parse("receiveHTTP", chunked ? kCutChunkedBody : kCutBody);
    }
    Request request{head.value().uri, head.value().method, head.value().headers, std::move(body.value().body)};
    for (Header& h : body.value().extra_headers) request.headers.push_back(std::move(h));
    return request;
  } catch (const std::system_error& e) {
    if (!rules.stream_failure_is_result) throw;
    if (isStreamError(e, StreamErrc::closed)) return HttpFailure::closed();
    return HttpFailure::misc(e.what());
  } catch (const std::exception& e) {
    if (!rules.stream_failure_is_result) throw;
    return HttpFailure::misc(displayText(e));
  }
}

HttpResult<Request> receiveHTTP(PlainStream& conn, const BrowserReadLimits& limits) {
  conn.setReadDeadline(std::chrono::steady_clock::now() + limits.time_limit);
  HttpResult<Request> result = receiveHTTPFrom(conn, limits);
  conn.setReadDeadline(std::nullopt);
  return result;
}

}  // namespace quorvel
