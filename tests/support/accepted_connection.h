// A test fixture with a real loopback connection: a client socket connected
// to a listener on 127.0.0.1 (port 0), and the server side as accepted by
// acceptConnection(). The client descriptor is closed after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "http/sockets.h"

namespace quorvel::testing {

class AcceptedConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Socket listener_;
  int client_ = -1;
  std::unique_ptr<PlainStream> server_;
};

}  // namespace quorvel::testing
