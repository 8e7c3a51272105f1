/*
 * Opens a TCP connection, runs a verified TLS handshake over it and moves bytes through the
 * session. The socket does not block, so receive() and send() share one pattern: call the library
 * under ssl_mutex_, keep the error and errno, unlock, then let waitFor() choose between waiting,
 * retrying and giving up. httpsExchange() builds on this: it picks host and port, connects, sends
 * the request through an SslConn over a ConnectionChannel, reads the reply and ends with
 * closeNotify(). TLS failures carry the text of OpenSSL's per-thread error queue; socket failures
 * carry their errno.
 */
#include "http/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "http/conn_ops.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "base/settings.h"
#include "base/text.h"

namespace quorvel {
namespace {

// The library's error queue of this thread as one text, emptied.
std::string drainErrors() {
  std::string out;
  // ERR_get_error() removes the oldest entry and gives 0 once the queue is empty, so the loop ends
  // with nothing left to confuse a later SSL_get_error().
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// With two queued errors the message reads "what: first; second"; with an empty queue it is `what`
// alone.
[[noreturn]] void throwTls(const std::string& what) {
  std::string detail = drainErrors();
  throw streamError(StreamErrc::tls_failure, detail.empty() ? what : what + ": " + detail);
}

// The application data of a TLS connection as the record layer of an
// SslConn; the connection is borrowed and must outlive the channel.
class ConnectionChannel final : public TlsChannel {
 public:
  explicit ConnectionChannel(TlsConnection& tls) : tls_(tls) {}

  std::string receiveBlock() override {
    // 16 KiB is the most plaintext one TLS record can hold, so a full record fits in one block.
    char buf[16 * 1024];
    // No deadline of its own: only the time limits of the connection bound this wait.
    std::size_t got = tls_.receive(buf, sizeof buf, std::nullopt);
    if (got == 0) throw streamError(StreamErrc::end_of_file, "SslConn: TLS stream ended");
    return std::string(buf, got);
  }
  void send(std::string_view bytes) override { tls_.send(bytes); }

 private:
  TlsConnection& tls_;
};

bool isIpLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A client context owned by the caller.
SSL_CTX* newClientContext(const TlsSettings& settings) {
  // The guard frees the context when a later step throws; release() at the end hands it to the
  // caller.
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) throwTls("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) throwTls("TLS minimum version");
  // With SSL_VERIFY_PEER a client handshake fails on a bad chain instead of merely recording the
  // result.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A configured CA file replaces the system store, it does not add to it: certificates from
  // public authorities then fail unless the file holds their roots.
  if (settings.ca_file) {
    if (SSL_CTX_load_verify_locations(ctx.get(), settings.ca_file->c_str(), nullptr) != 1) {
      throwTls("cannot load the CA file " + showText(*settings.ca_file));
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throwTls("cannot load the system trust store");
  }
  return ctx.release();
}

}  // namespace

TlsSettings tlsSettings() {
  TlsSettings settings;
  if (std::optional<std::int64_t> port = rangedSetting("QUORVEL_HTTPS_PORT", 1, 65535)) {
    settings.port = static_cast<int>(*port);
  }
  // A variable that is set but empty counts as unset and leaves the system store in use.
  if (std::optional<std::string> file = getEnvSetting("QUORVEL_CA_FILE"); file && !file->empty()) {
    settings.ca_file = *file;
  }
  return settings;
}

// ---- TlsConnection -----------------------------------------------------------

void TlsConnection::CtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }
void TlsConnection::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

// Members are built in the order of their declaration: context, socket, session. An unreadable CA
// file therefore fails before any connection is tried, and on destruction the session is freed
// before the socket it uses is closed.
TlsConnection::TlsConnection(const std::string& host, int port, const TlsSettings& settings,
                             std::optional<TimeLimits> limits)
    : ctx_(newClientContext(settings)), socket_(host, port, limits), ssl_(SSL_new(ctx_.get())) {
  SSL* ssl = ssl_.get();
  if (!ssl) throwTls("SSL_new");
  // The session only borrows the descriptor; socket_ still closes it.
  if (SSL_set_fd(ssl, socket_.fd()) != 1) throwTls("SSL_set_fd");
  if (isIpLiteral(host)) {
    // SNI carries names only; an address is checked against the IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) throwTls("TLS host check");
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) throwTls("TLS server name");
    // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) throwTls("TLS host check");
  }
  while (true) {
    // SSL_get_error() also looks at the thread's error queue, so an old entry would make a plain
    // wait look like a failure. The same holds before each read, write and shutdown below.
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    // The handshake needs several round trips, and each unfinished step lands here. A limit that
    // runs out leaves as an exception from wait(), not as a TLS failure.
    if (waitFor(SSL_get_error(ssl, rc), std::nullopt)) continue;
    long verify = SSL_get_verify_result(ssl);
    std::string what = "TLS handshake with " + host + " failed";
    if (verify != X509_V_OK) what += " (certificate: " + std::string(X509_verify_cert_error_string(verify)) + ")";
    throwTls(what);
  }
  // The handshake verified chain and name; check once more that a
  // certificate was presented and verified before any request byte goes out.
  X509* peer = SSL_get1_peer_certificate(ssl);
  // Both tests are needed: the verify result is also X509_V_OK when the peer sent no certificate
  // at all.
  bool verified = peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
  X509_free(peer);
  if (!verified) throwTls("TLS peer certificate of " + host + " not verified");
}

TlsConnection::~TlsConnection() = default;

// An interrupted system call (EINTR) returns true without waiting, so the caller simply repeats
// its call. This reads errno, so callers must put back the value they saved if anything ran in
// between.
bool TlsConnection::waitFor(int error, std::optional<Deadline> deadline) {
  if (error == SSL_ERROR_WANT_READ) {
    socket_.wait(POLLIN, deadline);
  } else if (error == SSL_ERROR_WANT_WRITE) {
    socket_.wait(POLLOUT, deadline);
  } else if (error != SSL_ERROR_SYSCALL || errno != EINTR) {
    return false;
  }
  return true;
}

std::size_t TlsConnection::receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) {
  // SSL_read takes an int, so the size is capped at 1 MiB before the cast; a larger buffer is just
  // filled in part.
  const int chunk = static_cast<int>(std::min<std::size_t>(max, 1 << 20));
  while (true) {
    int error = SSL_ERROR_NONE;
    int saved_errno = 0;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      ERR_clear_error();
      int got = SSL_read(ssl_.get(), buffer, chunk);
      if (got > 0) return static_cast<std::size_t>(got);
      error = SSL_get_error(ssl_.get(), got);
      // Saved at once, because unlocking the mutex on the way out may change errno.
      saved_errno = errno;
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_SYSCALL && saved_errno != 0 && saved_errno != EINTR) {
        // A reset or a broken connection, named as on a plain socket.
        ERR_clear_error();
        throw std::system_error(saved_errno, std::generic_category(), "TLS read");
      }
      // An end without close_notify lands here too: the data may be cut.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_SYSCALL) {
        throwTls("TLS read failed");
      }
      // A system call error with errno 0 means the stream ended without a system error; passing it
      // on to waitFor() would let it test an errno that says nothing.
      if (error == SSL_ERROR_SYSCALL && saved_errno == 0) throwTls("TLS read failed");
    }
    errno = saved_errno;
    // A read may have to wait for writing too, when the session must send a message of its own
    // first; waitFor() follows the error, not the direction of the call.
    if (!waitFor(error, deadline)) throwTls("TLS read failed");
  }
}

