// Outgoing requests: the built request record, form encoding, and
// doSimpleHTTP, one exchange over a new plain connection, directly or through
// the upstream HTTP proxy of QUORVEL_USE_PROXY_SERVER.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "http/http_message.h"
#include "http/http_reader.h"
#include "http/sockets.h"
#include "http/uri.h"
#include "base/text.h"
#include "http/timed_socket.h"

namespace quorvel {

// Headers in this order: User-Agent, Cookie (with a cookie), Content-Type
// and Content-Length (with a form), Host. With a form the method is POST and
// the body the form as formBodyEncode writes it. With `absolute_form` the
// request line carries the absolute URI, else only path and query. A
// fragment is dropped from the request's URI. The first member is `uri`
// unchanged. Pure; cannot fail.
std::pair<Uri, Request> buildRequest(const std::string& user_agent, const std::optional<std::string>& cookie,
                                     const Uri& uri, const std::optional<Params>& form, bool absolute_form);

// application/x-www-form-urlencoded for a query: letters, digits and
// - . _ ~ : / ? [ ] @ ! $ ' ( ) * , ; stay, a blank becomes "+", every other
// byte "%XX" ("#", which would end the query, among them).
std::string formEncode(const Params& form);
std::string formEncodeComponent(const std::string& text);
// The body of a form POST, encoded as browsers send one: letters, digits and
// - . _ ~ * stay, a blank becomes "+", every other byte "%XX" (upper case),
// so the game reads back exactly the pairs and bytes that were posted.
std::string formBodyEncode(const Params& form);

// The upstream proxy named by QUORVEL_USE_PROXY_SERVER ("host" or
// "host:port", port 80 by default), absent when the setting is not set. A
// value that does not name a host and port fails with InternalError, a port
// outside 1..65535 as rangedSetting does.
std::optional<Endpoint> upstreamProxy();

// Puts `Connection: close` first (replacing others) and appends Host when
// missing; the request line keeps the absolute URI.
Request withConnectionClose(Request request);

// One exchange over a new plain connection: to the upstream proxy when one is
// set, else to the request's own host (port 80 by default). The reply is read
// by simpleReplyRules(). Every wait (connect, write, read) keeps `limits`.
// Message-layer failures are results; connection errors are raised, and so
// is a passed limit (std::errc::timed_out, see TimedSocket::wait).
HttpResult<Response> doSimpleHTTP(const Request& request, const TimeLimits& limits = kSingleExchangeLimits);

}  // namespace quorvel
