/*
 * Wires a request context to a fake game server and answers that server's requests by path. The
 * constructor installs handle() as the server's handler, then fills the connection, session and
 * processing parts of `ref` so that page and status requests go to that server. Routes and the
 * status text are changed by the test while requests come in on the server's threads, so both are
 * kept under mutex_. Log lines wait in log_chan as actions until flushLogs() runs them, which is
 * why the log getters flush before they read.
 */
#include "tests/support/game_client_env.h"

#include <thread>

#include "client/connection_manager.h"
#include "client/game_api.h"
#include "client/page_request.h"
#include "client/text_logs.h"
#include "tests/support/memory_logs.h"

namespace quorvel::testing {

// Cuts between the first and the last space: in "GET /main.php?x=1 HTTP/1.1" these are at 3 and
// 17, which leaves the 13 characters "/main.php?x=1". A target that does not parse as a URI is
// given back unchanged.
std::string targetOf(const ReceivedRequest& request) {
  const std::string& line = request.request_line;
  const std::size_t a = line.find(' ') + 1;
  const std::string target = line.substr(a, line.rfind(' ') - a);
  std::optional<Uri> uri = Uri::parse(target);
  if (!uri) return target;
  return uri->path() + uri->query();
}

// The line break in the key ties the name to the start of a line, so "Host" does not match inside
// "X-Host". The match is case-sensitive and wants one space after the colon; of repeated headers
// the first counts.
std::string headerOf(const ReceivedRequest& request, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = request.head.find(key);
  if (at == std::string::npos) return "<none>";
  const std::size_t start = at + key.size();
  return request.head.substr(start, request.head.find("\r\n", start) - start);
}

FakeReply redirectReply(const std::string& location, const Headers& extra, const std::string& body) {
  Headers headers{{"Location", location}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return FakeReply{httpReply(302, "Found", body, headers)};
}

GameClientEnv::GameClientEnv() {
  status_json_ =
      R"({"status":{"name":"Bob","turnsplayed":"1234","ascensions":"11","daysthisrun":"3","pwd":"0123abcd"},)"
      R"("inventory":{"2":"5","7":1}})";
  server.setHandler([this](const ReceivedRequest& r) { return handle(r); });

  // Both log channels are the same object, so one flushLogs() drains them both.
  ref.log_stuff.log_chan = log_chan;
  ref.log_stuff.main_log_chan = log_chan;
  ref.global_stuff = globalsWithMemoryLogs();

  ConnectionType conn;
  conn.cookie = "PHPSESSID=abc123";
  conn.user_agent = "TestAgent/1.0";
  conn.server_uri = *Uri::parse(server.baseUrl() + "/");
  conn.last_request_time = std::make_shared<SharedCell<TimePoint>>(TimePoint{});
  conn.conn_label = std::string("s");  // not = "s": g++ 12 warns (-Wrestrict, a false positive) on that
  conn.connchan = makeConnChan(server.upstreamKey());
  ref.other_stuff.connection = conn;

  auto session = std::make_shared<SessionDataType>();
  // The slot starts without a value, which makes the first status reader fetch it.
  session->status_slot_cell = std::make_shared<SharedCell<StatusSlotPtr>>(std::make_shared<StatusSlot>(StatusValue{}));
  session->last_api_status = std::make_shared<SharedCell<std::optional<std::string>>>();
  ref.other_stuff.session_data = session;

  auto processing = std::make_shared<ProcessingRefStuff>();
  processing->http_request = httpreq;
  processing->retrieve_page = [](const RefType& r, const Uri& uri, const std::optional<Params>& form) {
    // Logged before the request is made, so a request that throws still leaves its line.
    log_retrieved_file(r, uri.text(), form, uri);
    return httpreq(r, uri, form, true);
  };
  // The status of the current page, fetched by its first reader.
  processing->status_getter = [](const RefType& r, const std::string& label) {
    // Holds its own copy of the context, as the getter may run after the caller's reference is
    // gone. The label stored is that of the reader that fetched; later readers of the same slot
    // get that label, not their own.
    return std::function<std::pair<std::string, std::string>()>([r, label] {
      StatusSlotPtr slot = r.session_data().status_slot_cell->get();
      StatusValue value = slot->take();
      try {
        if (!value) {
          value = std::make_pair(getStatus(r), label);
          r.session_data().last_api_status->set(value->first);
        }
      } catch (...) {
        // When getStatus() throws, the value put back is still empty, so the next reader tries the
        // fetch again.
        slot->put(value);
        throw;
      }
      slot->put(value);
      return *value;
    });
  };
  ref.processing_stuff = processing;
}

GameClientEnv::~GameClientEnv() {
  // Let the status retrievals a test started reach the server, so that none
  // of them prints into a later test's captured output.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t seen = server.requests().size();
  // Ends when one 60 ms sleep brings no new request: counts of 3, 5, 5 take two sleeps. Steady
  // traffic ends it after about 2 s.
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::size_t now = server.requests().size();
    if (now == seen) break;
    seen = now;
  }
  // The manager's threads end once nothing refers to it.
  ref = RefType{};
  // Members are destroyed in reverse order of declaration, so the server would outlive the routes
  // and the mutex that handle() uses. Stopping it here joins its threads while both still exist.
  server.stop();
}

// A second route for a path replaces the first. A path given with a query would never match, since
// handle() looks up the part before '?'.
void GameClientEnv::route(const std::string& path, std::function<FakeReply(const ReceivedRequest&)> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(reply);
}

void GameClientEnv::setStatusJson(std::string json) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_json_ = std::move(json);
}

// Copies the route and the status text under the lock but calls the route after releasing it, so a
// route may block or call route() and setStatusJson() itself. A route for "/api.php" takes
// precedence over the status text.
FakeReply GameClientEnv::handle(const ReceivedRequest& request) {
  const std::string target = targetOf(request);
  const std::string path = target.substr(0, target.find('?'));
  std::function<FakeReply(const ReceivedRequest&)> reply;
  std::string status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = routes_.find(path);
    if (it != routes_.end()) reply = it->second;
    status = status_json_;
  }
  if (reply) return reply(request);
  if (path == "/api.php") return FakeReply{httpReply(200, "OK", status)};
  return FakeReply{httpReply(200, "OK", "page " + path)};
}

void GameClientEnv::flushLogs() {
  while (auto action = log_chan->read_for(std::chrono::milliseconds(0))) (*action)();
}

std::string GameClientEnv::httpLog() {
  flushLogs();
  return ref.global().http_log->contents();
}

std::string GameClientEnv::filesDownloadedLog() {
  flushLogs();
  return ref.global().files_downloaded_log->contents();
}

// Joined log by log, so the order of lines across different logs says nothing about time.
std::string GameClientEnv::allLogs() {
  flushLogs();
  const GlobalRefStuff& g = ref.global();
  return g.files_downloaded_log->contents() + g.timing_log->contents() + g.lua_log->contents() +
         g.http_log->contents();
}

std::vector<std::string> GameClientEnv::requestPaths() const {
  std::vector<std::string> out;
  for (const ReceivedRequest& r : server.requests()) out.push_back(targetOf(r));
  return out;
}

}  // namespace quorvel::testing
