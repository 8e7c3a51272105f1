// The HTTP/1.1 message layer: the failure value, the written form of heads,
// header-line parsing, and the one reader of heads and bodies. The reader is
// used with three rule sets that differ on purpose in small points: replies
// on game-server connections, replies of a single plain exchange, and
// requests from the browser.
//
// Malformed messages are HttpFailure results; failures of the connection
// itself are raised (see conn_ops.h), except where the browser rules turn
// them into ErrorMisc. All functions run on the caller's thread; a
// connection must not be read by two callers at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "http/conn_ops.h"
#include "http/http_message.h"

namespace quorvel {

// Why a message did not read: a reset or closed connection, a parse failure, or another.
struct HttpFailure {
  enum class Kind { Reset, Closed, Parse, Misc };
  Kind kind = Kind::Closed;
  // For Parse: location, one blank, message. For Misc: the text. Else empty.
  std::string text;

  static HttpFailure reset() { return {Kind::Reset, ""}; }
  static HttpFailure closed() { return {Kind::Closed, ""}; }
  static HttpFailure parse(const std::string& location, const std::string& message) {
    return {Kind::Parse, location + " " + message};
  }
  static HttpFailure misc(std::string text) { return {Kind::Misc, std::move(text)}; }
  bool operator==(const HttpFailure&) const = default;
};

// "ErrorReset", "ErrorClosed", "ErrorParse \"...\"" or "ErrorMisc \"...\"".
std::string showHttpFailure(const HttpFailure& failure);
// The printed form of a failed result: "Left ErrorClosed",
// "Left (ErrorParse \"...\")".
std::string showFailedResult(const HttpFailure& failure);

// Either a failure or a value.
template <typename T>
class HttpResult {
 public:
  HttpResult(HttpFailure failure) : v_(std::move(failure)) {}  // NOLINT: implicit by design
  HttpResult(T value) : v_(std::move(value)) {}                // NOLINT
  bool ok() const { return v_.index() == 1; }
  const HttpFailure& failure() const { return std::get<0>(v_); }
  const T& value() const { return std::get<1>(v_); }
  T& value() { return std::get<1>(v_); }

 private:
  std::variant<HttpFailure, T> v_;
};

// What heads took of the head limits: bytes and lines as read.
struct HeadCost {
  std::size_t bytes = 0;
  std::size_t lines = 0;
};

// A parsed status line with its headers.
struct ResponseHead {
  std::optional<int> code;  // absent when the code word is not three digits
  std::string code_text;    // the code word as received
  std::string reason;       // the words after the code, each followed by a blank
  Headers headers;          // X-HTTP-Version first when the version is not HTTP/1.1
  // This head and the interim heads read before it, as the reader counted
  // them: the rest of the reply's heads get what is left of the limits.
  HeadCost cost;
};

// ---- Writing -------------------------------------------------------------

// Request line ("METHOD target version\r\n"), header lines, empty line. The
// target is the URI's text with "/" put in front of an empty or relative
// path; a fragment is never written.
std::string requestHeadText(const Request& request);
// Status line ("version ddd reason\r\n"), header lines, empty line.
std::string responseHeadText(const Response& response);
// The request target of requestHeadText, on its own.
std::string requestTargetText(const Uri& uri);

// ---- Header lines --------------------------------------------------------

// Joins continuation lines, turns tabs and line ends into blanks, splits at
// the first ":", trims the value, canonicalises known names. Lines without a
// ":" are dropped. A line whose name would not read back as itself (empty,
// blank, beginning or ending with a blank, control bytes: see isSoundHeaderName) is
// left out too and, when `bad_lines` is given, appended to it as read, with
// its continuations joined.
Headers parseHeaderLines(const std::vector<std::string>& lines, std::vector<std::string>* bad_lines = nullptr);
// The message of the failure (requests) and the start of the printed line
// (replies) for a header line with a bad name: the line follows.
inline constexpr const char* kBadHeaderNameMessage = "Header line with a bad name: ";
inline constexpr const char* kDroppedHeaderLinePrint = "Reply header line with a bad name dropped: ";
// Each header as (written name, value), in order.
std::vector<std::pair<std::string, std::string>> headerPairs(const Headers& headers);

// ---- The reader's rules --------------------------------------------------

// The choices that set one message reader apart from another (browser, game, fetches).
struct HttpReadRules {
  // How a Transfer-Encoding value is compared with "chunked".
  enum class TransferMatch {
    LettersAndDigits,  // lower-cased, only letters and digits kept ("chun-ked" is chunked)
    Trimmed,           // white space trimmed and lower-cased
  };
  // The body of a message with neither Content-Length nor chunked framing.
  enum class NoLength {
    ToEndWithWarning,  // print "WARNING! No content-length header!", read to the end
    ToEnd,             // read to the end quietly
    Empty,             // no body
  };

  // Lines that are exactly "\r\n" or "\n" before the first line are skipped.
  bool skip_leading_blank_lines = false;
  // The head also ends at a bare "\n" line.
  bool bare_lf_ends_head = false;
  // The end of the input reads as an empty line (which ends a head) instead
  // of raising.
  bool end_of_input_is_empty_line = false;
  // Stream failures become ErrorMisc results (ErrorClosed for a stream we
  // closed) instead of being raised; applied by the request reader
  // (receiveHTTPFrom), the functions here raise them.
  bool stream_failure_is_result = false;