// Sends in chunks of at most 1 MiB: 2,500,000 bytes go out as 1,048,576, 1,048,576 and 402,848.
// `bytes` shrinks only after a successful write, which keeps pointer and length the same on a
// retry. Empty input writes nothing.
void TlsConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write that has to wait is repeated with the same bytes, as the
    // library requires.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    int error = SSL_ERROR_NONE;
    int saved_errno = 0;
    {
      std::lock_guard<std::mutex> lock(ssl_mutex_);
      ERR_clear_error();
      int sent = SSL_write(ssl_.get(), bytes.data(), chunk);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        // Leaves the locked block as well, so a waiting reader can get in between two chunks.
        continue;
      }
      error = SSL_get_error(ssl_.get(), sent);
      saved_errno = errno;
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE &&
          !(error == SSL_ERROR_SYSCALL && saved_errno == EINTR)) {
        if (error == SSL_ERROR_SYSCALL && saved_errno != 0) {
          ERR_clear_error();
          throw std::system_error(saved_errno, std::generic_category(), "TLS write");
        }
        throwTls("TLS write failed");
      }
    }
    errno = saved_errno;
    // The deadline is a point in time, so waits for later chunks do not start it afresh.
    if (!waitFor(error, send_deadline_)) throwTls("TLS write failed");
  }
}

