// The connection manager: the game-server requests of one road of one
// browser session, pipelined in queue order over one kept-alive connection
// (plain TCP, or verified TLS to an https server), with the replies handed
// back in the same order.
//
// A caller makes an empty reply slot, sends a SendItem and waits on the slot;
// every item sent gets exactly one outcome in its slot: the reply or the
// failure (also when no connection can be opened, when the server goes silent
// past the reply time limit, and when the manager is destroyed first).
//
// The connection is renewed after the reply to its 80th request, after a
// reply with "Connection: close", after a failed send or read, and when a
// request is to be written after more than 60 s without activity. Requests
// written behind a "Connection: close" reply go out again, in order, on the
// new connection ahead of any later request.
//
// No request is done twice: before a request is written to a connection
// with nothing in flight, a non-blocking peek checks that the server has not
// closed it (if it has, a new one is opened). Only a request without a body,
// written first on a kept-alive connection that had gone idle, whose
// connection then ends before any byte of its reply, is sent once more, once,
// on a new connection; so is a request marked without effect (Quorvel's
// own status query), wherever it stood. Any other request whose connection
// drops or fails under it gets a failure naming its URI.
//
// On TLS, the writer and the reader share the one TLS session (see
// TlsConnection), and the idle check reads what the server sent on its own
// through the session: a session ticket keeps the connection, a
// close_notify ends it.
//
// Every write has a time limit (the reply time limit, one deadline from the
// write's start however many bytes trickle through); a stalled write fails
// its request and renews the connection. No lock is
// held across a blocking call, so a stalled peer never holds up stats(), the
// destructor or a renewal.
//
// Idle resources go: a socket the server closes is closed at once, and after
// `release_after` without a request the writer thread and the connection
// (socket and reader thread) end; the next request opens them again.
//
// Thread-safety: send() and stats() are safe for concurrent use. The manager
// runs a writer thread while it has work and one reader thread per open
// connection; they end on their own after the manager is destroyed (the
// destructor never blocks).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cells.h"
#include "http/http_message.h"
#include "base/printed_value.h"
#include "client/records.h"
#include "http/uri.h"
#include "base/text.h"

namespace quorvel {

// A reply as the message layer read it.
struct HttpReply {
  Uri uri;             // the URI of the send item
  std::string body;    // raw bytes
  Params headers;      // headerPairs of the reply's headers, in reply order
  int code = 0;        // the status code
  Response record;     // the parsed response; its body is moved into `body`
};

// Exactly one of `reply` and `failure` is set.
struct ReplyOutcome {
  std::optional<HttpReply> reply;
  std::exception_ptr failure;

  static ReplyOutcome of(HttpReply r) { return ReplyOutcome{std::move(r), nullptr}; }
  static ReplyOutcome failed(std::exception_ptr e) { return ReplyOutcome{std::nullopt, std::move(e)}; }
  // The reply, or the failure raised again.
  const HttpReply& get() const {
    if (failure) std::rethrow_exception(failure);
    return *reply;
  }
};

using ReplySlot = LockedCell<ReplyOutcome>;

// One request for a connection manager, with the slot its outcome goes to.
struct SendItem {
  Uri uri;                                // absolute URI of the request
  Request request;                        // the built request (buildRequest)
  std::shared_ptr<ReplySlot> reply_slot;  // empty when sent; filled exactly once
  RefType context;                        // used only by the logging wrappers
  // A request without a body and without effect on the game: when its
  // connection closes before its reply, it goes once more on a new one.
  bool without_effect = false;
  // Called on the thread that filled the slot, right after it did; quick,
  // and what it throws is dropped.
  std::function<void()> on_delivered{};
};

// The limits and clock of a connection manager; the defaults are those of the server.
struct ConnectionManagerOptions {
  // Longest wait for one whole reply once the reader starts on it; past it
  // the item's slot fails and the connection is renewed.
  std::chrono::milliseconds reply_time_limit{std::chrono::seconds(60)};
  // A request written after more than this much inactivity opens a new
  // connection.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};
  int requests_per_connection = 80;
  // After this long without a request the manager lets its threads and
  // connection go.
  std::chrono::milliseconds release_after{std::chrono::seconds(60)};
  // The clock of the idle rule; empty means the system clock.
  std::function<TimePoint()> clock;
};

// QUORVEL_GAME_REPLY_SECONDS (1..3600, 60 when unset or empty): the reply
// time limit of the sessions' connection managers. A bad value raises
// UserError naming the setting and its range.
std::chrono::milliseconds gameReplyTimeLimitSetting();

// Runs the writer thread (while it has work) and a reader thread per open connection.
class ConnectionManager {
 public:
  // Starts the manager and returns at once; the first connection is opened
  // in the background. `upstream_key` is an absolute URL whose authority
  // names host and port: the game server's base address or
  // "proxy://host:port/". An "https" key (any case) is spoken to over TLS as
  // the TLS client verifies it (port 443 by default, the CA file of
  // QUORVEL_CA_FILE); every other key over plain TCP (port 80 by default).
  explicit ConnectionManager(std::string upstream_key, ConnectionManagerOptions options = {});
  ~ConnectionManager();  // fails items still waiting; never blocks
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Queues the item; never fails. Items are written and answered in order.
  void send(SendItem item);

  // Counters for tests and benchmarks.
  struct Stats {
    int connections_opened = 0;  // every successful open since the start
    int connections_open = 0;    // streams not yet closed
    int readers_running = 0;     // reader threads not yet ended
    int writers_running = 0;     // 0 or 1
  };
  Stats stats() const;

  // The longest an item handed to a connection waits for its outcome:
  // opening the connection, writing the item and reading its reply, each
  // under the reply time limit.
  std::chrono::milliseconds itemTimeLimit() const;
  // The longest a caller that has just sent an item waits for its outcome:
  // every item ahead of it and its own, each within itemTimeLimit(), plus a
  // margin. Past it the caller may give up on the slot. A caller that asks
  // before sending counts its own items as `about_to_send`.
  std::chrono::milliseconds outcomeLimit(std::size_t about_to_send = 0) const;

  struct State;  // shared with the manager's threads

 private:
  std::shared_ptr<State> state_;
};

// makeConnChan: a new manager for `upstream_key`.
std::shared_ptr<ConnectionManager> makeConnChan(const std::string& upstream_key,
                                                ConnectionManagerOptions options = {});

// Waits for the slot's outcome no longer than `limit`; past it, a failure
// that names the wait and `uri`.
ReplyOutcome takeReply(ReplySlot& slot, std::chrono::milliseconds limit, const Uri& uri);

// Queues one request on `manager` and waits for its outcome (within its
// outcomeLimit()).
ReplyOutcome sendAndWait(ConnectionManager& manager, const Uri& uri, const Request& request, const RefType& context);

}  // namespace quorvel
