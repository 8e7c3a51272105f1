#include "client/connection_manager.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>

#include "http/conn_ops.h"
#include "base/exceptions.h"
#include "base/settings.h"
#include "base/system_error.h"
#include "http/http_reader.h"
#include "http/sockets.h"
#include "http/tls_client.h"
#include "base/threads.h"
#include "client/text_logs.h"

namespace quorvel {

namespace {

// What a caller waiting for an outcome allows beyond the limits of the work.
constexpr std::chrono::milliseconds kOutcomeMargin{1000};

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

std::exception_ptr failureOf(const std::string& text) { return std::make_exception_ptr(UserError(text)); }

std::exception_ptr stoppedFailure() {
  return std::make_exception_ptr(InternalError("Connection manager stopped"));
}

std::exception_ptr closedBeforeReply(const Uri& uri) {
  return failureOf("The game server closed the connection before replying to " + uri.text() +
                   "; the request was not sent again");
}

std::exception_ptr lostBeforeReply(const Uri& uri) {
  return failureOf("The connection to the game server was lost before the reply to " + uri.text() +
                   "; the request was not sent again");
}

void deliver(SendItem& item, ReplyOutcome outcome) {
  if (item.reply_slot && !item.reply_slot->try_put(std::move(outcome))) {
    debug_log_message("http put exception for " + item.uri.text() + ": slot already full");
    return;
  }
  if (std::function<void()> hook = std::move(item.on_delivered)) {
    try {
      hook();
    } catch (...) {
      debug_log_message("http delivery hook exception for " + item.uri.text());
    }
  }
}

// One attempt to send an item on one connection. `written` and
// `send_failure` are guarded by that connection's lock.
struct Entry {
  explicit Entry(SendItem i, bool r = false) : item(std::move(i)), resent(r) {}
  SendItem item;
  bool resent = false;       // this is the one more time
  int index = 0;             // its count on the connection, from 1
  bool may_resend = false;   // no body, first on a kept-alive connection gone idle
  bool written = false;      // the write has ended
  std::exception_ptr send_failure;
};
using EntryPtr = std::shared_ptr<Entry>;

using Failed = std::vector<std::pair<SendItem, std::exception_ptr>>;

void deliverAll(Failed& failed) {
  for (auto& [item, failure] : failed) deliver(item, ReplyOutcome::failed(std::move(failure)));
  failed.clear();
}

// The host and port of an https upstream key (443 when none is written);
// absent for any other scheme.
std::optional<Endpoint> tlsEndpoint(const std::string& key) {
  std::optional<Uri> uri = Uri::parse(key);
  if (!uri || !uri->isAbsolute() || lowerAscii(uri->scheme()) != "https") return std::nullopt;
  std::optional<Endpoint> endpoint = parseAuthority(uri->authority(), 443);
  if (!endpoint || endpoint->host.empty()) {
    throw InternalError("ConnectionManager: cannot read host and port of " + showText(key));
  }
  return endpoint;
}

}  // namespace

ReplyOutcome takeReply(ReplySlot& slot, std::chrono::milliseconds limit, const Uri& uri) {
  if (std::optional<ReplyOutcome> outcome = slot.take_for(limit)) return std::move(*outcome);
  return ReplyOutcome::failed(failureOf("No outcome for " + uri.text() + " from the connection manager within " +
                                        std::to_string(limit.count()) + " ms"));
}

// One upstream connection. `mu` guards the fields below it; the manager's
// lock may be held while taking it, never the other way round.
struct UpstreamConnection {
  std::unique_ptr<PlainStream> stream;
  int fd = -1;  // the stream's socket, for polling and peeking
  SocketTransport* socket = nullptr;  // the stream's transport, for write deadlines
  TlsConnection* tls = nullptr;       // the same for a TLS connection
  Socket wake;  // an eventfd that wakes the reader while it polls
  std::mutex mu;
  std::condition_variable cv;
  std::deque<EntryPtr> outstanding;  // handed to this connection, not yet answered
  int sent = 0;
  int kept = 0;       // replies after which it was kept
  int in_flight = 0;  // handed to it and not yet answered
  TimePoint last_activity;
  Deadline quiet_since;   // the last reply kept, or the opening
  bool accepting = true;  // the writer may still hand it items
  bool retired = false;   // its reader ends once `outstanding` is empty

