#include "client/connection_manager.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>

#include "http/conn_ops.h"
#include "base/exceptions.h"
#include "http/http_reader.h"
#include "http/sockets.h"
#include "base/threads.h"
#include "client/text_logs.h"

namespace quorvel {

namespace {

// Reads through a plain stream and counts the bytes of the reply, so that a
// reader can tell a connection that ended before any byte of its reply.
class CountingConn final : public ConnFunctionsBundle {
 public:
  explicit CountingConn(PlainStream& stream) : stream_(stream) {}
  std::size_t bytesRead() const { return read_; }

 protected:
  std::string doReadBlock(std::size_t n) override {
    return counted(stream_.connReadBlock(static_cast<std::int64_t>(n)));
  }
  std::string doReadLine(std::size_t limit) override { return counted(stream_.connReadLine(limit)); }
  void doWrite(std::string_view text) override { stream_.connWrite(text); }
  void doFlush() override { stream_.connFlush(); }
  std::string doGetContents() override { return counted(stream_.connGetContents()); }

 private:
  std::string counted(std::string bytes) {
    read_ += bytes.size();
    return bytes;
  }
  PlainStream& stream_;
  std::size_t read_ = 0;
};

// The peer ended the connection (end of input, reset, broken pipe): what an
// idle connection closed by the server looks like to the next request.
bool closedByPeer(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return isStreamError(e, StreamErrc::end_of_file) || e.code() == std::errc::connection_reset ||
           e.code() == std::errc::broken_pipe || e.code() == std::errc::connection_aborted;
  } catch (...) {
    return false;
  }
}

bool hasConnectionClose(const ReplyOutcome& outcome) {
  if (!outcome.reply) return false;
  for (const auto& [name, value] : outcome.reply->headers) {
    if (name == "Connection" && value == "close") return true;
  }
  return false;
}

std::exception_ptr stoppedFailure() {
  return std::make_exception_ptr(InternalError("Connection manager stopped"));
}

void deliver(SendItem& item, ReplyOutcome outcome) {
  if (item.reply_slot && !item.reply_slot->try_put(std::move(outcome))) {
    debug_log_message("http put exception for " + item.uri.text() + ": slot already full");
  }
}

struct Entry {
  SendItem item;
  std::exception_ptr send_failure;
  int index = 0;                     // its count on the connection, from 1
  bool retried_after_close = false;  // already sent once more after a closed connection
};

using Failed = std::vector<std::pair<SendItem, std::exception_ptr>>;

void deliverAll(Failed& failed) {
  for (auto& [item, failure] : failed) deliver(item, ReplyOutcome::failed(failure));
  failed.clear();
}

}  // namespace

// One upstream connection. `mu` guards the fields below it; the manager's
// lock is always taken before it, never while holding it.
struct UpstreamConnection {
  std::unique_ptr<PlainStream> stream;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Entry> outstanding;  // handed to this connection, not yet answered
  int sent = 0;
  TimePoint last_activity;
  bool accepting = true;  // the writer may still hand it items
  bool retired = false;   // its reader ends once `outstanding` is empty
};

struct ConnectionManager::State : std::enable_shared_from_this<ConnectionManager::State> {
  State(std::string k, ConnectionManagerOptions o) : key(std::move(k)), options(std::move(o)) {}

  const std::string key;
  const ConnectionManagerOptions options;
  Channel<std::optional<SendItem>> queue;  // nullopt: stop

  std::mutex mu;  // the manager's lock: held while writing and while renewing
  std::condition_variable writer_cv;
  std::shared_ptr<UpstreamConnection> current;
  std::set<std::shared_ptr<UpstreamConnection>> live;
  // Written under `mu`; read without it by readers, which must never wait
  // for `mu` between replies (the writer may hold it in a blocking write
  // that only their reading can unblock).
  std::atomic<bool> stopped{false};

  std::atomic<int> opened{0};
  std::atomic<int> open{0};
  std::atomic<int> readers{0};

  TimePoint now() const { return options.clock ? options.clock() : std::chrono::system_clock::now(); }

  // All of these run with `mu` held.
  std::shared_ptr<UpstreamConnection> openConnection();
  void retire(UpstreamConnection& c);
  bool accepting(UpstreamConnection& c);
  UpstreamConnection& writable();  // current, renewed when it takes no more items; may throw
  void sendOn(UpstreamConnection& c, Entry entry);

  void writerLoop();
  void readerLoop(const std::shared_ptr<UpstreamConnection>& c);
  ReplyOutcome readReply(UpstreamConnection& c, const Entry& entry, std::size_t& bytes_read);
  void renew(const std::shared_ptr<UpstreamConnection>& c, std::optional<Entry> again);
  void stop();
};

