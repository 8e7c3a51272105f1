#include "gamedata/remote_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "core/conn_ops.h"
#include "core/exceptions.h"
#include "core/http_reader.h"
#include "core/printed_value.h"
#include "core/request_builder.h"
#include "core/sockets.h"
#include "core/tls_client.h"
#include "core/util.h"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

// Both limits of one exchange: no single wait longer than the idle limit,
// and nothing at all after the end of the whole exchange.
class Limits {
 public:
  explicit Limits(const FetchLimits& limits) : idle_(limits.idle), end_(Clock::now() + limits.total) {}
  Deadline end() const { return end_; }
  // Milliseconds poll() may wait now; throws once the exchange is out of time.
  int waitMillis(std::optional<Deadline> extra) const {
    Deadline until = std::min(Clock::now() + idle_, end_);
    if (extra) until = std::min(until, *extra);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) throw std::system_error(std::make_error_code(std::errc::timed_out), "time limit passed");
    return static_cast<int>(std::min<long long>(left, 1 << 30));
  }

 private:
  std::chrono::milliseconds idle_;
  Deadline end_;
};

void waitFor(int fd, short events, const Limits& limits, std::optional<Deadline> extra = std::nullopt) {
  while (true) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, limits.waitMillis(extra));
    if (rc > 0) return;
    if (rc == 0) throw std::system_error(std::make_error_code(std::errc::timed_out), "no progress within the limit");
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
}

Socket connectWithin(const std::string& host, int port, const Limits& limits) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const std::string ip = resolveIPv4(host);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw InternalError("Bad address " + ip);
  Socket socket = makeTcpSocket();
  setNonBlocking(socket.fd());
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) throw std::system_error(errno, std::generic_category(), "connect");
    waitFor(socket.fd(), POLLOUT, limits);
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) throw std::system_error(error, std::generic_category(), "connect");
  }
  return socket;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::string sslErrorText(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// The byte transport of one fetch over a non-blocking socket, plain or TLS,
// that never waits beyond the fetch's limits. One reader and one writer,
// never at the same time (a fetch writes its request, then reads).
class FetchTransport final : public ByteTransport {
 public:
  FetchTransport(Socket socket, const Limits& limits, std::size_t max_bytes)
      : socket_(std::move(socket)), limits_(limits), budget_(max_bytes) {}

  // Runs the TLS handshake; the peer must present a chain trusted by the CA
  // file (QUORVEL_CA_FILE) or the system store, valid for `host`, before any
  // request byte goes out.
  void startTls(const std::string& host, const std::optional<std::string>& ca_file) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) throw InternalError(sslErrorText("SSL_CTX_new"));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    int loaded = ca_file ? SSL_CTX_load_verify_locations(ctx_.get(), ca_file->c_str(), nullptr)
                         : SSL_CTX_set_default_verify_paths(ctx_.get());
    if (loaded != 1) throw InternalError(sslErrorText("loading trusted certificates"));
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.fd()) != 1) throw InternalError(sslErrorText("SSL_new"));
    in6_addr ip6;
    in_addr ip4;
    const bool ip_literal =
        ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
    if (ip_literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) != 1) {
        throw InternalError(sslErrorText("setting the expected address"));
      }
    } else {
      if (SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1 || SSL_set1_host(ssl_.get(), host.c_str()) != 1) {
        throw InternalError(sslErrorText("setting the expected host"));
      }
    }
    while (true) {
      int rc = SSL_connect(ssl_.get());
      if (rc == 1) break;
      waitForSsl(SSL_get_error(ssl_.get(), rc), "TLS handshake", std::nullopt);
    }
    if (SSL_get_verify_result(ssl_.get()) != X509_V_OK) throw InternalError("TLS certificate not verified");
  }

  std::size_t receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) override {
    std::size_t got = receiveSome(buffer, max, deadline);
    // Bounds every reply, also one that runs to the end of the connection.
    if (got > budget_) throw InternalError("reply larger than the size limit");
    budget_ -= got;
    return got;
  }

  std::size_t receiveSome(char* buffer, std::size_t max, std::optional<Deadline> deadline) {
    int chunk = static_cast<int>(std::min<std::size_t>(max, 1 << 20));
    while (true) {
      if (ssl_) {
        int rc = SSL_read(ssl_.get(), buffer, chunk);
        if (rc > 0) return static_cast<std::size_t>(rc);
        int error = SSL_get_error(ssl_.get(), rc);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        waitForSsl(error, "TLS read", deadline);
      } else {
        ssize_t got = ::recv(socket_.fd(), buffer, static_cast<std::size_t>(chunk), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          waitFor(socket_.fd(), POLLIN, limits_, deadline);
        } else if (errno != EINTR) {
          throw std::system_error(errno, std::generic_category(), "recv");
        }
      }
    }
  }

  void send(std::string_view bytes) override {
    while (!bytes.empty()) {
      int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      if (ssl_) {
        int rc = SSL_write(ssl_.get(), bytes.data(), chunk);
        if (rc > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(rc));
        } else {
          waitForSsl(SSL_get_error(ssl_.get(), rc), "TLS write", std::nullopt);
        }
      } else {
        ssize_t sent = ::send(socket_.fd(), bytes.data(), static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
        if (sent >= 0) {
          bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          waitFor(socket_.fd(), POLLOUT, limits_);
        } else if (errno != EINTR) {
          throw std::system_error(errno, std::generic_category(), "send");
        }
      }
    }
  }

  void shutdownSend() override { ::shutdown(socket_.fd(), SHUT_WR); }
  void shutdownBoth() override { ::shutdown(socket_.fd(), SHUT_RDWR); }

 private:
  void waitForSsl(int error, const char* what, std::optional<Deadline> deadline) {
    if (error == SSL_ERROR_WANT_READ) {
      waitFor(socket_.fd(), POLLIN, limits_, deadline);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      waitFor(socket_.fd(), POLLOUT, limits_, deadline);
    } else if (error == SSL_ERROR_SYSCALL && errno == EINTR) {
      return;
    } else {
      // An end without close_notify counts as a failure: the body may be cut.
      throw InternalError(sslErrorText(what));
    }
  }

  Socket socket_;
  const Limits& limits_;
  std::size_t budget_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;  // declared after ctx_: freed before it
};

