#include "http/http_reader.h"

#include <algorithm>

#include "base/console_line.h"
#include "base/printed_value.h"
#include "base/text.h"
#include "http/uri.h"
#include "base/exceptions.h"

namespace quorvel {
namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isAsciiSpace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !isAsciiSpace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string trimAscii(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isAsciiSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isAsciiSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One Content-Length item: decimal digits only. A number past the range
// reads as the largest, which no body limit admits.
std::optional<std::int64_t> plainDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    value = value > (INT64_MAX - d) / 10 ? INT64_MAX : value * 10 + d;
  }
  return value;
}

bool endsHead(const std::string& line, const HttpReadRules& rules) {
  return line == "\r\n" || line.empty() || (rules.bare_lf_ends_head && line == "\n");
}

bool isBlankLine(const std::string& line) { return line == "\r\n" || line == "\n"; }

// One line by the rules; `limit` is the head bytes still allowed.
std::string readRuleLine(ConnFunctionsBundle& conn, const HttpReadRules& rules, std::size_t limit) {
  try {
    return conn.connReadLine(limit);
  } catch (const std::system_error& e) {
    if (rules.end_of_input_is_empty_line && isStreamError(e, StreamErrc::end_of_file)) return "";
    throw;
  }
}

HttpFailure headTooLarge(const HttpReadRules& rules) {
  return HttpFailure::parse(rules.limit_failure_location, "Message head too large");
}

std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

HttpFailure cutChunkedBody() { return HttpFailure::misc("connection closed before the end of the chunked body"); }

void printDroppedLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) printLine(kDroppedHeaderLinePrint + showText(line));
}

// Whether the name of a header line, blanks and tabs trimmed, is
// Content-Length or Transfer-Encoding.
bool namesFraming(std::string_view line) {
  std::string_view name = line.substr(0, line.find(':'));
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return headerNamesEqual(name, "Content-Length") || headerNamesEqual(name, "Transfer-Encoding");
}

bool isLineEnd(std::string_view text, const HttpReadRules& rules) {
  return text == "\r\n" || (rules.bare_lf_ends_head && text == "\n");
}

// Hexadecimal digits, optional blanks, an optional extension, the line end.
bool isExactSizeLine(std::string_view line, const HttpReadRules& rules) {
  std::size_t i = 0;
  while (i < line.size() && hexValue(line[i]) >= 0) ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] == ';') {
    const std::size_t end = line.size() - (line.ends_with("\r\n") ? 2 : 1);
    return isLineEnd(line.substr(end), rules);
  }
  return isLineEnd(line.substr(i), rules);
}

// The rules with the head limits reduced by what earlier heads of the same
// reply took.
HttpReadRules afterCost(const HttpReadRules& rules, const HeadCost& cost) {
  HttpReadRules left = rules;
  auto reduce = [](std::size_t& limit, std::size_t spent) {
    if (limit != ConnFunctionsBundle::kNoLimit) limit = spent >= limit ? 0 : limit - spent;
  };
  reduce(left.max_head_bytes, cost.bytes);
  reduce(left.max_head_lines, cost.lines);
  return left;
}

// Head lines by the rules, adding what they take to `cost`. A line is read
// with no more room than the bytes left, so an endless line or head costs
// no more memory than the limit.
HttpResult<std::vector<std::string>> readHeadLinesCounted(ConnFunctionsBundle& conn, const HttpReadRules& rules,
                                                          HeadCost& cost) {
  std::vector<std::string> lines;
  auto next = [&]() -> std::optional<std::string> {
    if (rules.max_head_lines != ConnFunctionsBundle::kNoLimit && cost.lines >= rules.max_head_lines)
      return std::nullopt;
    const std::size_t room = rules.max_head_bytes == ConnFunctionsBundle::kNoLimit ? ConnFunctionsBundle::kNoLimit
                                                                                   : rules.max_head_bytes - cost.bytes;
    std::string line = readRuleLine(conn, rules, room);
    cost.bytes += line.size();
    ++cost.lines;
    return line;
  };
  try {
    std::optional<std::string> line = next();
    while (line && rules.skip_leading_blank_lines && isBlankLine(*line)) line = next();
    if (!line) return headTooLarge(rules);
    lines.push_back(std::move(*line));
    while (!endsHead(lines.back(), rules)) {
      line = next();
      if (!line) return headTooLarge(rules);
      lines.push_back(std::move(*line));
    }
  } catch (const std::system_error& e) {
    if (isStreamError(e, StreamErrc::line_too_long)) return headTooLarge(rules);
    throw;
  }
  return lines;
}