  void wakeReader() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.fd(), &one, sizeof one);
  }
  bool isAccepting() {
    std::lock_guard<std::mutex> lock(mu);
    return accepting;
  }
  void retire() {
    {
      std::lock_guard<std::mutex> lock(mu);
      accepting = false;
      retired = true;
    }
    wakeReader();
  }
  // With nothing in flight: whether the server has closed it (or sent bytes
  // nobody asked for). Never waits.
  bool closedByServer() const {
    // A TLS connection gets records the server sends on its own (session
    // tickets) and its close_notify: the session must read them to tell.
    if (tls) return tls->peerClosed();
    if (fd < 0) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
};

// The manager's queue and connections, shared with its writer and reader threads.
struct ConnectionManager::State : std::enable_shared_from_this<ConnectionManager::State> {
  State(std::string k, ConnectionManagerOptions o) : key(std::move(k)), options(std::move(o)) {}

  const std::string key;
  const ConnectionManagerOptions options;

  std::mutex mu;  // the manager's lock; never held across a blocking call
  std::condition_variable writer_cv;
  std::deque<EntryPtr> pending;  // not yet handed to a connection, in order
  bool writer_running = false;
  std::shared_ptr<UpstreamConnection> current;
  std::set<std::shared_ptr<UpstreamConnection>> live;
  std::atomic<bool> stopped{false};  // written under `mu`

  std::atomic<int> opened{0};
  std::atomic<int> open{0};
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};

  TimePoint now() const { return options.clock ? options.clock() : std::chrono::system_clock::now(); }

  void startWriter();  // `mu` held
  void writerLoop();
  // Whether the current connection may take the next item; `mu` held.
  bool stillGood(UpstreamConnection& c);
  std::shared_ptr<UpstreamConnection> openConnection();  // no lock held
  void write(UpstreamConnection& c, Entry& entry);       // no lock held

  void readerLoop(const std::shared_ptr<UpstreamConnection>& c);
  EntryPtr nextEntry(UpstreamConnection& c);
  ReplyOutcome readReply(UpstreamConnection& c, const Entry& entry, std::size_t& bytes_read);
  void renew(const std::shared_ptr<UpstreamConnection>& c, EntryPtr again, bool failed);
  void send(SendItem item);
  void stop();
};

void ConnectionManager::State::startWriter() {
  writer_running = true;
  ++writers;
  try {
    startThread("connection manager writer", [self = shared_from_this()] { self->writerLoop(); });
  } catch (...) {
    writer_running = false;
    --writers;
    throw;
  }
}

std::shared_ptr<UpstreamConnection> ConnectionManager::State::openConnection() {
  const TimePoint t0 = now();
  auto c = std::make_shared<UpstreamConnection>();
  if (std::optional<Endpoint> secure = tlsEndpoint(key)) {
    // The connect and the handshake keep the reply time limit; afterwards
    // each read and write has its own deadline.
    auto tls = std::make_unique<TlsConnection>(secure->host, secure->port, tlsSettings(),
                                               TimeLimits{options.reply_time_limit, options.reply_time_limit});
    tls->dropLimits();
    c->tls = tls.get();
    c->fd = tls->fd();
    c->stream = std::make_unique<PlainStream>(std::move(tls));
  } else {
    c->stream = openTCPConnection(key, options.reply_time_limit);
    if (auto* socket = dynamic_cast<SocketTransport*>(&c->stream->transport())) {
      c->fd = socket->fd();
      c->socket = socket;
    }
  }
  if (c->fd >= 0) {
    // Pipelined requests are small writes that must not wait for the ACK of
    // the previous one (Nagle's algorithm would hold them up to 40 ms).
    const int one = 1;
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  c->wake = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wake.valid()) throwErrno("eventfd");
  c->last_activity = t0;
  c->quiet_since = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped) throw InternalError("Connection manager stopped");
    ++opened;
    ++open;
    ++readers;
    live.insert(c);
  }
  try {
    startThread("connection manager reader", [self = shared_from_this(), c] { self->readerLoop(c); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mu);
    --readers;
    --open;
    live.erase(c);
    throw;
  }
  return c;
}

