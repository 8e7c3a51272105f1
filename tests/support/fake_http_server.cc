/*
 * Serves scripted HTTP/1.1 replies over plain TCP or TLS and keeps what each connection sent, so
 * tests can check the exact bytes. One thread accepts connections and starts a thread for each,
 * which cuts the incoming bytes into requests, records them, and sends the next queued reply or
 * else the handler's. One mutex guards the queue, the records and the stop flag, and one condition
 * variable announces their changes both to tests that wait and to connections that are pausing.
 * stop() sets the flag, wakes the sleepers and joins the threads, and the destructor calls it.
 */
#include "tests/support/fake_http_server.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace quorvel::testing {
namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string headerLines(const Headers& headers) {
  std::string out;
  for (const Header& h : headers) out += h.name + ": " + h.value + "\r\n";
  return out;
}

// The end of the first line starting at `from` (after its "\n"), or npos.
std::size_t lineEnd(const std::string& buf, std::size_t from) {
  std::size_t lf = buf.find('\n', from);
  return lf == std::string::npos ? std::string::npos : lf + 1;
}

bool isBlank(const std::string& buf, std::size_t from, std::size_t end) {
  std::string line = buf.substr(from, end - from);
  return line == "\r\n" || line == "\n";
}

// Both offsets count from the start of the buffer. The bytes between them are the body as sent,
// including chunk size lines and trailers.
struct Framing {
  std::size_t head_end = 0;
  std::size_t end = 0;
};

// Where the first complete request in `buf` ends; absent when more is needed.
std::optional<Framing> requestEnd(const std::string& buf) {
  // Each call parses from the start and keeps no state, so the caller simply tries again after
  // appending more bytes.
  std::size_t pos = 0;
  std::optional<std::size_t> content_length;
  bool chunked = false;
  // The first line is the request line: it is neither searched for a header nor taken as the blank
  // line that ends the head.
  bool first = true;
  while (true) {
    std::size_t end = lineEnd(buf, pos);
    if (end == std::string::npos) return std::nullopt;
    if (!first && isBlank(buf, pos, end)) {
      pos = end;
      break;
    }
    if (!first) {
      std::string line = buf.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        // strtoull skips the leading space and stops at the carriage return, so " 12\r\n" gives
        // 12. When the header is repeated, the last value counts.
        if (name == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
      }
    }
    first = false;
    pos = end;
  }
  Framing f;
  f.head_end = pos;
  // Chunked framing takes precedence over a length. For "5\r\nhello\r\n0\r\n\r\n" the position
  // moves from the head's end by 3, 8, 10, 13 and finally 15 bytes.
  if (chunked) {
    while (true) {
      std::size_t end = lineEnd(buf, pos);
      if (end == std::string::npos) return std::nullopt;
      // Parsing stops at the first character that is no hex digit, so a chunk extension is
      // ignored: "1a;x=1" gives 26.
      std::size_t size = std::strtoull(buf.substr(pos, end - pos).c_str(), nullptr, 16);
      pos = end;
      if (size == 0) {
        // Trailer lines may follow the zero chunk, and the request ends only after the blank line
        // behind them.
        while (true) {
          std::size_t tend = lineEnd(buf, pos);
          if (tend == std::string::npos) return std::nullopt;
          bool blank = isBlank(buf, pos, tend);
          pos = tend;
          if (blank) break;
        }
        break;
      }
      if (buf.size() < pos + size) return std::nullopt;
      pos += size;
      // Skips the line break that follows the chunk's data and is not counted in its size.
      std::size_t after = lineEnd(buf, pos);
      if (after == std::string::npos) return std::nullopt;
      pos = after;
    }
  } else if (content_length) {
    if (buf.size() < pos + *content_length) return std::nullopt;
    pos += *content_length;
  }
  // With neither header there is no body, and end equals head_end.
  f.end = pos;
  return f;
}

}  // namespace

std::string httpReply(int code, const std::string& reason, const std::string& body, const Headers& headers) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + headerLines(headers) + "\r\n" + body;
}

// Nothing tells the client where the body ends, so pair this with close_after to let the end of
// the connection do it.
std::string httpReplyNoLength(int code, const std::string& reason, const std::string& body, const Headers& headers) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + headerLines(headers) + "\r\n" + body;
}