HttpResult<BodyRead> readChunkedWith(ConnFunctionsBundle& conn, const HttpReadRules& rules) {
  BodyRead out;
  std::uint64_t total = 0;
  // Where a cut body fails, the end of the input is no empty line here: a
  // chunk line, the last chunk and the trailers must all arrive.
  HttpReadRules line_rules = rules;
  line_rules.skip_leading_blank_lines = false;
  if (rules.short_body_fails) line_rules.end_of_input_is_empty_line = false;
  HttpResult<std::vector<std::string>> trailers = std::vector<std::string>{};
  try {
    while (true) {
      std::string size_line = readRuleLine(conn, line_rules, rules.max_head_bytes);
      if (rules.strict_chunk_lines) {
        if (size_line.empty() || hexValue(size_line[0]) < 0)
          return HttpFailure::parse("readChunkedBody", "Chunk size line without a size");
        if (!isExactSizeLine(size_line, rules))
          return HttpFailure::parse("readChunkedBody", "Malformed chunk size line");
      }
      std::uint64_t size = parseChunkSize(size_line);
      if (size == 0) break;
      if (size > rules.max_body_bytes - total) return bodyLimitFailure(rules);
      std::int64_t n = size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(size);
      std::string chunk = conn.connReadBlock(n);
      if (rules.short_body_fails && chunk.size() < size) {
        return HttpFailure::misc("connection closed after " + std::to_string(chunk.size()) + " of " +
                                 std::to_string(size) + " bytes of a chunk");
      }
      out.body += chunk;
      total += size;
      // A chunk whose size does not match its data must not pass as a
      // shorter page.
      const std::string data_end = readRuleLine(conn, line_rules, rules.max_head_bytes);
      if (rules.strict_chunk_lines && !isLineEnd(data_end, rules))
        return HttpFailure::parse("readChunkedBody", "Chunk data without its line end");
    }
    trailers = readHeadLinesWith(conn, line_rules);
  } catch (const std::system_error& e) {
    if (isStreamError(e, StreamErrc::line_too_long)) return headTooLarge(rules);
    if (rules.short_body_fails && isStreamError(e, StreamErrc::end_of_file)) return cutChunkedBody();
    throw;
  }
  if (!trailers.ok()) return trailers.failure();
  if (rules.keep_trailers) {
    std::vector<std::string> bad;
    Headers parsed = parseHeaderLines(trailers.value(), &bad);
    if (!bad.empty() && rules.bad_header_name_fails) {
      return HttpFailure::parse(rules.transfer_failure_location, kBadHeaderNameMessage + bad.front());
    }
    printDroppedLines(bad);
    out.extra_headers.push_back({"Content-Length", std::to_string(total)});
    for (Header& h : parsed) out.extra_headers.push_back(std::move(h));
  }
  return out;
}

// The body up to the end of the input, in blocks so that a peer that never
// stops costs no more memory than the limit. A TLS connection cannot be read
// to its end: its read-all operation raises.
HttpResult<BodyRead> readToEnd(ConnFunctionsBundle& conn, const HttpReadRules& rules) {
  if (dynamic_cast<SslConn*>(&conn) != nullptr) return BodyRead{conn.connGetContents(), {}};
  constexpr std::uint64_t kBlock = 64 * 1024;
  std::string body;
  while (true) {
    const std::uint64_t room = rules.max_body_bytes - body.size();
    const std::uint64_t want = room >= kBlock ? kBlock : room + 1;
    std::string block = conn.connReadBlock(static_cast<std::int64_t>(want));
    body += block;
    if (body.size() > rules.max_body_bytes) return bodyLimitFailure(rules);
    if (block.size() < want) break;
  }
  // At the end of the input: the read-all operation takes nothing more and
  // closes a plain stream.
  body += conn.connGetContents();
  return BodyRead{std::move(body), {}};
}

}  // namespace

