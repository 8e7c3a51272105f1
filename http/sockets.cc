/*
 * Opens IPv4 TCP connections in both directions and moves bytes over them. Outgoing, an upstream
 * key passes through parseAuthority, resolveIPv4 and connectTcp; incoming, listenTcp makes the
 * listener that acceptConnection draws from. Either way the descriptor ends up owned by a
 * SocketTransport inside a PlainStream. The sockets stay in blocking mode: time limits on
 * transfers work through per-call flags and poll, so a transport without limits simply blocks in
 * the system call.
 */
#include "http/sockets.h"

#include <netinet/tcp.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/system_error.h"
#include "http/http_reader.h"
#include "base/printed_value.h"
#include "base/settings.h"
#include "http/uri.h"

namespace quorvel {

// ---- Transport -----------------------------------------------------------------

namespace {

// Waits until `fd` is ready for `events`: true when it is, false once `until`
// has passed. Interruptions are waited through; a failing poll raises.
bool waitReady(int fd, short events, Deadline until) {
  for (;;) {
    // Rounded up so that a remainder below one millisecond still waits: 0.4 ms becomes 1, where
    // rounding down would report the deadline as passed too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap of 1 << 30 ms, about 12 days, keeps the value within int. When a capped poll runs
    // out, the loop computes the rest and waits again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    // Also true for an error or hang-up on the socket, which the caller's next recv or send then
    // reports.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) throwErrno("poll");
  }
}

bool beforeDeadline(Deadline until) { return std::chrono::steady_clock::now() < until; }

[[noreturn]] void throwTimedOut(const char* what) {
  throw std::system_error(std::make_error_code(std::errc::timed_out), what);
}

}  // namespace

SocketTransport::SocketTransport(Socket socket, std::optional<std::chrono::milliseconds> send_stall_limit)
    : socket_(std::move(socket)), send_stall_limit_(send_stall_limit) {}

// A result of 0 means the peer has ended its side, provided `max` is not 0.
std::size_t SocketTransport::receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) {
  // Under a deadline: tried at once without waiting, and polled only when
  // nothing is there yet (most reads of a reply find their bytes waiting).
  while (true) {
    // Checked before each attempt, even if bytes are waiting, so a peer that keeps sending cannot
    // carry a read past the deadline.
    if (deadline && !beforeDeadline(*deadline)) throwTimedOut("receive: time limit reached");
    // MSG_DONTWAIT holds for this one call; the descriptor itself stays blocking for reads without
    // a deadline.
    ssize_t got = ::recv(socket_.fd(), buffer, max, deadline ? MSG_DONTWAIT : 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(socket_.fd(), POLLIN, *deadline)) throwTimedOut("receive: time limit reached");
      continue;
    }
    throwErrno("recv");
  }
}

int SocketTransport::sendFlags() const {
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE would
  // by default end the process.
  return MSG_NOSIGNAL | (send_stall_limit_ || send_deadline_ ? MSG_DONTWAIT : 0);
}

bool SocketTransport::mayRetrySend() const {
  // Reads the errno of the failed send, so nothing may run between that call and this one. On
  // false, errno still holds the cause for the caller's throwErrno.
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  // Under a deadline: wait for room, but not past it.
  if (send_deadline_) {
    waitWritable();
    return true;
  }
  // Reached only without a deadline: when both limits are set, the deadline alone governs the
  // wait.
  if (!send_stall_limit_) return false;
  // The peer's window is full: wait for room, but no longer than the limit.
  if (waitReady(socket_.fd(), POLLOUT, std::chrono::steady_clock::now() + *send_stall_limit_)) return true;
  throwTimedOut("send: no progress within the time limit");
}

void SocketTransport::waitWritable() const {
  if (!waitReady(socket_.fd(), POLLOUT, *send_deadline_)) throwTimedOut("send: time limit reached");
}

