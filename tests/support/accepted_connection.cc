/*
 * Sets up both ends of one loopback TCP connection on a single thread: connect() completes from
 * the listener's backlog, so it can return before acceptConnection() runs. TearDown closes only
 * the raw client descriptor.
 */
#include "tests/support/accepted_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::testing {

void AcceptedConnectionTest::SetUp() {
  listener_ = listenTcp("127.0.0.1", 0);
  client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(localPort(listener_)));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  server_ = acceptConnection(listener_);
}

void AcceptedConnectionTest::TearDown() { close(client_); }

}  // namespace quorvel::testing