std::string httpChunkedReply(int code, const std::string& reason, const std::vector<std::string>& chunks,
                             const Headers& headers, const Headers& trailers) {
  char size[32];
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nTransfer-Encoding: chunked\r\n" +
                    headerLines(headers) + "\r\n";
  // An empty string in chunks would be written as size 0, which ends the body early for the
  // client; the closing zero chunk is added below.
  for (const std::string& chunk : chunks) {
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    out += std::string(size) + "\r\n" + chunk + "\r\n";
  }
  out += "0\r\n" + headerLines(trailers) + "\r\n";
  return out;
}

// Shared between its serving thread and conns_, which keeps the entry after the socket is closed
// so that tests can still read what arrived.
struct FakeHttpServer::Conn {
  int fd = -1;  // guarded by the server's mutex; -1 once closed
  std::size_t index = 0;
  std::string received;  // guarded by the server's mutex
  bool closed = false;
  std::string server_name;  // guarded by the server's mutex
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : options_(std::move(options)) {
  // A client that hangs up must not kill the test process while we write.
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  if (inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake server: cannot listen on " + options_.address + ": " + std::strerror(errno));
  }
  // The bind asked for port 0, so the port the kernel chose has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the accept thread uses the listening socket at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::baseUrl() const { return "http://" + options_.address + ":" + std::to_string(port_); }
std::string FakeHttpServer::upstreamKey() const { return baseUrl() + "/"; }

void FakeHttpServer::addReply(FakeReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(std::move(reply));
}

// Slows the reading of a request whose first 512 bytes contain needle: before each read the server
// pauses, then takes at most chunk bytes. A chunk of 0 stops reading altogether until stop(). An
// empty needle turns pacing off.
void FakeHttpServer::setReadPace(std::string needle, std::size_t chunk, std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex_);
  pace_needle_ = std::move(needle);
  pace_chunk_ = chunk;
  pace_pause_ = pause;
}

void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::size_t FakeHttpServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conns_.size();
}

std::size_t FakeHttpServer::tlsHandshakeFailures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshake_failures_;
}

std::string FakeHttpServer::tlsServerName(std::size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < conns_.size() ? conns_[connection]->server_name : std::string();
}

std::string FakeHttpServer::received(std::size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < conns_.size() ? conns_[connection]->received : std::string();
}

std::string FakeHttpServer::receivedAll() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& c : conns_) out += c->received;
  return out;
}

std::vector<ReceivedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool FakeHttpServer::waitForConnections(std::size_t n, std::chrono::milliseconds limit) const {
  // The wait releases the mutex, so connection threads can go on recording. The result is false if
  // the limit passes with fewer than n.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return conns_.size() >= n; });
}

bool FakeHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool FakeHttpServer::waitForClosed(std::size_t connection, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The size test comes first because the connection may not have been accepted yet.
  return changed_.wait_for(lock, limit,
                           [&] { return connection < conns_.size() && conns_[connection]->closed; });
}

void FakeHttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated call, such as the destructor's after an explicit stop(), ends here because the
    // accept thread is already joined.
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    for (const auto& c : conns_) {
      // shutdown wakes a thread blocked in a read, write or handshake, yet leaves the descriptor
      // open, since closing it belongs to serve().
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  // The accept thread goes first: it is the one that adds to threads_, so the loop below then
  // walks a vector that no longer changes.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void FakeHttpServer::acceptLoop() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit is how the loop comes back to look at stopping_ while nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // As a game server's front end does: without it a small reply sent
    // behind a large one waits for the peer's delayed acknowledgement
    // (about 40 ms), which swamps every figure measured against this server.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked again under the lock that guards conns_: a connection added after stop() walked
      // the list would never be shut down, and its thread could block the join.
      if (stopping_) {
        ::close(fd);
        return;
      }
      conn->index = conns_.size();
      conns_.push_back(conn);
    }
    changed_.notify_all();
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

// Queued replies go out in the order in which requests arrive, across all connections, and the
// handler answers once the queue is used up. have turns false when there is neither.
FakeReply FakeHttpServer::nextReply(const ReceivedRequest& request, bool& have) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    have = true;
    if (next_reply_ < replies_.size()) return replies_[next_reply_++];
    handler = handler_;
  }
  // Called with the lock released, so a handler may take its own mutex, be slow, or call this
  // server's methods without deadlock.
  if (handler) return handler(request);
  have = false;
  return {};
}

