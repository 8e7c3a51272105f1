// Single exchanges: one request and one reply over a connection of their
// own, outside the connection managers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/http_message.h"
#include "http/uri.h"
#include "http/timed_socket.h"

namespace quorvel {

// The reply of a single exchange: the uri of the input, the raw body, the
// headers as (name, value) pairs in reply order, the status code.
struct ExchangeResult {
  Uri uri;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int code = 0;
};

// Plain requests. An "https" URI (scheme compared without regard to case)
// goes over TLS directly, also when QUORVEL_USE_PROXY_SERVER is set: an https
// request is never sent as plain HTTP, and the proxy is bypassed for it as
// for the login. Every other URI goes through doSimpleHTTP (the proxy when
// set). A message-layer failure prints "doHTTPreq: " and its shown form, then
// raises UserError "doHTTPreq [<shown form>]"; connection failures are raised
// unchanged. Every connect, write and read keeps `limits`: a stalled server
// fails the exchange with std::errc::timed_out ("no progress within the
// limit: Connection timed out", or "time limit passed: ..." for the whole).
ExchangeResult doHTTPreq(const Uri& uri, const Request& request, const TimeLimits& limits = kSingleExchangeLimits);

// HTTPS whatever the URI's scheme and the proxy setting; failures as above
// with "doHTTPSreq".
ExchangeResult doHTTPSreq(const Uri& uri, const Request& request, const TimeLimits& limits = kSingleExchangeLimits);

}  // namespace quorvel