void SocketTransport::send(std::string_view bytes) {
  // Under a deadline or a stall limit the socket is never waited on inside
  // send() itself, so that bytes trickling through cannot stretch the limit;
  // it is polled only when it has no room.
  while (!bytes.empty()) {
    if (send_deadline_ && !beforeDeadline(*send_deadline_)) throwTimedOut("send: time limit reached");
    ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), sendFlags());
    if (sent < 0) {
      if (mayRetrySend()) continue;
      throwErrno("send");
    }
    // The kernel may take only part: of 10000 bytes with 4096 taken, the next round sends the
    // remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void SocketTransport::sendBoth(std::string_view first, std::string_view second) {
  // Runs until `first` is gone; what is left of `second` then goes through send(). With 200 and
  // 1000 bytes, a write of 150 leaves 50 of `first` for another round, while a write of 500 uses
  // up `first` and 300 of `second`, leaving 700.
  while (!first.empty()) {
    // iovec has no const form; sendmsg only reads through these pointers.
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = second.empty() ? 1 : 2;
    if (send_deadline_ && !beforeDeadline(*send_deadline_)) throwTimedOut("send: time limit reached");
    ssize_t sent = ::sendmsg(socket_.fd(), &message, sendFlags());
    if (sent < 0) {
      if (mayRetrySend()) continue;
      throwErrno("sendmsg");
    }
    auto n = static_cast<std::size_t>(sent);
    if (n < first.size()) {
      first.remove_prefix(n);
      continue;
    }
    second.remove_prefix(n - first.size());
    first = {};
  }
  send(second);
}

// Ends only the sending side: the peer sees end of stream after the last byte, and its reply can
// still be received.
void SocketTransport::shutdownSend() { ::shutdown(socket_.fd(), SHUT_WR); }

// Wakes a thread blocked in recv on this socket. The descriptor stays open until the transport is
// destroyed, so its number cannot be reused under that thread.
void SocketTransport::shutdownBoth() { ::shutdown(socket_.fd(), SHUT_RDWR); }

// ---- Addresses and connecting --------------------------------------------------

sockaddr_in ipv4Address(const std::string& dotted, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The cast keeps only the low 16 bits, so the port's range has to be checked before this call.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, dotted.c_str(), &addr.sin_addr) != 1) {
    throw InternalError("not an IPv4 address: " + showText(dotted));
  }
  return addr;
}

std::optional<Endpoint> parseAuthority(const std::string& authority, int default_port) {
  // The last "@" ends the user information, which may itself contain "@" or ":".
  // "user:pw@host:8080" gives host "host" and port 8080.
  std::size_t at = authority.rfind('@');
  std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
  std::size_t colon = hostport.find(':');
  Endpoint out;
  out.host = hostport.substr(0, colon);
  out.port = default_port;
  // The host is not checked, so empty text yields an empty host with the default port.
  if (colon == std::string::npos) return out;
  std::string digits = hostport.substr(colon + 1);
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow. "host:" with
  // nothing after the colon is rejected, not given the default.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  out.port = port;
  return out;
}

Socket makeTcpSocket() {
  // Owned from here on, so the descriptor is closed if setsockopt fails and raises.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!sock.valid()) throwErrno("socket");
  int on = 1;
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) throwErrno("setsockopt SO_KEEPALIVE");
  return sock;
}

std::string resolveIPv4(const std::string& host) {
  in_addr direct{};
  if (inet_pton(AF_INET, host.c_str(), &direct) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_NODATA) throw UserError("openTCPConnection: no addresses in host entry for " + showText(host));
    throw UserError("openTCPConnection: host lookup failure for " + showText(host));
  }
  // Frees the list on the return inside the loop as well as on the throw after it.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    return text;
  }
  throw UserError("openTCPConnection: no addresses in host entry for " + showText(host));
}

