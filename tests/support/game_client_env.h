// A request context wired to the real game-server client for its tests: a
// fake game server on 127.0.0.1, a connection manager to it, httpreq as the
// page request of the page road, a status getter that fetches the status
// once per page (as the request pipeline does), and in-memory text logs whose
// queued lines the test runs with flushLogs().
//
// One environment per test; it is used from the test's thread (the client's
// own threads only queue log actions).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/records.h"
#include "tests/support/fake_http_server.h"

namespace quorvel::testing {

class GameClientEnv {
 public:
  GameClientEnv();
  ~GameClientEnv();
  GameClientEnv(const GameClientEnv&) = delete;
  GameClientEnv& operator=(const GameClientEnv&) = delete;

  // Replies by path (without query); paths without one get 200 and the body
  // "page <path>". The status API is answered from `status_json`.
  void route(const std::string& path, std::function<FakeReply(const ReceivedRequest&)> reply);
  void setStatusJson(std::string json);

  // Runs every queued log action; returns the lines of one log.
  void flushLogs();
  std::string httpLog();
  std::string filesDownloadedLog();
  std::string allLogs();

  std::vector<std::string> requestPaths() const;  // in arrival order, with query

  FakeHttpServer server;
  RefType ref;
  std::shared_ptr<LogChan> log_chan = std::make_shared<LogChan>();

 private:
  FakeReply handle(const ReceivedRequest& request);
  mutable std::mutex mutex_;
  std::map<std::string, std::function<FakeReply(const ReceivedRequest&)>> routes_;
  std::string status_json_;
};

// The target path (with query) of a received request line.
std::string targetOf(const ReceivedRequest& request);
// The value of a request's header `name`, or "<none>".
std::string headerOf(const ReceivedRequest& request, const std::string& name);
// A 302 reply to `location` with `extra` headers after Location.
FakeReply redirectReply(const std::string& location, const Headers& extra = {}, const std::string& body = "");

}  // namespace quorvel::testing