// ---- Failures ----------------------------------------------------------------

HttpFailure bodyLimitFailure(const HttpReadRules& rules) {
  if (rules.name_body_limit) {
    return HttpFailure::parse(rules.limit_failure_location, "Reply body over " + sizeText(rules.max_body_bytes));
  }
  return HttpFailure::parse(rules.limit_failure_location, "Message body too large");
}

std::string showHttpFailure(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailure::Kind::Reset:
      return "ErrorReset";
    case HttpFailure::Kind::Closed:
      return "ErrorClosed";
    case HttpFailure::Kind::Parse:
      return "ErrorParse " + showText(failure.text);
    case HttpFailure::Kind::Misc:
      return "ErrorMisc " + showText(failure.text);
  }
  return "ErrorClosed";
}

std::string showFailedResult(const HttpFailure& failure) {
  if (failure.kind == HttpFailure::Kind::Reset || failure.kind == HttpFailure::Kind::Closed) {
    return "Left " + showHttpFailure(failure);
  }
  return "Left (" + showHttpFailure(failure) + ")";
}

// ---- Writing -----------------------------------------------------------------

std::string requestTargetText(const Uri& uri) {
  std::string out;
  if (!uri.scheme().empty()) out += uri.scheme() + ":";
  if (uri.hasAuthority()) out += "//" + uri.authority();
  if (uri.path().empty() || uri.path()[0] != '/') out += "/";
  out += uri.path() + uri.query();  // a fragment is for the client only
  return out;
}

namespace {
// Only what reads back the same is written: a header whose name would not is
// left out, and a value goes out in the form it reads back in, so no value
// can start a header line of its own.
std::string headerLinesText(const Headers& headers) {
  std::string out;
  for (const Header& h : headers) {
    if (headerNamesEqual(h.name, kHttpVersionHeader) || !isSoundHeaderName(h.name)) continue;
    out += canonicalHeaderName(h.name) + ": " + soundHeaderValue(h.value) + "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string threeDigits(int code) {
  std::string s = std::to_string(code);
  while (s.size() < 3) s = "0" + s;
  return s;
}
}  // namespace

std::string requestHeadText(const Request& request) {
  return request.method + " " + requestTargetText(request.uri) + " " + httpVersionOf(request.headers) + "\r\n" +
         headerLinesText(request.headers);
}

std::string responseHeadText(const Response& response) {
  return httpVersionOf(response.headers) + " " + threeDigits(response.code) + " " + response.reason + "\r\n" +
         headerLinesText(response.headers);
}

// ---- Header lines ------------------------------------------------------------

Headers parseHeaderLines(const std::vector<std::string>& lines, std::vector<std::string>* bad_lines) {
  std::vector<std::string> joined;
  for (const std::string& line : lines) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !joined.empty()) {
      // Appended in place: a copy of the growing value per continuation line
      // would make a long run of them cost quadratic time.
      std::string& last = joined.back();
      if (!last.empty() && last.back() == '\n') last.pop_back();
      if (!last.empty() && last.back() == '\r') last.pop_back();
      last += ' ';
      last.append(line, 1, std::string::npos);
    } else {
      joined.push_back(line);
    }
  }
  Headers out;
  for (const std::string& line : joined) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (!isSoundHeaderName(name)) {
      if (bad_lines) bad_lines->push_back(line);
      continue;
    }
    out.push_back({canonicalHeaderName(name), soundHeaderValue(std::string_view(line).substr(colon + 1))});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> headerPairs(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const Header& h : headers) out.emplace_back(canonicalHeaderName(h.name), h.value);
  return out;
}

// ---- Rules ---------------------------------------------------------------------

HttpReadRules gameReplyRules() {
  HttpReadRules r;
  r.max_head_bytes = kMaxReplyHeadBytes;
  r.max_head_lines = kMaxReplyHeadLines;
  r.max_body_bytes = kMaxReplyBodyBytes;
  r.limit_failure_location = r.transfer_failure_location;
  r.name_body_limit = true;
  return r;
}