// The reason of a failure without the wrapping of its kind.
std::string reasonText(const std::exception& e) {
  if (auto* internal = dynamic_cast<const InternalError*>(&e)) return internal->message();
  return displayText(e);
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Response exchange(const Uri& uri, const std::optional<Params>& form, const FetchLimits& fetch_limits) {
  const std::string scheme = lowered(uri.scheme());
  if (scheme != "http" && scheme != "https") throw InternalError("not an http or https address");
  if (uri.host().empty()) throw InternalError("no host in the address");
  const bool tls = scheme == "https";
  const Limits limits(fetch_limits);

  // An https request never goes to the plain proxy: it bypasses it.
  std::optional<Endpoint> proxy = tls ? std::nullopt : upstreamProxy();
  std::string host = uri.host();
  int port = 0;
  if (!uri.port().empty()) {
    auto p = safeRead<int>(uri.port());
    if (!p || *p < 1 || *p > 65535) throw InternalError("bad port in the address");
    port = *p;
  } else {
    port = tls ? tlsSettings().port : 80;
  }
  const std::string connect_host = proxy ? proxy->host : host;
  const int connect_port = proxy ? proxy->port : port;

  constexpr std::size_t kMaxHead = 64 << 10;
  auto transport = std::make_unique<FetchTransport>(connectWithin(connect_host, connect_port, limits), limits,
                                                    fetch_limits.max_body_bytes + kMaxHead);
  if (tls) transport->startTls(host, tlsSettings().ca_file);
  PlainStream stream(std::move(transport));
  stream.setReadDeadline(limits.end());

  Request request = withConnectionClose(buildRequest(userAgent(), std::nullopt, uri, form, proxy.has_value()).second);
  stream.connWrite(requestHeadText(request) + request.body);
  stream.connFlush();

  HttpReadRules rules = simpleReplyRules();
  rules.max_head_bytes = kMaxHead;
  rules.max_body_bytes = fetch_limits.max_body_bytes;
  HttpResult<Response> reply =
      switchResponseWith(stream, false, true, readResponseHeadWith(stream, rules), request, rules);
  stream.close();
  if (!reply.ok()) throw InternalError("malformed reply: " + showHttpFailure(reply.failure()));
  if (reply.value().body.size() > fetch_limits.max_body_bytes) throw InternalError("reply larger than the size limit");
  return std::move(reply.value());
}

}  // namespace

FetchLimits currentFetchLimits() {
  FetchLimits limits;
  if (auto setting = getEnvSetting("QUORVEL_FETCH_TIMEOUT")) {
    auto seconds = safeRead<int>(*setting);
    if (seconds && *seconds > 0) {
      limits.idle = std::chrono::seconds(*seconds);
      limits.total = 4 * limits.idle;
    }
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
