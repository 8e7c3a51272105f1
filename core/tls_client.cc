/*
 * Carries one HTTPS request to its server and brings back the reply, raising an error when the TLS
 * work fails. httpsExchange builds a context with clientContext, connects a socket, sets the name
 * or address the certificate must match and completes the handshake before it writes anything. The
 * session is then wrapped in an OpenSslChannel, through which SslConn moves the bytes. Failing
 * OpenSSL calls end in throwTls, which empties this thread's error queue into the message, so it
 * has to follow the failing call directly.
 */
#include "core/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/conn_ops.h"
#include "core/exceptions.h"
#include "core/printed_value.h"
#include "core/sockets.h"
#include "core/util.h"

namespace quorvel {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The library's error queue of this thread as one text, emptied.
std::string drainErrors() {
  std::string out;
  // Each call removes the oldest entry and zero means the queue is empty, so the causes appear in
  // the order they were recorded.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

[[noreturn]] void throwTls(const std::string& what) {
  std::string detail = drainErrors();
  throw streamError(StreamErrc::tls_failure, detail.empty() ? what : what + ": " + detail);
}

// Application data of one TLS session; the session is owned by the exchange.
class OpenSslChannel final : public TlsChannel {
 public:
  explicit OpenSslChannel(SSL* ssl) : ssl_(ssl) {}

  std::string receiveBlock() override {
    char buf[16 * 1024];
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // could make this read look like a failure of another kind.
    ERR_clear_error();
    int got = SSL_read(ssl_, buf, sizeof buf);
    if (got > 0) return std::string(buf, static_cast<std::size_t>(got));
    int error = SSL_get_error(ssl_, got);
    // Only a close_notify from the peer counts as a regular end. A connection cut without one
    // becomes tls_failure, so a truncated stream can be told from a finished one.
    if (error == SSL_ERROR_ZERO_RETURN) throw streamError(StreamErrc::end_of_file, "SslConn: TLS stream ended");
    throwTls("SslConn: TLS read failed");
  }

  void send(std::string_view bytes) override {
    // SSL_write has no defined behaviour for zero bytes, and a request without a body can lead
    // here.
    if (bytes.empty()) return;
    ERR_clear_error();
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) throwTls("SslConn: TLS write failed");
  }

 private:
  SSL* ssl_;
};

bool isIpLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::unique_ptr<SSL_CTX, CtxFree> clientContext(const TlsSettings& settings) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throwTls("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) throwTls("TLS minimum version");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A configured CA file replaces the system trust store; the two are not combined.
  if (settings.ca_file) {
    if (SSL_CTX_load_verify_locations(ctx.get(), settings.ca_file->c_str(), nullptr) != 1) {
      throwTls("cannot load the CA file " + showText(*settings.ca_file));
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throwTls("cannot load the system trust store");
  }
  return ctx;
}

}  // namespace

TlsSettings tlsSettings() {
  TlsSettings settings;
  if (std::optional<std::string> port = getEnvSetting("QUORVEL_HTTPS_PORT"); port && !port->empty()) {
    std::optional<std::int64_t> value = safeRead<std::int64_t>(*port);
    if (!value || *value < 1 || *value > 65535) {
      throw InternalError("QUORVEL_HTTPS_PORT must be a port from 1 to 65535, not " + showText(*port));
    }
    settings.port = static_cast<int>(*value);
  }
  if (std::optional<std::string> file = getEnvSetting("QUORVEL_CA_FILE"); file && !file->empty()) {
    settings.ca_file = *file;
  }
  return settings;
}

HttpResult<Response> httpsExchange(const Request& request) { return httpsExchange(request, tlsSettings()); }

HttpResult<Response> httpsExchange(const Request& request, const TlsSettings& settings) {
  std::optional<std::string> host_header = findHeader(request.headers, "Host");
  std::string authority = host_header ? *host_header : request.uri.authority();
  std::optional<Endpoint> endpoint = parseAuthority(authority, settings.port);
  if (!endpoint || endpoint->host.empty()) {
    throw InternalError("httpsExchange: cannot read a host from " + showText(authority));
  }
  const std::string& host = endpoint->host;

  std::unique_ptr<SSL_CTX, CtxFree> ctx = clientContext(settings);
  Socket sock = connectTcp(host, settings.port);
  // Declared after ctx and sock so that it is destroyed before them. SSL_set_fd leaves the
  // descriptor with sock; freeing the session does not close it.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) throwTls("SSL_new");
  if (SSL_set_fd(ssl.get(), sock.fd()) != 1) throwTls("SSL_set_fd");
  if (isIpLiteral(host)) {
    // SNI carries names only; an address is checked against the IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) throwTls("TLS host check");
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) throwTls("TLS server name");
    // Refuses wildcards that cover part of a label, such as "w*.example.com"; "*.example.com"
    // still matches.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1) throwTls("TLS host check");
  }
  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) {
    long verify = SSL_get_verify_result(ssl.get());
    std::string what = "TLS handshake with " + host + " failed";
    if (verify != X509_V_OK) what += " (certificate: " + std::string(X509_verify_cert_error_string(verify)) + ")";
    throwTls(what);
  }
  // The handshake verified chain and name; check once more that a
  // certificate was presented and verified before any request byte goes out.
  X509* peer = SSL_get1_peer_certificate(ssl.get());
  // The verify result is X509_V_OK also when the peer sent no certificate, so the null test is
  // needed beside it.
  bool verified = peer != nullptr && SSL_get_verify_result(ssl.get()) == X509_V_OK;
  X509_free(peer);
  if (!verified) throwTls("TLS peer certificate of " + host + " not verified");

  HttpResult<Response> result = HttpFailure::closed();
  {
    SslConn conn(std::make_unique<OpenSslChannel>(ssl.get()));
    conn.connWrite(requestHeadText(request));
    conn.connWrite(request.body);
    conn.connFlush();
    HttpResult<ResponseHead> head = readResponseHead(conn);
    result = switchResponse(conn, true, true, std::move(head), request);
  }
  // Sends close_notify without waiting for the peer's. The outcome is ignored because the result
  // is already settled by then.
  SSL_shutdown(ssl.get());
  return result;
}

}  // namespace quorvel
