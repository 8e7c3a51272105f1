// Reading one request from a browser connection. Nothing is written to the
// connection; answering and closing are the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/conn_ops.h"
#include "http/http_message.h"
#include "http/http_reader.h"

namespace quorvel {

// A slow or hostile browser must not hold a connection thread forever, nor
// make us buffer without bound.
struct BrowserReadLimits {
  std::chrono::milliseconds time_limit{30000};  // for the whole request
  std::size_t max_head_bytes = 64 * 1024;
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;
};

// The messages (at "receiveHTTP") of a request that arrived cut off.
inline constexpr const char* kCutInRequestLine = "Request cut off in its request line";
inline constexpr const char* kCutInHeaderLine = "Request cut off in a header line";
inline constexpr const char* kCutBeforeEmptyLine = "Request cut off before the empty line ending its head";
inline constexpr const char* kCutBody = "Request body cut off before its Content-Length";
inline constexpr const char* kCutChunkedBody = "Chunked request body cut off before its end";

// Reads one request: the parsed head, then a body by Content-Length or
// chunked coding (trailers appended after a Content-Length of the total).
// Only what arrived whole is a request: a head that did not end with its
// empty line (the input ended, or ended right after a lone CR), a body
// shorter than its Content-Length and a chunked body without its last chunk
// and the empty line after its trailers are ErrorParse results (the cut
// messages above), never a request.
// Every failure is a result: ErrorClosed when nothing was sent, ErrorParse for
// cut requests, malformed heads (a header line with a bad name among them:
// "parseRequestHead Header line with a bad name: <line>", "receiveHTTP ..."
// in the trailers), unknown codings, bad or conflicting lengths and exceeded
// size limits, ErrorMisc for stream failures and the time limit.
HttpResult<Request> receiveHTTP(PlainStream& conn, const BrowserReadLimits& limits = {});
// The same over any connection, without a time limit (for tests over fakes).
HttpResult<Request> receiveHTTPFrom(ConnFunctionsBundle& conn, const BrowserReadLimits& limits = {});

// The method, target and headers of a request head (pure).
struct RequestHead {
  std::string method;
  Uri uri;
  Headers headers;
};
HttpResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines);

}  // namespace quorvel
