// Telling a browser why its request could not be read. A silent close shows
// the player an empty response with no hint; every unreadable request that
// still has a browser to hear it gets a status and a one-line reason.
#pragma once

#include <optional>
#include <string>

#include "http/browser_request.h"

namespace quorvel {

// The error status and one-line reason a browser gets for a request that does not read.
struct BrowserRefusal {
  int code = 400;      // 400, 403, 408, 413, 414 or 431
  std::string reason;  // one line of plain text, no line end
};

// A browser request as read: the request or its failure, and the refusal to send.
struct BrowserRead {
  HttpResult<Request> request;
  // Set exactly when the request failed and the browser is still there to be
  // answered; absent on success, when nothing was sent, and when the
  // connection itself failed.
  std::optional<BrowserRefusal> refusal;
};

// receiveHTTP, with the refusal for a failed read: 414 when the request
// line alone is over the head limit, 431 when the head is, 413 for a body
// over its limit, 408 when the time limit passed, 400 for everything else
// that was sent but does not read. The reason names what could not be read
// (the request line, a header or trailer line, the length, the coding).
BrowserRead readBrowserRequest(PlainStream& conn, const BrowserReadLimits& limits = {});
// The same over any connection, without a time limit (for tests over fakes).
BrowserRead readBrowserRequestFrom(ConnFunctionsBundle& conn, const BrowserReadLimits& limits = {});

// The answer: the status with its standard reason phrase, Content-Type
// text/plain, Cache-Control no-cache, Connection close, and the reason with
// one line feed as the body.
Response refusalResponse(const BrowserRefusal& refusal);

// The failure as the "recverror " line prints it: its text cut at the first
// CR or LF, before a "Cookie:" (in any case) and at 200 bytes, with every
// query password blanked (blankPasswordValues), so a malformed head never
// carries a secret, a Cookie header or other request lines onto standard
// output.
HttpFailure printableFailure(HttpFailure failure);

}  // namespace quorvel
