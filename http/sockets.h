// Sockets: the TCP socket maker, connecting to an upstream key, the local
// server's listening socket and accept, and writing a response to the
// browser. Every descriptor is close-on-exec. Failures are std::system_error
// unless stated.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.h"
#include "http/conn_ops.h"
#include "http/http_message.h"

namespace quorvel {

// One socket descriptor, closed on destruction. Movable, not copyable.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  int release() { return fd_.release(); }
  void reset() { fd_ = Fd(); }

 private:
  Fd fd_;
};

// The byte transport of a connected socket; owns the socket. With a
// `send_stall_limit`, a send that can move no byte for that long raises
// std::errc::timed_out "send: no progress within the time limit"; any
// progress starts the limit again.
class SocketTransport final : public ByteTransport {
 public:
  explicit SocketTransport(Socket socket, std::optional<std::chrono::milliseconds> send_stall_limit = std::nullopt);
  std::size_t receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) override;
  void send(std::string_view bytes) override;
  // One gather write (sendmsg), repeated only for what a short write left.
  void sendBoth(std::string_view first, std::string_view second) override;
  void shutdownSend() override;
  void shutdownBoth() override;
  int fd() const { return socket_.fd(); }
  // With a deadline, every later send() and sendBoth() ends by it at the
  // latest, however many bytes got through meanwhile: past it they raise
  // std::errc::timed_out "send: time limit reached". Set by the thread that
  // writes, between its writes.
  void setSendDeadline(std::optional<Deadline> deadline) { send_deadline_ = deadline; }

 private:
  int sendFlags() const;
  // After a failed send: true when it may be tried again (interrupted, or
  // room came within the stall limit or before the deadline); raises when
  // either passed.
  bool mayRetrySend() const;
  // Waits until the socket takes bytes, or raises once the deadline passed.
  void waitWritable() const;

  Socket socket_;
  std::optional<std::chrono::milliseconds> send_stall_limit_;
  std::optional<Deadline> send_deadline_;
};

// A host and port to connect to.
struct Endpoint {
  std::string host;
  int port = 80;
  bool operator==(const Endpoint&) const = default;
};
// Parses "[userinfo@]host[:port]" (host up to the first colon, a decimal
// port); absent when it does not parse or the port is outside 1..65535.
std::optional<Endpoint> parseAuthority(const std::string& authority, int default_port);

// The socket address of a dotted-decimal IPv4 address and a port; another
// text raises InternalError.
sockaddr_in ipv4Address(const std::string& dotted, int port);

// An IPv4 TCP stream socket with SO_KEEPALIVE set.
Socket makeTcpSocket();

// The first IPv4 address of `host` (dotted decimal read directly, else the
// system's lookup), as text. A failed lookup raises UserError
// "openTCPConnection: host lookup failure for \"host\"", no addresses
// "openTCPConnection: no addresses in host entry for \"host\"".
std::string resolveIPv4(const std::string& host);
// A connected socket to host:port (looked up as resolveIPv4). With a
// `limit`, a connect that takes longer fails with std::errc::timed_out
// "connect to host:port".
Socket connectTcp(const std::string& host, int port,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A stream to the host and port (80 by default) of an upstream key such as
// "http://host:port/" or "proxy://host:3128/". A key that is not an absolute
// URI, or whose authority does not parse, raises InternalError. `limit`
// bounds the connect as in connectTcp.
std::unique_ptr<PlainStream> openTCPConnection(const std::string& key,
                                               std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The local server's socket: address reuse, bound to `address` (dotted
// decimal, e.g. "127.0.0.1"; port 0 picks a free one), listening.
Socket listenTcp(const std::string& address, int port, int backlog = 128);
// The address the local server listens on: QUORVEL_LISTEN_ADDRESS, else
// "127.0.0.1".
std::string listenAddressSetting();
// The port a bound socket has.
int localPort(const Socket& socket);
// Waits for one connection and hands it back as a browser stream. Raises on
// failure (including a listening socket shut down by another thread).
std::unique_ptr<PlainStream> acceptConnection(const Socket& listener);

// Writes the response head and body in one transport call, without copying
// the body. Adds no header; does not close. A failed write prints one
// "proxyError IO: " line and is not raised (the caller closes the
// connection next).
void writeResponse(PlainStream& conn, const Response& response);

}  // namespace quorvel