Socket connectTcp(const std::string& host, int port, std::optional<std::chrono::milliseconds> limit) {
  Socket sock = makeTcpSocket();
  // The lookup runs before the send time-out is set, so `limit` bounds connect() alone.
  sockaddr_in addr = ipv4Address(resolveIPv4(host), port);
  const std::string what = "connect to " + host + ":" + std::to_string(port);
  // A blocking connect on Linux gives up after the send time-out with
  // EINPROGRESS; the time-out is cleared again for the caller's own use.
  auto setSendTimeout = [&](std::chrono::milliseconds t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    // Split into whole seconds and the rest: 2500 ms becomes 2 s and 500000 us.
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  };
  // At least 1 ms, because a zero time-out means no limit to the kernel.
  if (limit) setSendTimeout(std::max(*limit, std::chrono::milliseconds(1)));
  while (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (limit && (errno == EINPROGRESS || errno == EAGAIN)) throw std::system_error(ETIMEDOUT, std::generic_category(), what);
    throwErrno(what);
  }
  if (limit) setSendTimeout(std::chrono::milliseconds(0));
  return sock;
}

std::unique_ptr<PlainStream> openTCPConnection(const std::string& key, std::optional<std::chrono::milliseconds> limit) {
  std::optional<Uri> uri = Uri::parse(key);
  if (!uri || !uri->isAbsolute()) {
    throw InternalError("openTCPConnection: not an absolute URI " + showText(key) + " (KoL/HttpLowlevel:328:17-45)");
  }
  std::optional<Endpoint> endpoint = parseAuthority(uri->authority(), 80);
  if (!endpoint) {
    throw InternalError("openTCPConnection: cannot read host and port of " + showText(key) +
                        " (KoL/HttpLowlevel:329:17-75)");
  }
  Socket sock = connectTcp(endpoint->host, endpoint->port, limit);
  // No stall limit is passed on: `limit` covers the connect, and later sends block until the peer
  // takes the bytes.
  return std::make_unique<PlainStream>(std::make_unique<SocketTransport>(std::move(sock)));
}

// ---- The local server ------------------------------------------------------------

Socket listenTcp(const std::string& address, int port, int backlog) {
  if (port < 0 || port > 65535) throw InternalError("port outside 1..65535: " + std::to_string(port));
  sockaddr_in addr = ipv4Address(address, port);
  Socket sock = makeTcpSocket();
  int on = 1;
  // Must precede bind. It lets a restarted server take its port again while old connections still
  // sit in TIME_WAIT.
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throwErrno("setsockopt SO_REUSEADDR");
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throwErrno("bind " + address + ":" + std::to_string(port));
  }
  if (::listen(sock.fd(), backlog) != 0) throwErrno("listen");
  return sock;
}

std::string listenAddressSetting() {
  std::optional<std::string> value = getEnvSetting("QUORVEL_LISTEN_ADDRESS");
  // A setting that is present but empty counts as not set. The value is not looked up, so a name
  // such as "localhost" fails later in ipv4Address.
  return value && !value->empty() ? *value : "127.0.0.1";
}

int localPort(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throwErrno("getsockname");
  // The kernel stores the port in network byte order. For a listener bound to port 0 this is how
  // the chosen port is learned.
  return ntohs(addr.sin_port);
}

std::unique_ptr<PlainStream> acceptConnection(const Socket& listener) {
  while (true) {
    // Close-on-exec is set in the accept itself, so a process started by another thread at that
    // moment cannot inherit the descriptor.
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // The end of an answer larger than one segment must not wait for the
      // browser's delayed acknowledgement of what went before.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<PlainStream>(std::make_unique<SocketTransport>(Socket(fd)));
    }
    if (errno == EINTR) continue;
    throwErrno("accept");
  }
}

void writeResponse(PlainStream& conn, const Response& response) {
  // A stream that is already closed is skipped silently, without the log line a failed write
  // prints.
  if (conn.isClosed()) return;
  try {
    conn.connWrite(responseHeadText(response));
    conn.flushWith(response.body);
  } catch (const std::exception& e) {
    // The browser went away or stopped reading; the caller closes the
    // connection next.
    printLine(std::string("proxyError IO: ") + e.what());
  }
}

}  // namespace quorvel