bool TlsConnection::peerClosed() {
  std::lock_guard<std::mutex> lock(ssl_mutex_);
  SSL* ssl = ssl_.get();
  // Bytes already decrypted no longer show on the socket, so they are looked for first.
  if (SSL_pending(ssl) > 0) return true;
  char byte;
  // MSG_PEEK leaves the byte in place; taking it would break the record the session reads next.
  const ssize_t n = ::recv(socket_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (n == 0) return true;
  // Records have come: the session takes them in without waiting.
  ERR_clear_error();
  // This may use up a byte of application data, but the answer is then true and the connection is
  // finished for further requests. After records without data the read asks to wait, which gives
  // false.
  const int got = SSL_read(ssl, &byte, 1);
  const int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, got);
  ERR_clear_error();
  return got > 0 || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE);
}

void TlsConnection::shutdownSend() { socket_.shutdownSend(); }

// Takes no lock, so it can end the connection while another thread is inside a call or a wait.
void TlsConnection::shutdownBoth() { socket_.shutdownBoth(); }

void TlsConnection::closeNotify() {
  try {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(ssl_mutex_);
        ERR_clear_error();
        int rc = SSL_shutdown(ssl_.get());
        // Zero means our notice is sent and the peer's has not come; it is not waited for. Only a
        // full send buffer repeats the loop.
        if (rc >= 0 || SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_WRITE) break;
      }
      socket_.wait(POLLOUT);
    }
  } catch (const std::exception&) {
    // The reply is in; a peer that stopped reading only loses the notice.
  }
  ERR_clear_error();
}

// ---- One exchange --------------------------------------------------------------

HttpResult<Response> httpsExchange(const Request& request) {
  return httpsExchange(request, tlsSettings(), kSingleExchangeLimits);
}

HttpResult<Response> httpsExchange(const Request& request, const TlsSettings& settings,
                                   std::optional<TimeLimits> limits) {
  std::optional<std::string> host_header = findHeader(request.headers, "Host");
  std::string authority = host_header ? *host_header : request.uri.authority();
  // Only the host of this result is used, for the connection and the certificate check; the port
  // is chosen below.
  std::optional<Endpoint> endpoint = parseAuthority(authority, settings.port);
  if (!endpoint || endpoint->host.empty()) {
    throw InternalError("httpsExchange: cannot read a host from " + showText(authority));
  }

  // An https address names its own port (443 when none); the settings'
  // port is that of a login sent over TLS for an http address.
  int port = settings.port;
  if (lowerAscii(request.uri.scheme()) == "https") {
    std::optional<Endpoint> own = parseAuthority(request.uri.authority(), 443);
    if (!own) throw InternalError("httpsExchange: cannot read a port from " + showText(request.uri.authority()));
    port = own->port;
  }
  TlsConnection tls(endpoint->host, port, settings, limits);
  HttpResult<Response> result = HttpFailure::closed();
  {
    // The inner block destroys the SslConn and its channel, which borrows `tls`, before
    // close_notify goes out.
    SslConn conn(std::make_unique<ConnectionChannel>(tls));
    conn.connWrite(requestHeadText(request));
    conn.connWrite(request.body);
    conn.connFlush();
    HttpResult<ResponseHead> head = readResponseHead(conn);
    result = switchResponse(conn, true, true, std::move(head), request);
  }
  tls.closeNotify();
  return result;
}

}  // namespace quorvel
