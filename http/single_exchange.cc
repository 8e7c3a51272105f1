/*
 * Runs one exchange over TLS or plain HTTP and flattens the outcome into an ExchangeResult. Both
 * entry points end in toExchangeResult, which turns a failed result into a printed line and an
 * exception, so their callers see either a reply or a throw.
 */
#include "http/single_exchange.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "http/http_reader.h"
#include "http/request_builder.h"
#include "http/tls_client.h"
#include "base/text.h"
#include "http/uri.h"

namespace quorvel {
namespace {

bool isHttpsScheme(const Uri& uri) { return lowerAscii(uri.scheme()) == "https"; }

ExchangeResult toExchangeResult(const Uri& uri, const HttpResult<Response>& result, const std::string& label) {
  if (!result.ok()) {
    std::string shown = showFailedResult(result.failure());
    printLine(label + ": " + shown);
    throw UserError(label + " [" + shown + "]");
  }
  const Response& r = result.value();
  // Any status code counts as success here, 404 or 500 included; callers check `code` themselves.
  return ExchangeResult{uri, r.body, headerPairs(r.headers), r.code};
}

}  // namespace

ExchangeResult doHTTPreq(const Uri& uri, const Request& request, const TimeLimits& limits) {
  // An https request never goes as plain HTTP, with or without a proxy.
  HttpResult<Response> result =
      isHttpsScheme(uri) ? httpsExchange(request, tlsSettings(), limits) : doSimpleHTTP(request, limits);
  return toExchangeResult(uri, result, "doHTTPreq");
}

ExchangeResult doHTTPSreq(const Uri& uri, const Request& request, const TimeLimits& limits) {
  return toExchangeResult(uri, httpsExchange(request, tlsSettings(), limits), "doHTTPSreq");
}

}  // namespace quorvel