std::shared_ptr<UpstreamConnection> ConnectionManager::State::openConnection() {
  const TimePoint t0 = now();
  auto c = std::make_shared<UpstreamConnection>();
  c->stream = openTCPConnection(key);
  // Pipelined requests are small writes that must not wait for the ACK of
  // the previous one (Nagle's algorithm would hold them up to 40 ms); every
  // request goes out whole in one flush anyway.
  if (auto* socket = dynamic_cast<SocketTransport*>(&c->stream->transport())) {
    const int one = 1;
    ::setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  c->last_activity = t0;
  ++opened;
  ++open;
  live.insert(c);
  ++readers;
  auto self = shared_from_this();
  try {
    startThread("connection manager reader", [self, c] { self->readerLoop(c); });
  } catch (...) {
    --readers;
    --open;
    live.erase(c);
    throw;
  }
  return c;
}

void ConnectionManager::State::retire(UpstreamConnection& c) {
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.accepting = false;
    c.retired = true;
  }
  c.cv.notify_all();
}

bool ConnectionManager::State::accepting(UpstreamConnection& c) {
  std::lock_guard<std::mutex> lock(c.mu);
  return c.accepting;
}

UpstreamConnection& ConnectionManager::State::writable() {
  if (current && !accepting(*current)) {
    retire(*current);
    current.reset();
  }
  if (!current) current = openConnection();
  return *current;
}

void ConnectionManager::State::sendOn(UpstreamConnection& c, Entry entry) {
  {
    std::lock_guard<std::mutex> lock(c.mu);
    entry.index = ++c.sent;
    if (c.sent >= options.requests_per_connection) c.accepting = false;
  }
  entry.send_failure = nullptr;
  const Request& request = entry.item.request;
  log_http(entry.item.context, "HTTP asking: " + show(uriForLog(entry.item.uri)), [&] {
    try {
      // requestHeadText never writes a fragment into the request line.
      c.stream->connWrite(requestHeadText(request));
      c.stream->connWrite(request.body);
      c.stream->connFlush();
    } catch (...) {
      entry.send_failure = std::current_exception();
    }
  });
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (entry.send_failure) c.accepting = false;
    c.outstanding.push_back(std::move(entry));
  }
  c.cv.notify_all();
}

void ConnectionManager::State::writerLoop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    try {
      if (!stopped && !current) current = openConnection();
    } catch (...) {
      // The first request tries again and gets the failure if it persists.
      debug_log_message("connchan error: " + displayCurrentException());
    }
  }
  for (;;) {
    std::optional<SendItem> next = queue.read();
    if (!next) return;
    Failed failed;
    {
      std::unique_lock<std::mutex> lock(mu);
      // Items beyond a connection's last wait until its reader has renewed
      // it, so the server sees the requests strictly in order.
      writer_cv.wait(lock, [&] { return stopped || !current || accepting(*current); });
      if (stopped) {
        failed.emplace_back(std::move(*next), stoppedFailure());
      } else {
        if (current) {
          TimePoint last;
          {
            std::lock_guard<std::mutex> clock(current->mu);
            last = current->last_activity;
          }
          if (now() - last > options.idle_limit) {
            retire(*current);
            current.reset();
          }
        }
        try {
          UpstreamConnection& c = writable();
          sendOn(c, Entry{std::move(*next), nullptr, 0, false});
        } catch (...) {
          failed.emplace_back(std::move(*next), std::current_exception());
        }
      }
    }
    deliverAll(failed);
  }
}

ReplyOutcome ConnectionManager::State::readReply(UpstreamConnection& c, const Entry& entry, std::size_t& bytes_read) {
  CountingConn conn(*c.stream);
  const RefType& ref = entry.item.context;
  c.stream->setReadDeadline(std::chrono::steady_clock::now() + options.reply_time_limit);
  ReplyOutcome outcome = log_http_at(ref, 2000, "HTTP reading: " + show(uriForLog(entry.item.uri)), [&] {
    try {
      HttpResult<ResponseHead> head = log_http_at(ref, 500, "HTTP head", [&] { return readResponseHead(conn); });
      // The body went out with the head, so a 1xx or 417 reply never makes
      // it go a second time.
      HttpResult<Response> result = log_http_at(
          ref, 1000, "HTTP body", [&] { return switchResponse(conn, true, true, std::move(head), entry.item.request); });
      if (!result.ok()) throw UserError("Pattern match failure in do expression at KoL/HttpLowlevel:360:49-58");
      const Response& response = result.value();
      return ReplyOutcome::of(HttpReply{entry.item.uri, response.body, headerPairs(response.headers), response.code,
                                        response});
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::timed_out) {
        return ReplyOutcome::failed(std::make_exception_ptr(
            UserError("No reply from the game server within " + std::to_string(options.reply_time_limit.count()) +
                      " ms")));
      }
      return ReplyOutcome::failed(std::current_exception());
    } catch (...) {
      return ReplyOutcome::failed(std::current_exception());
    }
  });
  c.stream->setReadDeadline(std::nullopt);
  bytes_read = conn.bytesRead();
  return outcome;
}