bool ConnectionManager::State::stillGood(UpstreamConnection& c) {
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.accepting) return false;
  if (now() - c.last_activity > options.idle_limit) return false;
  return c.in_flight > 0 || !c.closedByServer();
}

void ConnectionManager::State::write(UpstreamConnection& c, Entry& entry) {
  const Request& request = entry.item.request;
  std::exception_ptr failure;
  // A peer that stops reading, or takes a trickle, fails the write at one
  // deadline from its start instead of holding it.
  const Deadline send_deadline = std::chrono::steady_clock::now() + options.reply_time_limit;
  if (c.socket) c.socket->setSendDeadline(send_deadline);
  if (c.tls) c.tls->setSendDeadline(send_deadline);
  log_http(entry.item.context, "HTTP asking: " + show(uriForLog(entry.item.uri)), [&] {
    try {
      // requestHeadText never writes a fragment into the request line.
      c.stream->connWrite(requestHeadText(request));
      c.stream->connWrite(request.body);
      c.stream->connFlush();
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::timed_out) {
        failure = failureOf("Sending " + entry.item.uri.text() + " to the game server did not end within " +
                            std::to_string(options.reply_time_limit.count()) + " ms");
      } else {
        failure = std::current_exception();
      }
    } catch (...) {
      failure = std::current_exception();
    }
  });
  {
    std::lock_guard<std::mutex> lock(c.mu);
    entry.written = true;
    entry.send_failure = std::move(failure);
    if (entry.send_failure) c.accepting = false;
  }
  c.cv.notify_all();
}

void ConnectionManager::State::writerLoop() {
  struct Ending {
    State& s;
    ~Ending() { --s.writers; }
  } ending{*this};
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    first = !current && !opened.load();
  }
  if (first) {
    // The first connection opens in the background, ahead of need.
    try {
      auto c = openConnection();
      std::lock_guard<std::mutex> lock(mu);
      if (!current) current = c;
    } catch (...) {
      // The first request tries again and gets the failure if it persists.
      debug_log_message("connchan error: " + displayCurrentException());
    }
  }
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    // Items beyond a connection's last wait until its reader has renewed
    // it, so the server sees the requests strictly in order.
    const bool ready = writer_cv.wait_for(lock, options.release_after, [&] {
      return stopped || (!pending.empty() && (!current || current->isAccepting()));
    });
    if (stopped) {
      writer_running = false;
      Failed failed;
      for (EntryPtr& e : pending) failed.emplace_back(std::move(e->item), stoppedFailure());
      pending.clear();
      lock.unlock();
      deliverAll(failed);
      return;
    }
    if (!ready) {
      if (pending.empty()) {
        writer_running = false;  // idle: the next send starts a writer again
        return;
      }
      continue;
    }
    if (current && !stillGood(*current)) {
      if (!current->isAccepting()) continue;  // its reader renews it
      current->retire();  // its reader still answers what is outstanding
      current.reset();
    }
    if (!current) {
      lock.unlock();
      std::shared_ptr<UpstreamConnection> c;
      std::exception_ptr failure;
      try {
        c = openConnection();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) {
        if (!pending.empty()) {
          EntryPtr e = pending.front();
          pending.pop_front();
          lock.unlock();
          deliver(e->item, ReplyOutcome::failed(std::move(failure)));
          lock.lock();
        }
      } else if (!current) {
        current = c;
      } else {
        c->retire();
      }
      continue;
    }
    EntryPtr entry = pending.front();
    std::shared_ptr<UpstreamConnection> c = current;
    {
      std::lock_guard<std::mutex> clock(c->mu);
      if (!c->accepting) continue;  // its reader ended it meanwhile
      pending.pop_front();
      entry->index = ++c->sent;
      if (c->sent >= options.requests_per_connection) c->accepting = false;
      entry->may_resend = !entry->resent && entry->item.request.body.empty() &&
                          (entry->item.without_effect || (c->in_flight == 0 && c->kept > 0));
      ++c->in_flight;
      c->outstanding.push_back(entry);
    }
    c->wakeReader();
    lock.unlock();
    write(*c, *entry);
    lock.lock();
  }
}

