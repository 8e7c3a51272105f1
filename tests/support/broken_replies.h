// Replies and servers that break the rules of HTTP framing or stall, for the
// tests that show a broken peer never passes as a whole page nor holds a
// caller forever. Use the replies with FakeReply::close_after, so the cut is
// the end of the connection.
#pragma once

#include <cstdint>
#include <string>

#include "http/sockets.h"
#include "tests/support/fake_http_server.h"

namespace quorvel::testing {

// A chunked reply whose first chunk announces 256 bytes and the connection
// ends after the 9 bytes "nine byte".
std::string cutChunkedReply();
// A reply with two Content-Length headers, `first` and then `second`, and
// `body` after the head.
std::string twoLengthsReply(const std::string& first, const std::string& second, const std::string& body);
// The head of a reply announcing a body of `length` bytes, none of which follow.
std::string hugeLengthHead(std::uint64_t length);
// The head of a chunked reply and the size line of a chunk of `size` bytes,
// none of which follow.
std::string hugeChunkHead(std::uint64_t size);

// Takes the request's connection and never reads from it nor answers: a
// large request fills the socket buffers and the sender's writes stall.
FakeReply neverReads();

// A listener on 127.0.0.1 that never accepts: connects complete in the
// kernel's backlog, and nothing is ever sent back (no TLS handshake either).
class MuteListener {
 public:
  MuteListener();
  int port() const { return port_; }

 private:
  Socket socket_;
  int port_ = 0;
};

}  // namespace quorvel::testing
