// In-memory connections for message-layer tests: a byte transport over a
// fixed input that hands out at most `chunk` bytes per receive (1 feeds the
// input one byte at a time) and records what is sent.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "http/conn_ops.h"

namespace quorvel::testing {

class StringTransport final : public ByteTransport {
 public:
  explicit StringTransport(std::string input, std::size_t chunk = 1 << 20);
  std::size_t receive(char* buffer, std::size_t max, std::optional<Deadline> deadline) override;
  void send(std::string_view bytes) override;
  // One call, like a gather write.
  void sendBoth(std::string_view first, std::string_view second) override;
  void shutdownSend() override {}
  void shutdownBoth() override {}

  std::string sent() const;
  std::size_t consumed() const;
  std::size_t sendCalls() const;
  std::size_t receiveCalls() const;

 private:
  mutable std::mutex mutex_;
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::string sent_;
  std::size_t send_calls_ = 0;
  std::size_t receive_calls_ = 0;
};

// A plain stream over a StringTransport; `transport` stays readable.
struct StringConn {
  explicit StringConn(std::string input, std::size_t chunk = 1 << 20);
  StringTransport* transport;  // owned by stream
  std::unique_ptr<PlainStream> stream;
  PlainStream& operator*() { return *stream; }
  std::string sent() const { return transport->sent(); }
};

}  // namespace quorvel::testing