HttpReadRules simpleReplyRules() {
  HttpReadRules r = gameReplyRules();
  r.skip_leading_blank_lines = true;
  r.bare_lf_ends_head = true;
  r.end_of_input_is_empty_line = true;
  r.transfer_match = HttpReadRules::TransferMatch::Trimmed;
  r.transfer_failure_location = "sendHTTP";
  r.no_length = HttpReadRules::NoLength::ToEnd;
  r.keep_trailers = true;
  r.limit_failure_location = r.transfer_failure_location;
  return r;
}

HttpReadRules browserRequestRules() {
  HttpReadRules r;
  r.skip_leading_blank_lines = true;
  r.bare_lf_ends_head = true;
  r.end_of_input_is_empty_line = true;
  r.stream_failure_is_result = true;
  r.transfer_match = HttpReadRules::TransferMatch::Trimmed;
  r.transfer_failure_location = "receiveHTTP";
  r.length_failure_location = "unrecognized Content-Length value";
  r.no_length = HttpReadRules::NoLength::Empty;
  r.keep_trailers = true;
  r.bad_header_name_fails = true;
  r.strict_chunk_lines = false;
  return r;
}

std::uint64_t parseChunkSize(const std::string& line) {
  std::uint64_t size = 0;
  for (char c : line) {
    int d = hexValue(c);
    if (d < 0) break;
    size = size > (UINT64_MAX >> 4) ? UINT64_MAX : (size << 4) | static_cast<std::uint64_t>(d);
  }
  return size;
}

// ---- Reading -----------------------------------------------------------------

HttpResult<std::vector<std::string>> readHeadLinesWith(ConnFunctionsBundle& conn, const HttpReadRules& rules) {
  HeadCost cost;
  return readHeadLinesCounted(conn, rules, cost);
}

std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn) {
  return readHeadLinesWith(conn, gameReplyRules()).value();
}

HttpResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return HttpFailure::closed();
  const std::string& status = lines[0];
  std::vector<std::string> words = splitWords(status);
  if (words.size() < 2) {
    if (status.empty()) return HttpFailure::closed();
    return HttpFailure::parse("parseResponseHead", "Response status line parse failure: " + status);
  }
  ResponseHead head;
  head.code_text = words[1];
  if (words[1].size() == 3 && std::all_of(words[1].begin(), words[1].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    head.code = std::stoi(words[1]);
  }
  for (std::size_t i = 2; i < words.size(); ++i) head.reason += words[i] + " ";
  std::vector<std::string> bad;
  head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()), &bad);
  // A framing header that other readers may take while we drop it leaves
  // the end of the reply unknown.
  for (const std::string& line : bad) {
    if (namesFraming(line)) return HttpFailure::parse("parseResponseHead", kBadHeaderNameMessage + line);
  }
  printDroppedLines(bad);
  if (words[0] != "HTTP/1.1") head.headers.insert(head.headers.begin(), {std::string(kHttpVersionHeader), words[0]});
  return head;
}

HttpResult<ResponseHead> readResponseHeadWith(ConnFunctionsBundle& conn, const HttpReadRules& rules) {
  HeadCost cost;
  auto lines = readHeadLinesCounted(conn, rules, cost);
  if (!lines.ok()) return lines.failure();
  HttpResult<ResponseHead> head = parseResponseHead(lines.value());
  if (head.ok()) head.value().cost = cost;
  return head;
}

HttpResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn) {
  return readResponseHeadWith(conn, gameReplyRules());
}