void ConnectionManager::State::readerLoop(const std::shared_ptr<UpstreamConnection>& c) {
  struct Ending {
    State& s;
    const std::shared_ptr<UpstreamConnection>& c;
    ~Ending() {
      c->stream->close();
      {
        std::lock_guard<std::mutex> lock(s.mu);
        s.live.erase(c);
        if (s.current == c) s.current.reset();
      }
      s.writer_cv.notify_all();
      --s.open;
      --s.readers;
    }
  } ending{*this, c};

  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> lock(c->mu);
      c->cv.wait(lock, [&] { return !c->outstanding.empty() || c->retired; });
      if (c->outstanding.empty()) return;  // retired and every reply is in
      entry = std::move(c->outstanding.front());
      c->outstanding.pop_front();
    }
    std::size_t bytes_read = 0;
    ReplyOutcome outcome =
        entry.send_failure ? ReplyOutcome::failed(entry.send_failure) : readReply(*c, entry, bytes_read);

    const bool stopping = stopped.load();
    const bool again = outcome.failure && bytes_read == 0 && !entry.retried_after_close && !stopping &&
                       closedByPeer(outcome.failure);
    const bool renewal = outcome.failure || entry.index >= options.requests_per_connection ||
                         hasConnectionClose(outcome) || c->stream->isClosed();
    if (!again) deliver(entry.item, std::move(outcome));
    if (!renewal) {
      std::lock_guard<std::mutex> lock(c->mu);
      c->last_activity = now();
      continue;
    }
    if (again) {
      debug_log_message("no Right hdrs for connection, refreshing");
      entry.retried_after_close = true;
      renew(c, std::move(entry));
    } else {
      renew(c, std::nullopt);
    }
    return;
  }
}

void ConnectionManager::State::renew(const std::shared_ptr<UpstreamConnection>& c, std::optional<Entry> again) {
  Failed failed;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::deque<Entry> waiting;
    {
      std::lock_guard<std::mutex> clock(c->mu);
      c->accepting = false;
      c->retired = true;
      waiting.swap(c->outstanding);
    }
    if (again) waiting.push_front(std::move(*again));
    if (current == c) current.reset();
    for (Entry& entry : waiting) {
      if (stopped) {
        failed.emplace_back(std::move(entry.item), stoppedFailure());
        continue;
      }
      try {
        UpstreamConnection& next = writable();
        sendOn(next, std::move(entry));
      } catch (...) {
        failed.emplace_back(std::move(entry.item), std::current_exception());
      }
    }
    writer_cv.notify_all();
  }
  deliverAll(failed);
}

void ConnectionManager::State::stop() {
  std::vector<std::shared_ptr<UpstreamConnection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    conns.assign(live.begin(), live.end());
    current.reset();
  }
  writer_cv.notify_all();
  queue.write(std::nullopt);
  for (auto& c : conns) {
    retire(*c);
    // Wakes a reader blocked on the socket; its item fails and is answered.
    c->stream->close();
  }
}

ConnectionManager::ConnectionManager(std::string upstream_key, ConnectionManagerOptions options)
    : state_(std::make_shared<State>(std::move(upstream_key), std::move(options))) {
  auto state = state_;
  startThread("connection manager writer", [state] { state->writerLoop(); });
}

ConnectionManager::~ConnectionManager() { state_->stop(); }

void ConnectionManager::send(SendItem item) { state_->queue.write(std::move(item)); }

ConnectionManager::Stats ConnectionManager::stats() const {
  return Stats{state_->opened.load(), state_->open.load(), state_->readers.load()};
}

std::shared_ptr<ConnectionManager> makeConnChan(const std::string& upstream_key, ConnectionManagerOptions options) {
  return std::make_shared<ConnectionManager>(upstream_key, std::move(options));
}

ReplyOutcome sendAndWait(ConnectionManager& manager, const Uri& uri, const Request& request, const RefType& context) {
  auto slot = std::make_shared<ReplySlot>();
  manager.send(SendItem{uri, request, slot, context});
  return slot->take();
}

}  // namespace quorvel