// Runs one connection from the handshake to the close. Each round picks a reply, reading a request
// first unless the reply forbids it, and leaving the loop for whatever reason leads to the same
// closing steps.
void FakeHttpServer::serve(std::shared_ptr<Conn> conn) {
  int fd = conn->fd;  // only this thread closes it
  SSL* ssl = nullptr;
  auto record = [&](const char* data, std::size_t n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conn->received.append(data, n);
    }
    changed_.notify_all();
  };
  auto receive = [&](char* buf, std::size_t max) -> long {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(max));
    return ::recv(fd, buf, max, 0);
  };
  auto sendAll = [&](const std::string& bytes) {
    std::size_t done = 0;
    // A call may take only part of the bytes, so this goes on from where the last one stopped. A
    // failed write returns false, which ends the connection.
    while (done < bytes.size()) {
      long n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                   : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto stopping = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  };

  bool handshake_ok = true;
  if (options_.tls) {
    ssl = SSL_new(options_.tls);
    SSL_set_fd(ssl, fd);
    // The handshake runs without the lock because it waits for the client. The server name is read
    // even when the handshake fails, so tests can see what a refusing client asked for.
    bool accepted = SSL_accept(ssl) == 1;
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(mutex_);
    if (name) conn->server_name = name;
    if (!accepted) {
      handshake_ok = false;
      ++handshake_failures_;
    }
  }

  std::string pending;
  char buf[16 * 1024];
  while (handshake_ok && !stopping()) {
    FakeReply reply;
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A reply that reads no request must be taken before the read below, which would otherwise
      // wait for one. It applies when it is at the front of the queue, to whichever connection
      // gets here first.
      if (next_reply_ < replies_.size() && !replies_[next_reply_].read_request) {
        reply = replies_[next_reply_++];
        have = true;
      }
    }
    if (!have) {
      std::optional<Framing> framing;
      bool eof = false;
      // pending is tested before reading, since a client that pipelines may have delivered the
      // next request along with the last one.
      while (!(framing = requestEnd(pending))) {
        std::size_t most = sizeof buf;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!pace_needle_.empty() && pending.substr(0, 512).find(pace_needle_) != std::string::npos) {
            if (pace_chunk_ == 0) {
              // Waiting on the condition variable rather than sleeping lets stop() end the pause
              // at once.
              changed_.wait(lock, [&] { return stopping_; });
            } else {
              changed_.wait_for(lock, pace_pause_, [&] { return stopping_; });
              most = std::min(most, pace_chunk_);
            }
            if (stopping_) {
              eof = true;
              break;
            }
          }
        }
        if (eof) break;
        long n = receive(buf, most);
        if (n <= 0) {
          eof = true;
          break;
        }
        record(buf, static_cast<std::size_t>(n));
        pending.append(buf, static_cast<std::size_t>(n));
      }
      if (eof) break;
      ReceivedRequest request;
      request.connection = conn->index;
      request.raw = pending.substr(0, framing->end);
      request.head = pending.substr(0, framing->head_end);
      request.body = pending.substr(framing->head_end, framing->end - framing->head_end);
      std::size_t first_end = request.head.find_first_of("\r\n");
      request.request_line = request.head.substr(0, first_end);
      // Removes just this request, so bytes of a following one stay for the next round.
      pending.erase(0, framing->end);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before a reply is chosen, so requests() also shows those that get no answer.
        requests_.push_back(request);
      }
      changed_.notify_all();
      reply = nextReply(request, have);
      if (!have) break;
    }
    if (reply.silent) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Holds the connection open without a word until stop().
      changed_.wait(lock, [&] { return stopping_; });
      break;
    }
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      // wait_for returns true only when the server is stopping; a delay that runs out returns
      // false and the reply is sent.
      if (changed_.wait_for(lock, reply.delay, [&] { return stopping_; })) break;
    }
    if (!sendAll(reply.bytes)) break;
    if (reply.close_after) break;
  }

  // Close gently: end our side first and take what the client still sends,
  // so that unread input does not turn our close into a reset that could
  // destroy the reply in the client's buffers.
  if (ssl && handshake_ok) SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  while (!stopping()) {
    pollfd p{fd, POLLIN, 0};
    // Draining ends after 100 ms without input, so a client that keeps its side open cannot hold
    // this thread.
    if (::poll(&p, 1, 100) <= 0) break;
    long n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Under TLS these bytes come straight from the socket, still encrypted, so they are kept out
    // of the record.
    if (!ssl) record(buf, static_cast<std::size_t>(n));
  }
  // SSL_set_fd leaves ownership of the descriptor with this thread, so freeing the session does
  // not close it.
  if (ssl) SSL_free(ssl);
  {
    // Closing and setting fd to -1 under one lock keeps stop() from shutting down a descriptor
    // number that the system has already given to something else.
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(fd);
    conn->fd = -1;
    conn->closed = true;
  }
  changed_.notify_all();
}

}  // namespace quorvel::testing