HttpResult<BodyRead> readBodyWith(ConnFunctionsBundle& conn, const Headers& headers, const HttpReadRules& rules) {
  if (auto te = findHeader(headers, "Transfer-Encoding")) {
    std::string coding;
    if (rules.transfer_match == HttpReadRules::TransferMatch::LettersAndDigits) {
      for (char c : lowerAscii(*te)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) coding += c;
      }
    } else {
      coding = lowerAscii(trimAscii(*te));
    }
    if (coding != "chunked") return HttpFailure::parse(rules.transfer_failure_location, "Unknown Transfer-Encoding");
    return readChunkedWith(conn, rules);
  }
  // Every length must agree: two that differ leave the end of the body open.
  std::optional<std::int64_t> n;
  std::string first_length;
  for (const Header& h : headers) {
    if (!headerNamesEqual(h.name, "Content-Length")) continue;
    const std::string_view value = h.value;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view item = value.substr(start, comma - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      const std::optional<std::int64_t> number = plainDecimal(item);
      if (!number) return HttpFailure::parse(rules.length_failure_location, h.value);
      if (!n) {
        n = number;
        first_length = item;
      } else if (*number != *n) {
        return HttpFailure::parse(rules.transfer_failure_location,
                                  "Conflicting Content-Length values " + first_length + " and " + std::string(item));
      }
      if (comma == value.size()) break;
      start = comma + 1;
    }
  }
  if (n) {
    if (*n > 0 && static_cast<std::uint64_t>(*n) > rules.max_body_bytes) return bodyLimitFailure(rules);
    std::string body = conn.connReadBlock(*n);
    // A body cut short by the peer is a failed read, never a complete page.
    if (rules.short_body_fails && static_cast<std::int64_t>(body.size()) < *n)
      return HttpFailure::misc("connection closed after " + std::to_string(body.size()) + " of " +
                               std::to_string(*n) + " body bytes");
    return BodyRead{std::move(body), {}};
  }
  switch (rules.no_length) {
    case HttpReadRules::NoLength::ToEndWithWarning:
      printLine("WARNING! No content-length header!");
      return readToEnd(conn, rules);
    case HttpReadRules::NoLength::ToEnd:
      return readToEnd(conn, rules);
    case HttpReadRules::NoLength::Empty:
      break;
  }
  return BodyRead{};
}

HttpResult<Response> switchResponseWith(ConnFunctionsBundle& conn, bool retry_allowed, bool body_sent,
                                        HttpResult<ResponseHead> head, const Request& request,
                                        const HttpReadRules& rules) {
  while (true) {
    if (!head.ok()) return head.failure();
    const ResponseHead& h = head.value();
    // Later heads and the trailers get what this head and the ones before it left.
    const HeadCost spent = h.cost;
    const HttpReadRules left = afterCost(rules, spent);
    auto nextHead = [&]() {
      HttpResult<ResponseHead> next = readResponseHeadWith(conn, left);
      if (next.ok()) {
        next.value().cost.bytes += spent.bytes;
        next.value().cost.lines += spent.lines;
      }
      return next;
    };
    auto done = [&]() { return Response{*h.code, h.reason, h.headers, ""}; };
    if (!h.code || *h.code / 100 == 0 || *h.code / 100 > 5) {
      return HttpFailure::parse("Invalid response:", "Response code " + h.code_text + " not recognised");
    }
    int code = *h.code;
    if (code == 101) return done();
    if (code / 100 == 1) {
      if (!body_sent) {
        conn.connWrite(request.body);
        conn.connFlush();
        body_sent = true;
      }
      head = nextHead();
      continue;
    }
    if (code == 204 || code == 205 || code == 304 || code == 305) return done();
    // We never send "Expect", so a 417 after a whole request is a final
    // reply; only a request whose body is still unsent is tried again, once.
    if (code == 417 && retry_allowed && !body_sent) {
      conn.connWrite(requestHeadText(request));
      conn.connWrite(request.body);
      conn.connFlush();
      retry_allowed = false;
      body_sent = true;
      head = nextHead();
      continue;
    }
    if (request.method == "HEAD") return done();
    auto body = readBodyWith(conn, h.headers, left);
    if (!body.ok()) return body.failure();
    Response out = done();
    out.body = std::move(body.value().body);
    for (Header& extra : body.value().extra_headers) out.headers.push_back(std::move(extra));
    return out;
  }
}

HttpResult<Response> switchResponse(ConnFunctionsBundle& conn, bool retry_allowed, bool body_sent,
                                    HttpResult<ResponseHead> head, const Request& request) {
  return switchResponseWith(conn, retry_allowed, body_sent, std::move(head), request, gameReplyRules());
}

std::string readChunkedBody(ConnFunctionsBundle& conn) {
  HttpResult<BodyRead> read = readChunkedWith(conn, gameReplyRules());
  if (!read.ok()) throw UserError("readChunkedBody: " + showHttpFailure(read.failure()));
  return std::move(read.value().body);
}

}  // namespace quorvel