EntryPtr ConnectionManager::State::nextEntry(UpstreamConnection& c) {
  for (;;) {
    Deadline release;
    {
      std::lock_guard<std::mutex> lock(c.mu);
      if (!c.outstanding.empty()) {
        EntryPtr e = c.outstanding.front();
        c.outstanding.pop_front();
        return e;
      }
      if (c.retired) return nullptr;
      release = c.quiet_since + options.release_after;
    }
    // Nothing in flight: wait for a request, for the server closing the
    // connection, or for the release time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(release - std::chrono::steady_clock::now());
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {c.wake.fd(), POLLIN, 0}};
    const int ready = left.count() <= 0 ? 0 : ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0) continue;
    if (fds[1].revents) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(c.wake.fd(), &count, sizeof count);
      continue;
    }
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.outstanding.empty()) continue;
    // On TLS, bytes on the socket may be records without data (a session
    // ticket): the session takes them in and tells whether it ended.
    const bool closed = ready > 0 && (!c.tls || c.tls->peerClosed());
    if (!closed && std::chrono::steady_clock::now() < c.quiet_since + options.release_after) continue;
    c.accepting = false;
    c.retired = true;
    return nullptr;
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
      Response& response = result.value();
      std::string body = std::move(response.body);
      Params headers = headerPairs(response.headers);
      const int code = response.code;
      return ReplyOutcome::of(HttpReply{entry.item.uri, std::move(body), std::move(headers), code, std::move(response)});
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::timed_out) {
        return ReplyOutcome::failed(failureOf("No reply from the game server within " +
                                              std::to_string(options.reply_time_limit.count()) + " ms"));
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
        --s.open;
      }
      s.writer_cv.notify_all();
      --s.readers;
    }
  } ending{*this, c};

  for (;;) {
    EntryPtr entry = nextEntry(*c);
    if (!entry) return;
    {
      std::unique_lock<std::mutex> lock(c->mu);
      c->cv.wait(lock, [&] { return entry->written; });
    }
    std::size_t bytes_read = 0;
    ReplyOutcome outcome =
        entry->send_failure ? ReplyOutcome::failed(std::move(entry->send_failure)) : readReply(*c, *entry, bytes_read);

    const bool dropped = outcome.failure && bytes_read == 0 && closedByPeer(outcome.failure);
    const bool again = dropped && entry->may_resend && !stopped.load();
    if (dropped && !again) outcome = ReplyOutcome::failed(closedBeforeReply(entry->item.uri));
    const bool failed = outcome.failure != nullptr;
    const bool renewal = failed || entry->index >= options.requests_per_connection ||
                         hasConnectionClose(outcome) || c->stream->isClosed();
    if (!renewal) {
      // Before the caller sees the reply, so that its next request finds
      // the connection kept and idle.
      {
        std::lock_guard<std::mutex> lock(c->mu);
        c->last_activity = now();
        c->quiet_since = std::chrono::steady_clock::now();
        ++c->kept;
        --c->in_flight;
      }
      deliver(entry->item, std::move(outcome));
      continue;
    }
    {
      // Before the caller sees the outcome, so that its next request goes
      // to a new connection.
      std::lock_guard<std::mutex> lock(c->mu);
      c->accepting = false;
    }
    if (!again) deliver(entry->item, std::move(outcome));
    if (again) debug_log_message("no Right hdrs for connection, refreshing");
    renew(c, again ? entry : nullptr, failed);
    return;
  }
}

