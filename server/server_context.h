// The server-wide objects that every browser connection reaches: the log
// queues, the request and chat queues, the session map, the data-ready flag
// and the GlobalRefStuff. Made once by the server main; safe for concurrent
// use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/host_check.h"
#include "http/uri.h"
#include "http/http_message.h"
#include "client/records.h"
#include "server/browser_sessions.h"

namespace quorvel {

using RequestHandler = std::function<Response(const Uri&, const std::optional<Params>&, const RefType&)>;

// Exactly one of response and failure is set.
struct HandlerOutcome {
  std::optional<Response> response;
  std::exception_ptr failure;
};

// One browser request queued for a worker, with the slot its outcome goes to.
struct QueueItem {
  Uri uri;
  std::optional<Params> form;
  RefType context;
  std::shared_ptr<LockedCell<HandlerOutcome>> result;
  // Who claims it first: the worker, to run it, or its browser thread, to
  // take it off the queue unrun after waiting too long.
  enum Stage : int { queued, started, withdrawn };
  std::shared_ptr<std::atomic<int>> stage = std::make_shared<std::atomic<int>>(queued);
  bool claim(Stage to) const { return claimStage(*stage, to); }
  static bool claimStage(std::atomic<int>& stage, Stage to) {
    int expected = queued;
    return stage.compare_exchange_strong(expected, to);
  }
};

// The game server the settings name, read once at start.
struct GameServerAddress {
  std::string text;          // QUORVEL_SERVER as given, or the default
  std::optional<Uri> uri;    // absent when the text does not parse
  std::string upstream_key;  // the session map's key: the proxy's, or the server's
  bool usable() const { return uri && uri->isAbsolute(); }
};

// The server-wide objects (see above); shared by every server thread.
struct ServerContext {
  std::shared_ptr<LogChan> log_chan;         // run by the log-action thread
  std::shared_ptr<LogChan> discarding_chan;  // dropped
  std::shared_ptr<LockedCell<std::vector<std::string>>> unread_list_cell;
  std::shared_ptr<GlobalRefStuff> global;
  std::shared_ptr<Channel<QueueItem>> request_queue;
  std::shared_ptr<Channel<QueueItem>> chat_queue;
  std::shared_ptr<SessionMap> sessions;
  std::atomic<bool> data_ready{false};
  // Set before the first connection is accepted; read only afterwards.
  AcceptedHosts accepted_hosts;
  GameServerAddress game_server;
  // How long a browser waits for its queued request to start.
  std::chrono::milliseconds queue_wait{0};
  // Called after a shutdown request was accepted, to wake the accept loop.
  std::function<void()> wake_accept_loop;
};

}  // namespace quorvel
