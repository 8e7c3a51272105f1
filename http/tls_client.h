// The TLS client: verified TLS connections and one HTTPS exchange per call
// over a connection of its own. The handshake requires TLS 1.2 or later with
// OpenSSL's default cipher suites, sends SNI, and verifies the certificate
// chain and the host name before a single request byte is written.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http_message.h"
#include "http/http_reader.h"
#include "http/timed_socket.h"

struct ssl_st;      // SSL
struct ssl_ctx_st;  // SSL_CTX

namespace quorvel {

// The TLS settings read from the environment: the HTTPS port and the trusted CA file.
struct TlsSettings {
  int port = 443;                      // QUORVEL_HTTPS_PORT
  std::optional<std::string> ca_file;  // QUORVEL_CA_FILE; else the system trust store
};
// Read anew on every call; a port outside 1..65535 raises InternalError.
TlsSettings tlsSettings();

// One TLS session over a TCP connection of its own, as a byte transport:
// receive() gives 0 at the peer's close_notify, and an end without one
// raises (the data may be cut). Every wait, the handshake's too, keeps the
// time limits when given.
//
// Safe for one reading and one writing thread at once, as ByteTransport
// allows: the socket is non-blocking, every call into the TLS session runs
// under one lock, and the waits for the socket happen outside it, so a
// reader waiting for a reply never holds up a write, nor a write stalled by
// the peer a read. shutdownBoth() may come from any thread.
class TlsConnection final : public ByteTransport {
 public:
  // Connects to host:port and runs the handshake, trusting the settings' CA
  // file (else the system store); returns only once the peer's chain and its
  // name (or, for an address, its IP entries) are verified. Raises lookup
  // and connect failures as TimedSocket, TLS failures as
  // StreamErrc::tls_failure, a passed limit as std::errc::timed_out.
  TlsConnection(const std::string& host, int port, const TlsSettings& settings,
                std::optional<TimeLimits> limits = std::nullopt);
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  std::size_t receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) override;
  void send(std::string_view bytes) override;
  void shutdownSend() override;
  void shutdownBoth() override;
  // Sends close_notify; a failure to send it is ignored.
  void closeNotify();

  int fd() const { return socket_.fd(); }
  // Ends the time limits given at construction (they covered the connect
  // and the handshake): later waits keep only the deadlines of each call
  // and the send deadline. Before a second thread uses the connection.
  void dropLimits() { socket_.dropLimits(); }
  // With a deadline, every later send() ends by it at the latest, however
  // many bytes got through meanwhile: past it, std::errc::timed_out. Set by
  // the thread that writes, between its writes.
  void setSendDeadline(std::optional<Deadline> deadline) { send_deadline_ = deadline; }
  // For a connection with no request in flight: whether the server has
  // ended it (close_notify, its end of the stream, a failure) or sent
  // application data nobody asked for. What came on the socket is taken
  // into the session first, so TLS records without data (a session ticket)
  // leave it open. Never waits.
  bool peerClosed();

 private:
  // Frees the TLS library's context.
  struct CtxFree {
    void operator()(ssl_ctx_st* ctx) const;
  };
  // Frees the TLS library's session.
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  // Waits as the TLS library asks after a call that failed with `error`;
  // false when the failure is not a wait.
  bool waitFor(int error, std::optional<Deadline> deadline);

  std::unique_ptr<ssl_ctx_st, CtxFree> ctx_;  // made before connecting
  TimedSocket socket_;
  std::mutex ssl_mutex_;  // held for every call into the session, never across a wait
  std::unique_ptr<ssl_st, SslFree> ssl_;
  std::optional<Deadline> send_deadline_;
};

// Connects to the request's host (its Host header, else its URI's
// authority) at the port of an https URI (443 when none is written), else
// at the settings' HTTPS port (the login of an http game server), runs the
// handshake, writes the request, reads the reply by gameReplyRules(), sends
// close_notify, every wait within kSingleExchangeLimits. Lookup, connect,
// handshake and certificate failures and transport errors are raised, and so
// is a passed time limit; a reply the message layer rejects is a result.
HttpResult<Response> httpsExchange(const Request& request);
// The same with explicit settings, and time limits when given.
HttpResult<Response> httpsExchange(const Request& request, const TlsSettings& settings,
                                   std::optional<TimeLimits> limits = std::nullopt);

}  // namespace quorvel
