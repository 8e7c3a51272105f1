// The five operations through which the HTTP message layer talks to a
// connection, with the two kinds of connection: the buffered plain stream over
// a socket (game-server connections and browser connections) and `SslConn`,
// the TLS connection of one HTTPS exchange.
//
// Failures of the transport are raised as std::system_error: errno codes for
// the platform's own, and streamErrorCategory() codes for the end of the
// input, an over-long line, a closed stream and TLS failures. They are never
// turned into message-layer results here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvel {

// The stream failures of our own, in streamErrorCategory().
enum class StreamErrc {
  end_of_file = 1,    // a line was required and the input ended
  line_too_long = 2,  // a line exceeded the caller's limit
  closed = 3,         // the stream was closed by our side
  tls_failure = 4,    // the TLS library reported a failure
};
const std::error_category& streamErrorCategory();
std::system_error streamError(StreamErrc code, const std::string& what);
// True for a system_error of streamErrorCategory() with that code.
bool isStreamError(const std::system_error& e, StreamErrc code);

using Deadline = std::chrono::steady_clock::time_point;

// The interface of a connection. The public functions are the five
// operations; kinds implement the do* hooks. Text and bytes correspond one to
// one: nothing is decoded or encoded.
class ConnFunctionsBundle {
 public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  virtual ~ConnFunctionsBundle() = default;

  // n bytes; fewer only when a plain stream's input ends first. A negative n
  // raises std::errc::invalid_argument.
  std::string connReadBlock(std::int64_t n);
  // One line including its line end: the line feed is kept (a carriage
  // return before it stays), a last line without one gets one. A line longer
  // than `limit` bytes raises StreamErrc::line_too_long; at the end of the
  // input raises StreamErrc::end_of_file.
  std::string connReadLine(std::size_t limit = kNoLimit);
  // Whether the line connReadLine last handed back ended at the end of the
  // input, its line feed added (false for kinds that cannot tell).
  virtual bool lastLineEndedAtInputEnd() const { return false; }
  void connWrite(std::string_view text);
  void connFlush();
  // Everything until the end of the input.
  std::string connGetContents();

 protected:
  virtual std::string doReadBlock(std::size_t n) = 0;
  virtual std::string doReadLine(std::size_t limit) = 0;
  virtual void doWrite(std::string_view text) = 0;
  virtual void doFlush() = 0;
  virtual std::string doGetContents() = 0;
};

// The raw byte transport under a plain stream: a socket, or a test's script.
// receive() and send() may be called from two threads at once (one reader,
// one writer); shutdownBoth() from any thread.
class ByteTransport {
 public:
  virtual ~ByteTransport() = default;
  // Up to `max` bytes (max > 0); 0 means the end of the input. With a
  // deadline, waits no longer than it and then raises std::errc::timed_out.
  virtual std::size_t receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) = 0;
  // Sends all of `bytes` or raises.
  virtual void send(std::string_view bytes) = 0;
  // Sends all of `first`, then all of `second`, or raises. A transport that
  // can gathers both into one call, so that a reply leaves as one write.
  virtual void sendBoth(std::string_view first, std::string_view second) {
    send(first);
    send(second);
  }
  virtual void shutdownSend() = 0;
  // Ends both directions and wakes a blocked receive(); the descriptor itself
  // is released when the transport is destroyed, so no other thread can ever
  // reach a reused descriptor number.
  virtual void shutdownBoth() = 0;
};

// A buffered byte stream over a transport. Safe for one reading thread and
// one writing thread at once (separate buffers and locks); close() may be
// called from any thread.
class PlainStream final : public ConnFunctionsBundle {
 public:
  explicit PlainStream(std::unique_ptr<ByteTransport> transport);
  ~PlainStream() override;
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  // Reads after `deadline` raise std::errc::timed_out; nullopt removes it.
  void setReadDeadline(std::optional<Deadline> deadline);
  bool lastLineEndedAtInputEnd() const override { return last_line_cut_.load(); }
  // Ends the stream; later operations raise StreamErrc::closed. Idempotent.
  void close();
  bool isClosed() const { return closed_.load(); }
  // Sends buffered output, then ends our sending direction.
  void shutdownSend();
  // connFlush with `tail` after the buffered output, sent together in one
  // transport call (see ByteTransport::sendBoth); `tail` is not copied.
  void flushWith(std::string_view tail);
  ByteTransport& transport() { return *transport_; }

 protected:
  std::string doReadBlock(std::size_t n) override;
  std::string doReadLine(std::size_t limit) override;
  void doWrite(std::string_view text) override;
  void doFlush() override;
  // Reads to the end of the input, then closes the stream (also on failure).
  std::string doGetContents() override;

 private:
  // Refills the read buffer; false at the end of the input. Read lock held.
  bool fill();
  std::optional<Deadline> readDeadline();
  void checkOpen() const;

  std::unique_ptr<ByteTransport> transport_;
  std::atomic<bool> closed_{false};
  std::mutex read_mutex_;
  std::string read_buffer_;
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;  // bytes of read_buffer_ that were received
  std::atomic<bool> last_line_cut_{false};
  std::mutex deadline_mutex_;
  std::optional<Deadline> read_deadline_;
  std::mutex write_mutex_;
  std::string write_buffer_;
};

// The record layer under an `SslConn`: one TLS session over a socket.
class TlsChannel {
 public:
  virtual ~TlsChannel() = default;
  // The next block of application data; never empty. At the end of the TLS
  // stream raises StreamErrc::end_of_file (a read must not wait for more).
  virtual std::string receiveBlock() = 0;
  // One application-data send of all of `bytes`.
  virtual void send(std::string_view bytes) = 0;
};

// The TLS connection of one HTTPS exchange. Output is kept until a flush,
// received bytes until they are read. Every operation runs under the
// connection's lock (held during the network wait) and computes a new state
// that replaces the old one only when the operation succeeds.
class SslConn final : public ConnFunctionsBundle {
 public:
  explicit SslConn(std::unique_ptr<TlsChannel> tls_context);

  TlsChannel& channel() { return *tls_context_; }
  // Copies of the state, for tests.
  std::vector<std::string> pendingOutput();
  std::string inputBuffer();

 protected:
  std::string doReadBlock(std::size_t n) override;
  std::string doReadLine(std::size_t limit) override;
  void doWrite(std::string_view text) override;
  void doFlush() override;
  // Always raises UserError "SslConn:connGetContents should not be called".
  std::string doGetContents() override;

 private:
  std::mutex mutex_;
  std::unique_ptr<TlsChannel> tls_context_;
  std::vector<std::string> pending_output_;
  std::string input_buffer_;
};

// Closes a browser connection gracefully: flush, end our sending direction
// (the browser sees the end of the response), drain what the browser still
// sends (in blocks, whatever it holds) until it closes or `drain_limit`
// passes, then close. Errors are
// ignored; afterwards the stream counts as closed, and its descriptor is
// released when the stream is destroyed.
void closeConnection(PlainStream& conn,
                     std::chrono::milliseconds drain_limit = std::chrono::milliseconds(2000));

}  // namespace quorvel
