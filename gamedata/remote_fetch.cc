#include "gamedata/remote_fetch.h"

#include <memory>
#include <optional>
#include <system_error>

#include "http/conn_ops.h"
#include "base/exceptions.h"
#include "http/http_reader.h"
#include "base/printed_value.h"
#include "http/request_builder.h"
#include "http/timed_socket.h"
#include "http/tls_client.h"
#include "base/text.h"
#include "base/settings.h"
#include "http/uri.h"

namespace quorvel {

namespace {

// A transport that bounds the bytes of a whole reply, also one that runs to
// the end of the connection.
class SizeBoundTransport final : public ByteTransport {
 public:
  SizeBoundTransport(std::unique_ptr<ByteTransport> inner, std::size_t max_bytes)
      : inner_(std::move(inner)), budget_(max_bytes) {}

  std::size_t receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) override {
    std::size_t got = inner_->receive(buffer, max, deadline);
    if (got > budget_) throw InternalError("reply larger than the size limit");
    budget_ -= got;
    return got;
  }
  void send(std::string_view bytes) override { inner_->send(bytes); }
  void shutdownSend() override { inner_->shutdownSend(); }
  void shutdownBoth() override { inner_->shutdownBoth(); }

 private:
  std::unique_ptr<ByteTransport> inner_;
  std::size_t budget_;
};

// The reason of a failure without the wrapping of its kind.
std::string reasonText(const std::exception& e) {
  if (auto* internal = dynamic_cast<const InternalError*>(&e)) return internal->message();
  return displayText(e);
}

// The reply by the rules, except that a head cut by the end of the input
// fails: a source that closes after its status line would otherwise pass
// for an empty file, and the mirror would never be asked.
HttpResult<Response> readWholeReply(PlainStream& stream, const Request& request, HttpReadRules rules) {
  rules.end_of_input_is_empty_line = false;
  try {
    return switchResponseWith(stream, false, true, readResponseHeadWith(stream, rules), request, rules);
  } catch (const std::system_error& e) {
    if (isStreamError(e, StreamErrc::end_of_file)) {
      throw InternalError("malformed reply: connection closed before the end of the reply head");
    }
    throw;
  }
}

Response exchange(const Uri& uri, const std::optional<Params>& form, const FetchLimits& fetch_limits) {
  const std::string scheme = lowerAscii(uri.scheme());
  if (scheme != "http" && scheme != "https") throw InternalError("not an http or https address");
  if (uri.host().empty()) throw InternalError("no host in the address");
  const bool tls = scheme == "https";
  const TimeLimits limits{fetch_limits.total, fetch_limits.idle};
  const std::optional<TlsSettings> tls_settings = tls ? std::optional<TlsSettings>(tlsSettings()) : std::nullopt;

  // An https request never goes to the plain proxy: it bypasses it.
  std::optional<Endpoint> proxy = tls ? std::nullopt : upstreamProxy();
  std::string host = uri.host();
  int port = 0;
  if (!uri.port().empty()) {
    auto p = safeRead<int>(uri.port());
    if (!p || *p < 1 || *p > 65535) throw InternalError("bad port in the address");
    port = *p;
  } else {
    // The scheme's own port: the HTTPS port setting is the game login's.
    port = tls ? 443 : 80;
  }
  const std::string connect_host = proxy ? proxy->host : host;
  const int connect_port = proxy ? proxy->port : port;

  constexpr std::size_t kMaxHead = 64 << 10;
  std::unique_ptr<ByteTransport> link;
  if (tls) {
    link = std::make_unique<TlsConnection>(host, port, *tls_settings, limits);
  } else {
    link = std::make_unique<TimedSocket>(connect_host, connect_port, limits);
  }
  PlainStream stream(std::make_unique<SizeBoundTransport>(std::move(link), fetch_limits.max_body_bytes + kMaxHead));

  Request request = withConnectionClose(buildRequest(userAgent(), std::nullopt, uri, form, proxy.has_value()).second);
  stream.connWrite(requestHeadText(request) + request.body);
  stream.connFlush();

  HttpReadRules rules = simpleReplyRules();
  rules.max_head_bytes = kMaxHead;
  rules.max_body_bytes = fetch_limits.max_body_bytes;
  HttpResult<Response> reply = readWholeReply(stream, request, rules);
  stream.close();
  if (!reply.ok() && reply.failure() == bodyLimitFailure(rules)) throw InternalError("reply larger than the size limit");
  if (!reply.ok()) throw InternalError("malformed reply: " + showHttpFailure(reply.failure()));
  if (reply.value().body.size() > fetch_limits.max_body_bytes) throw InternalError("reply larger than the size limit");
  return std::move(reply.value());
}

}  // namespace

FetchLimits currentFetchLimits() {
  FetchLimits limits;
  if (auto seconds = rangedSetting("QUORVEL_FETCH_TIMEOUT", 1, kMaxFetchTimeoutSeconds)) {
    limits.idle = std::chrono::seconds(*seconds);
    limits.total = 4 * limits.idle;
  }
  return limits;
}

std::string fetchRemoteText(const std::string& url) { return fetchRemoteText(url, currentFetchLimits()); }

namespace {

// One exchange under the limits; `what` names it in failures ("Download of").
std::string remoteExchange(const std::string& what, const std::string& url, const std::optional<Params>& form,
                           const FetchLimits& limits) {
  std::optional<Uri> uri = Uri::parse(url);
  const std::string shown = uri ? show(*uri) : url;
  Response reply;
  try {
    if (!uri || !uri->isAbsolute()) throw InternalError("not an absolute address");
    reply = exchange(*uri, form, limits);
  } catch (const std::exception& e) {
    throw InternalError(what + " " + shown + " failed: " + reasonText(e));
  }
  if (reply.code < 200 || reply.code > 299) {
    throw InternalError(what + " " + shown + " failed: status " + std::to_string(reply.code));
  }
  return std::move(reply.body);
}

}  // namespace

std::string fetchRemoteText(const std::string& url, const FetchLimits& limits) {
  return remoteExchange("Download of", url, std::nullopt, limits);
}

std::string postRemoteForm(const std::string& url, const Params& form) {
  return postRemoteForm(url, form, currentFetchLimits());
}

std::string postRemoteForm(const std::string& url, const Params& form, const FetchLimits& limits) {
  return remoteExchange("Upload to", url, form, limits);
}

}  // namespace quorvel
