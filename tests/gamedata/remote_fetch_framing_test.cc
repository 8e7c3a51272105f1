// Remote fetches against broken peers and addresses without a port.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "base/exceptions.h"
#include "gamedata/data_download.h"
#include "gamedata/remote_fetch.h"
#include "tests/support/broken_replies.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_tls.h"

namespace quorvel {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;

template <class F>
std::string failureOf(F&& fetch) {
  try {
    fetch();
  } catch (const InternalError& e) {
    return e.message();
  }
  return "(no failure)";
}

TEST(RemoteFetchFraming, CutAndAmbiguousRepliesAreFailedFetches) {
  FakeHttpServer server;
  const struct {
    std::string reply, reason;
  } cases[] = {
      {testing::cutChunkedReply(), "malformed reply: ErrorMisc \"connection closed after 9 of 256 bytes of a chunk\""},
      {testing::twoLengthsReply("5", "7", "helloXY"),
       "malformed reply: ErrorParse \"sendHTTP Conflicting Content-Length values 5 and 7\""},
      {testing::hugeLengthHead((64u << 20) + 1), "reply larger than the size limit"},
      {testing::hugeChunkHead((64u << 20) + 1), "reply larger than the size limit"},
  };
  for (const auto& c : cases) {
    server.addReply(FakeReply{c.reply, {}, true});
    EXPECT_EQ(failureOf([&] { fetchRemoteText(server.baseUrl() + "/f.txt"); }),
              "Download of " + server.baseUrl() + "/f.txt failed: " + c.reason);
  }
}

// A cut data file is never taken for the whole one: the mirror is asked.
TEST(RemoteFetchFraming, ACutDataFileFallsBackToTheMirror) {
  FakeHttpServer source;
  FakeHttpServer mirror;
  source.addReply(FakeReply{testing::cutChunkedReply(), {}, true});
  mirror.addReply(FakeReply{testing::httpReply(200, "OK", "whole file"), {}, true});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_data_file(source.baseUrl() + "/items.txt", mirror.baseUrl() + "/items.txt"), "whole file");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "load_data_file exception: InternalError \"Download of " + source.baseUrl() +
                "/items.txt failed: malformed reply: ErrorMisc \\\"connection closed after 9 of 256 bytes of a "
                "chunk\\\"\"\n");
}

// A service that takes the connection but never reads does not hold an
// upload: the write has the same limit as every wait.
TEST(RemoteFetchFraming, AStalledWriteFailsWithinTheLimit) {
  FakeHttpServer server;
  server.addReply(testing::neverReads());
  FetchLimits limits;
  limits.idle = std::chrono::milliseconds(300);
  limits.total = std::chrono::milliseconds(8000);  // room for encoding the form on a slow build
  const Params form = {{"log", std::string(16 << 20, 'x')}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { postRemoteForm(server.baseUrl() + "/up", form, limits); }),
            "Upload to " + server.baseUrl() + "/up failed: no progress within the limit: Connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.total);
}

// An address without a port uses its scheme's port; the HTTPS port setting
// belongs to the game login alone.
TEST(RemoteFetchFraming, AnAddressWithoutAPortUsesItsSchemesPort) {
  testing::TestCa ca;
  auto ctx = testing::loopbackServerContext(ca);
  FakeHttpServer::Options server_options;
  server_options.tls = ctx.get();
  FakeHttpServer login_port(server_options);
  login_port.addReply(FakeReply{testing::httpReply(200, "OK", "not the log service"), {}, true});
  ::setenv("QUORVEL_HTTPS_PORT", std::to_string(login_port.port()).c_str(), 1);
  ::setenv("QUORVEL_CA_FILE", ca.caFile().c_str(), 1);
  EXPECT_EQ(failureOf([] { postRemoteForm("https://127.0.0.1/quorvel/ascension-log", {{"a", "1"}}); }),
            "Upload to https://127.0.0.1/quorvel/ascension-log failed: connect to 127.0.0.1:443: Connection refused");
  EXPECT_EQ(failureOf([] { fetchRemoteText("http://127.0.0.1/x"); }),
            "Download of http://127.0.0.1/x failed: connect to 127.0.0.1:80: Connection refused");
  ::unsetenv("QUORVEL_HTTPS_PORT");
  ::unsetenv("QUORVEL_CA_FILE");
  EXPECT_EQ(login_port.connectionCount(), 0u);
}

}  // namespace
}  // namespace quorvel
