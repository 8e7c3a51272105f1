// A scripted HTTP server on loopback for tests.
//
// It accepts any number of connections, reads each request (head, then a body
// by Content-Length or chunked coding), records every raw byte received per
// connection, and answers each request with the next canned reply of one
// queue shared by all connections, in order. A reply can be delayed, can close
// the connection after it (or instead of answering), and can keep the
// connection silent until the server stops. When the queue is empty the
// handler (if set) makes the reply, else the connection is closed.
//
// With a TLS context (see test_tls.h) every accepted connection is wrapped in
// TLS; a failed handshake is counted and the connection dropped, and the
// recorded bytes are the decrypted application data only.
//
// All members are safe for concurrent use. The destructor stops the server:
// silent connections are released, every thread is joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_message.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quorvel::testing {

struct FakeReply {
  std::string bytes;                    // sent exactly as given (may be empty)
  std::chrono::milliseconds delay{0};   // wait before sending
  bool close_after = false;             // close the connection after sending
  bool silent = false;                  // send nothing; hold the connection until stop
  bool read_request = true;             // false: answer without reading a request first
};

// Reads the request, then closes the connection without a byte of reply.
inline FakeReply dropBeforeReply() { return FakeReply{"", {}, true}; }
// Holds the connection without ever reading from it, until the server stops.
inline FakeReply neverRead() { return FakeReply{"", {}, false, true, false}; }

// A complete reply with Content-Length. Headers come after Content-Length.
std::string httpReply(int code, const std::string& reason, const std::string& body, const Headers& headers = {});
// A reply without Content-Length or chunked coding (the body ends with the
// connection: use with close_after).
std::string httpReplyNoLength(int code, const std::string& reason, const std::string& body,
                              const Headers& headers = {});
// A chunked reply: one chunk per element of `chunks`, then the last chunk,
// `trailers` and the empty line.
std::string httpChunkedReply(int code, const std::string& reason, const std::vector<std::string>& chunks,
                             const Headers& headers = {}, const Headers& trailers = {});

// One request as received.
struct ReceivedRequest {
  std::size_t connection = 0;  // index of its connection, in accept order
  std::string raw;             // head and body bytes as received
  std::string head;            // up to and including the empty line
  std::string body;            // the body bytes (chunked: as framed on the wire)
  std::string request_line;    // without its line end
};

// Runs an accept thread and one thread per accepted connection, joined by the destructor.
class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const ReceivedRequest&)>;

  struct Options {
    std::string address = "127.0.0.1";  // 127.0.0.2 stands for another host
    ssl_ctx_st* tls = nullptr;          // borrowed; must outlive the server
  };

  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return options_.address; }
  // "http://address:port" (no trailing slash).
  std::string baseUrl() const;
  // The upstream key of a connection manager: "http://address:port/".
  std::string upstreamKey() const;

  void addReply(FakeReply reply);
  void addReply(std::string bytes) { addReply(FakeReply{std::move(bytes)}); }
  void setHandler(Handler handler);
  // Requests whose first bytes contain `needle` are read at a trickle:
  // `chunk` bytes each `pause`, or, with a chunk of 0, not at all until stop.
  void setReadPace(std::string needle, std::size_t chunk, std::chrono::milliseconds pause);

  std::size_t connectionCount() const;
  std::size_t tlsHandshakeFailures() const;
  // The server name (SNI) the client sent on a TLS connection; empty if none.
  std::string tlsServerName(std::size_t connection) const;
  // Every byte received on one connection so far.
  std::string received(std::size_t connection) const;
  // All bytes received on all connections, in accept order.
  std::string receivedAll() const;
  std::vector<ReceivedRequest> requests() const;

  // Wait (at most `limit`) until the counts are reached; false on time-out.
  bool waitForConnections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits until connection `connection` has been closed by the peer or by us.
  bool waitForClosed(std::size_t connection, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  void stop();

 private:
  struct Conn;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
  FakeReply nextReply(const ReceivedRequest& request, bool& have);

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string pace_needle_;
  std::size_t pace_chunk_ = 0;
  std::chrono::milliseconds pace_pause_{0};
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<FakeReply> replies_;
  std::size_t next_reply_ = 0;
  Handler handler_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<ReceivedRequest> requests_;
  std::size_t handshake_failures_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace quorvel::testing
