/*
 * Moves bytes over a non-blocking TCP socket under an idle limit and a total limit. The
 * constructor fixes the total deadline and connects; receive and send try the system call first
 * and go to wait() only when it would block. wait() therefore holds all the timing, for connecting
 * too.
 */
#include "http/timed_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/system_error.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

void setNonBlocking(int fd) {
  // Reads the flags first so that the ones already set survive.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throwErrno("fcntl");
}

[[noreturn]] void throwTimedOut(const char* what) {
  throw std::system_error(std::make_error_code(std::errc::timed_out), what);
}

// An absent deadline means no limit, so the other one wins.
std::optional<Deadline> earlier(std::optional<Deadline> a, std::optional<Deadline> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

TimedSocket::TimedSocket(const std::string& host, int port, std::optional<TimeLimits> limits) {
  if (!limits) {
    socket_ = connectTcp(host, port);
    // Still needed without limits: receive() can be given a deadline, which only wait() enforces.
    setNonBlocking(socket_.fd());
    return;
  }
  idle_ = limits->idle;
  // Set before the lookup, so time spent resolving the name counts towards the total.
  end_ = Clock::now() + limits->total;
  const sockaddr_in addr = ipv4Address(resolveIPv4(host), port);
  socket_ = makeTcpSocket();
  setNonBlocking(socket_.fd());
  if (::connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
  // An interrupted connect goes on in the background, as one in progress.
  const std::string what = "connect to " + host + ":" + std::to_string(port);
  if (errno != EINPROGRESS && errno != EINTR) throwErrno(what);
  wait(POLLOUT);
  // Writable only means that the connect has finished; SO_ERROR tells whether it succeeded.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(socket_.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) throwSystemError(error, what);
}

void TimedSocket::wait(short events, std::optional<Deadline> extra) const {
  while (true) {
    std::optional<Deadline> until = earlier(end_, extra);
    // Which limit ends this wait decides what its passing is called.
    bool idle_ends = false;
    // With 30 s idle and 10 s left in total, the total ends the wait; with 60 s left, the idle
    // limit does. It starts afresh in each round.
    if (idle_ && (!until || Clock::now() + *idle_ < *until)) {
      until = Clock::now() + *idle_;
      idle_ends = true;
    }
    // Without any limit, poll waits indefinitely.
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) throwTimedOut("time limit passed");
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{socket_.fd(), events, 0};
    const int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return;
    if (rc == 0) throwTimedOut(idle_ends ? "no progress within the limit" : "time limit passed");
    if (errno != EINTR) throwErrno("poll");
  }
}

std::size_t TimedSocket::receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) {
  while (true) {
    // Bytes already there are returned without looking at any deadline.
    const ssize_t got = ::recv(socket_.fd(), buffer, max, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLIN, deadline);
    } else if (errno != EINTR) {
      throwErrno("recv");
    }
  }
}

void TimedSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLOUT);
    } else if (errno != EINTR) {
      throwErrno("send");
    }
  }
}

void TimedSocket::shutdownSend() { ::shutdown(socket_.fd(), SHUT_WR); }

void TimedSocket::shutdownBoth() { ::shutdown(socket_.fd(), SHUT_RDWR); }

}  // namespace quorvel