void ConnectionManager::State::renew(const std::shared_ptr<UpstreamConnection>& c, EntryPtr again, bool failed) {
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->accepting = false;
    c->retired = true;
  }
  // Ends a write still under way on this connection.
  c->stream->close();
  std::deque<EntryPtr> waiting;
  {
    std::unique_lock<std::mutex> lock(c->mu);
    c->cv.wait(lock, [&] {
      return std::all_of(c->outstanding.begin(), c->outstanding.end(), [](const EntryPtr& e) { return e->written; });
    });
    waiting.swap(c->outstanding);
  }
  Failed lost;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (current == c) current.reset();
    std::vector<EntryPtr> resend;
    if (again) resend.push_back(std::make_shared<Entry>(std::move(again->item), true));
    for (EntryPtr& e : waiting) {
      if (stopped) {
        lost.emplace_back(std::move(e->item), stoppedFailure());
      } else if (failed && e->item.without_effect && !e->resent && e->item.request.body.empty()) {
        // Changes nothing on the server: going twice does no harm.
        resend.push_back(std::make_shared<Entry>(std::move(e->item), true));
      } else if (failed) {
        // It may have reached the server: never sent twice.
        lost.emplace_back(std::move(e->item), lostBeforeReply(e->item.uri));
      } else {
        // Behind a "Connection: close" reply, which the server did not read.
        resend.push_back(std::make_shared<Entry>(std::move(e->item), e->resent));
      }
    }
    if (stopped) {
      for (EntryPtr& e : resend) lost.emplace_back(std::move(e->item), stoppedFailure());
      resend.clear();
    }
    pending.insert(pending.begin(), resend.begin(), resend.end());
    if (!pending.empty() && !writer_running) {
      try {
        startWriter();
      } catch (...) {
        for (EntryPtr& e : pending) lost.emplace_back(std::move(e->item), std::current_exception());
        pending.clear();
      }
    }
  }
  writer_cv.notify_all();
  deliverAll(lost);
}

void ConnectionManager::State::send(SendItem item) {
  Failed failed;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped) {
      failed.emplace_back(std::move(item), stoppedFailure());
    } else {
      pending.push_back(std::make_shared<Entry>(std::move(item)));
      if (!writer_running) {
        try {
          startWriter();
        } catch (...) {
          for (EntryPtr& e : pending) failed.emplace_back(std::move(e->item), std::current_exception());
          pending.clear();
        }
      }
    }
  }
  writer_cv.notify_all();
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
  for (auto& c : conns) {
    c->retire();
    // Wakes a reader or a writer blocked on the socket; its item fails.
    c->stream->close();
  }
}

ConnectionManager::ConnectionManager(std::string upstream_key, ConnectionManagerOptions options)
    : state_(std::make_shared<State>(std::move(upstream_key), std::move(options))) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->startWriter();
}

ConnectionManager::~ConnectionManager() { state_->stop(); }

void ConnectionManager::send(SendItem item) { state_->send(std::move(item)); }

ConnectionManager::Stats ConnectionManager::stats() const {
  return Stats{state_->opened.load(), state_->open.load(), state_->readers.load(), state_->writers.load()};
}

std::chrono::milliseconds gameReplyTimeLimitSetting() {
  return std::chrono::seconds(rangedSetting("QUORVEL_GAME_REPLY_SECONDS", 1, 3600).value_or(60));
}

std::chrono::milliseconds ConnectionManager::itemTimeLimit() const { return 3 * state_->options.reply_time_limit; }

std::chrono::milliseconds ConnectionManager::outcomeLimit(std::size_t about_to_send) const {
  std::size_t ahead = about_to_send;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    ahead = state_->pending.size();
    for (const auto& c : state_->live) {
      std::lock_guard<std::mutex> clock(c->mu);
      ahead += static_cast<std::size_t>(std::max(c->in_flight, 0));
    }
  }
  return static_cast<int>(std::max<std::size_t>(ahead, 1)) * itemTimeLimit() + kOutcomeMargin;
}

std::shared_ptr<ConnectionManager> makeConnChan(const std::string& upstream_key, ConnectionManagerOptions options) {
  return std::make_shared<ConnectionManager>(upstream_key, std::move(options));
}

ReplyOutcome sendAndWait(ConnectionManager& manager, const Uri& uri, const Request& request, const RefType& context) {
  auto slot = std::make_shared<ReplySlot>();
  manager.send(SendItem{uri, request, slot, context});
  return takeReply(*slot, manager.outcomeLimit(), uri);
}

}  // namespace quorvel
