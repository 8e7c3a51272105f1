/*
 * Plays a peer from memory: input is handed out in limited pieces and sent bytes are collected.
 * The stream owns the transport, while the test keeps a raw pointer to it for queries. One mutex
 * covers position, output and counters, so those queries may come from another thread.
 */
#include "tests/support/string_conn.h"

#include <algorithm>
#include <cstring>

namespace quorvel::testing {

StringTransport::StringTransport(std::string input, std::size_t chunk) : input_(std::move(input)), chunk_(chunk) {}

std::size_t StringTransport::receive(char* buffer, std::size_t max, std::optional<Deadline>) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++receive_calls_;
  // Ten input bytes with chunk 4 and a large max come out as 4, 4, 2, then 0 on further calls,
  // without blocking.
  std::size_t n = std::min({max, chunk_, input_.size() - pos_});
  std::memcpy(buffer, input_.data() + pos_, n);
  pos_ += n;
  return n;
}

void StringTransport::send(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.append(bytes);
  ++send_calls_;
}

void StringTransport::sendBoth(std::string_view first, std::string_view second) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.append(first);
  sent_.append(second);
  ++send_calls_;
}

std::size_t StringTransport::receiveCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receive_calls_;
}

std::string StringTransport::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::size_t StringTransport::consumed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pos_;
}

std::size_t StringTransport::sendCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return send_calls_;
}

StringConn::StringConn(std::string input, std::size_t chunk) {
  auto owned = std::make_unique<StringTransport>(std::move(input), chunk);
  // Taken before the move, which leaves owned null.
  transport = owned.get();
  stream = std::make_unique<PlainStream>(std::move(owned));
}

}  // namespace quorvel::testing
