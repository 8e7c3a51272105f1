// The scripted fake server that the other tests rely on.
#include "tests/support/fake_http_server.h"

#include <gtest/gtest.h>

#include "http/http_reader.h"
#include "http/sockets.h"

namespace quorvel {
namespace {

using namespace quorvel::testing;

// The body decides the method: without one the request is a GET with no Content-Length, with one
// it is a POST whose Content-Length tells the server where the body ends. The url must parse,
// since the result is dereferenced unchecked.
Request request(const std::string& url, const std::string& body = "") {
  Request r;
  r.uri = *Uri::parse(url);
  r.method = body.empty() ? "GET" : "POST";
  r.headers = {{"Host", "x"}};
  if (!body.empty()) r.headers.push_back({"Content-Length", std::to_string(body.size())});
  r.body = body;
  return r;
}

// Sends one request and reads its reply. The flush comes before the read, because the server
// answers only what has reached it.
HttpResult<Response> exchange(PlainStream& conn, const Request& r) {
  conn.connWrite(requestHeadText(r));
  conn.connWrite(r.body);
  conn.connFlush();
  return switchResponse(conn, true, true, readResponseHead(conn), r);
}

TEST(FakeHttpServer, AnswersPipelinedRequestsInOrderAndRecordsBytes) {
  FakeHttpServer server;
  server.addReply(httpReply(200, "OK", "first"));
  server.addReply(FakeReply{httpChunkedReply(200, "OK", {"sec", "ond"}), std::chrono::milliseconds(50)});
  auto conn = openTCPConnection(server.upstreamKey());
  Request a = request("http://x/a", "body-a");
  Request b = request("http://x/b");
  // Both requests go out in one write before any reply is read. The server has to count the 6
  // bytes of "body-a" to find where the second request begins.
  conn->connWrite(requestHeadText(a) + a.body + requestHeadText(b));
  conn->connFlush();
  auto ra = switchResponse(*conn, true, true, readResponseHead(*conn), a);
  auto rb = switchResponse(*conn, true, true, readResponseHead(*conn), b);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra.value().body, "first");
  EXPECT_EQ(rb.value().body, "second");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "body-a");
  EXPECT_EQ(requests[1].request_line, "GET http://x/b HTTP/1.1");
  EXPECT_EQ(server.received(0), requestHeadText(a) + a.body + requestHeadText(b));
}

TEST(FakeHttpServer, CloseEarlySilenceHandlerAndEmptyQueue) {
  FakeHttpServer server;
  server.addReply(FakeReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", {}, true});
  // Replies are used up in order, one per connection below: the first block gets the short body,
  // the second gets this silence.
  server.addReply(FakeReply{"", {}, false, true});  // silent
  {
    auto conn = openTCPConnection(server.upstreamKey());
    auto r = exchange(*conn, request("http://x/"));
    // Closed before the promised length: a truncated reply is a failed read.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(showHttpFailure(r.failure()), "ErrorMisc \"connection closed after 5 of 10 body bytes\"");
  }
  {
    auto conn = openTCPConnection(server.upstreamKey());
    // The deadline ends the wait; with a silent server and an open connection the read would have
    // nothing else to stop it.
    conn->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(150));
    EXPECT_THROW(exchange(*conn, request("http://x/")), std::system_error);  // nothing comes
  }
  // Both queued replies are spent by now, so the handler answers from here on.
  server.setHandler([](const ReceivedRequest& r) {
    return FakeReply{httpReply(200, "OK", r.request_line)};
  });
  {
    auto conn = openTCPConnection(server.upstreamKey());
    auto r = exchange(*conn, request("http://x/dynamic"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().body, "GET http://x/dynamic HTTP/1.1");
  }
  FakeHttpServer empty;
  auto conn = openTCPConnection(empty.upstreamKey());
  EXPECT_THROW(exchange(*conn, request("http://x/")), std::system_error);  // closed: end of input
}

TEST(FakeHttpServer, ReplyWithoutRequestAndAnotherLoopbackAddress) {
  FakeHttpServer::Options other;
  other.address = "127.0.0.2";
  FakeHttpServer server(other);
  EXPECT_EQ(server.baseUrl(), "http://127.0.0.2:" + std::to_string(server.port()));
  server.addReply(FakeReply{"", {}, true, false, false});  // closes on connect
  auto conn = openTCPConnection(server.upstreamKey());
  EXPECT_TRUE(server.waitForClosed(0));
  // A plain read at the end of input gives an empty string, where exchange() throws because it
  // needs a reply head.
  EXPECT_EQ(conn->connReadBlock(1), "");
}

}  // namespace
}  // namespace quorvel
