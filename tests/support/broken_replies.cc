/*
 * Builds HTTP replies as plain strings whose framing is cut short or doubled, and sets up peers
 * that stall, so that a client's limits can be tested without a real faulty server.
 */
#include "tests/support/broken_replies.h"

#include <cstdio>

namespace quorvel::testing {

std::string cutChunkedReply() {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nnine byte";
}

std::string twoLengthsReply(const std::string& first, const std::string& second, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + first + "\r\nContent-Length: " + second + "\r\n\r\n" + body;
}

std::string hugeLengthHead(std::uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string hugeChunkHead(std::uint64_t size) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(size));
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(hex) + "\r\n";
}

FakeReply neverReads() {
  FakeReply reply;
  reply.read_request = false;
  reply.silent = true;
  return reply;
}

// Port 0 lets the kernel pick a free port. socket_ is declared before port_, so it is already
// listening when localPort reads the number back.
MuteListener::MuteListener() : socket_(listenTcp("127.0.0.1", 0)), port_(localPort(socket_)) {}

}  // namespace quorvel::testing
