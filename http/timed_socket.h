// A TCP connection whose every wait keeps the time limits of one exchange:
// no single wait for progress longer than the idle limit, and nothing at all
// after the end of the whole exchange. Without limits it waits as long as the
// peer takes. The socket is non-blocking; the TLS connection drives it
// through wait().
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/conn_ops.h"
#include "http/sockets.h"

namespace quorvel {

// The time limits of one exchange over a TimedSocket.
struct TimeLimits {
  // The whole exchange, from the host look-up to the last reply byte.
  std::chrono::milliseconds total;
  // Longest wait for any progress: connecting, or the next bytes.
  std::chrono::milliseconds idle;
};

// The limits of a single exchange with the game server (the login, plain
// requests outside the connection managers): as long without progress as a
// connection manager waits for a reply, four times that in all.
inline constexpr TimeLimits kSingleExchangeLimits{std::chrono::minutes(4), std::chrono::minutes(1)};

// Safe for one reading and one writing thread at once, as ByteTransport
// allows; the limits are fixed at construction.
class TimedSocket final : public ByteTransport {
 public:
  // Looks up `host` (as resolveIPv4) and connects to host:port; the limits
  // run from now. Without limits it connects as connectTcp (a failure is
  // "connect to host:port"); within them a failure is std::system_error
  // "connect to host:port" too, and a connect that takes too long times out
  // as wait().
  TimedSocket(const std::string& host, int port, std::optional<TimeLimits> limits);

  int fd() const { return socket_.fd(); }
  // From now on no limit of its own: every wait lasts as long as the peer
  // takes or until the deadline its caller gives. For a connection that
  // outlives one exchange; call before a second thread uses the socket.
  void dropLimits() {
    idle_.reset();
    end_.reset();
  }
  // Waits until the socket is ready for `events` (poll() events), also no
  // longer than `extra`. Raises std::errc::timed_out: "no progress within the
  // limit" when the wait for progress ran out, "time limit passed" when the
  // whole exchange's time (or `extra`) did.
  void wait(short events, std::optional<Deadline> extra = std::nullopt) const;

  std::size_t receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) override;
  void send(std::string_view bytes) override;
  void shutdownSend() override;
  void shutdownBoth() override;

 private:
  Socket socket_;
  std::optional<std::chrono::milliseconds> idle_;
  std::optional<Deadline> end_;
};

}  // namespace quorvel