  TransferMatch transfer_match = TransferMatch::LettersAndDigits;
  std::string transfer_failure_location = "switchResponse";
  std::string length_failure_location = "unrecognized content-length value";
  NoLength no_length = NoLength::ToEndWithWarning;
  // Chunked trailers are appended to the headers after a Content-Length
  // holding the total of the chunk sizes; otherwise they are dropped.
  bool keep_trailers = false;
  // A body that ends before its Content-Length, a chunk cut short, and the
  // end of the input anywhere in a chunked body (a chunk line, the last
  // chunk, the trailers) are failed reads: only the head may end at the end
  // of the input. Replies from servers and browser requests take this rule:
  // a truncated page must never pass as a whole one, nor a cut request be
  // acted on.
  bool short_body_fails = true;
  // A trailer line with a bad header name (see parseHeaderLines) fails the
  // read at `transfer_failure_location`; otherwise, when trailers are kept,
  // it is dropped and printed.
  bool bad_header_name_fails = false;
  // Chunk lines are exact, for the same reason: a size line is hexadecimal
  // digits, optional blanks, an optional ";" extension and its line end, and
  // a chunk's data is followed by exactly its line end ("\r\n", or "\n"
  // where `bare_lf_ends_head`); anything else is a failed read. Otherwise a
  // size line is read up to its first non-digit (none: the last chunk) and
  // the line after the data is skipped whatever it holds.
  bool strict_chunk_lines = true;

  // Limits; exceeding one gives ErrorParse at `limit_failure_location`.
  // The head limits hold for all heads of one reply together (its interim
  // heads, its final head and its trailers), so a server cannot get past
  // them by sending many heads; every line read counts, the status line and
  // the empty line too.
  std::size_t max_head_bytes = ConnFunctionsBundle::kNoLimit;
  std::size_t max_head_lines = ConnFunctionsBundle::kNoLimit;
  std::uint64_t max_body_bytes = UINT64_MAX;
  std::string limit_failure_location = "receiveHTTP";
  // The body-limit failure says "Reply body over <limit>" (e.g. "256 MiB")
  // instead of "Message body too large".
  bool name_body_limit = false;
};

// The largest reply body read from a server; a larger one fails the read.
inline constexpr std::uint64_t kMaxReplyBodyBytes = std::uint64_t{256} << 20;
// The head limits of replies from servers ("Message head too large" past them).
inline constexpr std::size_t kMaxReplyHeadBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxReplyHeadLines = 1000;

// The failure a body over the rules' limit gives.
HttpFailure bodyLimitFailure(const HttpReadRules& rules);

// Replies on game-server connections (connection managers, HTTPS), bodies up
// to kMaxReplyBodyBytes, heads up to kMaxReplyHeadBytes and kMaxReplyHeadLines.
HttpReadRules gameReplyRules();
// Replies of doSimpleHTTP: blank lines skipped, head ends at "\n" or at the
// end of the input, quiet read to the end, trailers kept; the limits of
// gameReplyRules.
HttpReadRules simpleReplyRules();
// Requests from the browser; see browser_request.h for the limits.
HttpReadRules browserRequestRules();

// The size at the start of a chunk-size line (hex digits; 0 when none).
std::uint64_t parseChunkSize(const std::string& line);

// ---- Reading (game-server rules) -----------------------------------------

// Lines up to and including one that is exactly "\r\n".
std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn);
HttpResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn);
// Reads what follows a reply head: further heads after 1xx replies, and the
// body as the headers say. `body_sent` tells whether the request's body has
// already been written; callers that write head and body before reading pass
// true, so a 1xx reply never makes the body go twice. A 417 is retried once
// (head and body written again) only when the body has not been sent and
// `retry_allowed`; otherwise it is a final reply.
HttpResult<Response> switchResponse(ConnFunctionsBundle& conn, bool retry_allowed, bool body_sent,
                                    HttpResult<ResponseHead> head, const Request& request);
// A chunked body; trailers are read and dropped. A cut or oversized body
// raises UserError "readChunkedBody: " and the shown failure.
std::string readChunkedBody(ConnFunctionsBundle& conn);

// ---- Reading with explicit rules -----------------------------------------

// Head lines by the rules (the last, ending line included); an empty list
// never results: the end of the input gives [""] or raises. The limit failure
// surfaces as an ErrorParse result.
HttpResult<std::vector<std::string>> readHeadLinesWith(ConnFunctionsBundle& conn, const HttpReadRules& rules);
HttpResult<ResponseHead> readResponseHeadWith(ConnFunctionsBundle& conn, const HttpReadRules& rules);
// The status-line parse on its own. A header line with a bad name is dropped
// and printed (kDroppedHeaderLinePrint and the line in quoted form), unless
// the name with its blanks trimmed is Content-Length or Transfer-Encoding:
// then the head fails ("parseResponseHead Header line with a bad name: "
// and the line), since the reply's end is not known.
HttpResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines);
HttpResult<Response> switchResponseWith(ConnFunctionsBundle& conn, bool retry_allowed, bool body_sent,
                                        HttpResult<ResponseHead> head, const Request& request,
                                        const HttpReadRules& rules);

// A message body decided by `headers`: the body bytes and the headers to
// append (trailers, when the rules keep them). Transfer-Encoding decides
// before any length. A Content-Length value is one plain decimal number or a
// comma list of them (blanks around the commas); anything else (a sign, a
// prefix, trailing text) fails at `length_failure_location` with the value.
// All the numbers of all Content-Length headers must be equal, else the read
// fails ("Conflicting Content-Length values a and b" at
// `transfer_failure_location`): two readers must never find two ends. A
// body read to the end of the input is read in blocks and keeps the size
// limit; on a TLS connection that read raises (see SslConn).
struct BodyRead {
  std::string body;
  Headers extra_headers;
};
HttpResult<BodyRead> readBodyWith(ConnFunctionsBundle& conn, const Headers& headers, const HttpReadRules& rules);

}  // namespace quorvel
