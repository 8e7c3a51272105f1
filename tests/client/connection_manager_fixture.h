// The fixture of the connection manager's tests: a fake server, a manager
// to it, and helpers that send items and await their outcomes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/connection_manager.h"
#include "base/exceptions.h"
#include "http/request_builder.h"
#include "tests/support/fake_http_server.h"

namespace quorvel {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::ReceivedRequest;
using testing::httpReply;

// The path of a request line "GET http://host:port/path HTTP/1.1".
inline std::string pathOf(const ReceivedRequest& r) {
  const std::size_t a = r.request_line.find(' ') + 1;
  const std::string target = r.request_line.substr(a, r.request_line.rfind(' ') - a);
  return Uri::parse(target)->path();
}

// Answers every request with its own path as the body.
inline testing::FakeReply echo(const ReceivedRequest& r) { return FakeReply{httpReply(200, "OK", pathOf(r))}; }

struct Pending {
  std::string path;
  std::shared_ptr<ReplySlot> slot;
};

class ConnectionManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConnectionManager> manager(ConnectionManagerOptions options = {}) {
    return makeConnChan(server.upstreamKey(), std::move(options));
  }
  Pending send(ConnectionManager& m, const std::string& path, std::optional<Params> form = std::nullopt,
               bool without_effect = false) {
    const Uri uri = *Uri::parse(server.baseUrl() + path);
    auto [u, request] = buildRequest("agent", std::nullopt, uri, form, true);
    auto slot = std::make_shared<ReplySlot>();
    m.send(SendItem{u, request, slot, RefType{}, without_effect});
    return Pending{path, slot};
  }
  // The outcome of a slot; fails the test instead of hanging.
  static ReplyOutcome await(const Pending& p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<ReplyOutcome> o = p.slot->take_for(limit);
    if (!o) {
      ADD_FAILURE() << "no outcome for " << p.path;
      return ReplyOutcome::failed(std::make_exception_ptr(InternalError("no outcome")));
    }
    return *o;
  }
  static void expectBody(const Pending& p, const std::string& body) {
    ReplyOutcome o = await(p);
    ASSERT_TRUE(o.reply.has_value()) << p.path << ": " << [&] {
      try {
        o.get();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string();
    }();
    EXPECT_EQ(o.reply->body, body) << p.path;
  }
  std::vector<std::pair<std::size_t, std::string>> seen() const {
    std::vector<std::pair<std::size_t, std::string>> out;
    for (const ReceivedRequest& r : server.requests()) out.emplace_back(r.connection, pathOf(r));
    return out;
  }
  static bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  FakeHttpServer server;
};


// The failure text of an outcome; empty for a reply.
inline std::string failureText(const ReplyOutcome& o) {
  if (!o.failure) return {};
  try {
    std::rethrow_exception(o.failure);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "?";
}

}  // namespace quorvel
