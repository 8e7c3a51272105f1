#include "server/proxy_server.h"
#include "base/settings.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "http/sockets.h"
#include "base/threads.h"
#include "gamedata/data_files.h"
#include "persistence/character_db.h"
#include "client/text_logs.h"
#include "server/browser_sessions.h"
#include "server/connection_handler.h"
#include "server/start_settings.h"
#include "base/os_helpers.h"

namespace quorvel {
namespace {

constexpr auto kDrainLimit = std::chrono::seconds(10);

// Keeps the accept loop from spinning on an error that repeats, and prints
// each kind of error once per run of failures rather than once per try.
class AcceptBackoff {
 public:
  void failed(int code, const char* what) {
    if (code != last_code_) printLine(std::string("accept error (going on): ") + what + ": " + std::strerror(code));
    last_code_ = code;
    std::this_thread::sleep_for(acceptRetryDelay(code));
  }
  void succeeded() { last_code_ = 0; }

 private:
  int last_code_ = 0;
};

// The next connection, or null with `error` set. A failure comes back as an
// errno value rather than an exception: this path runs exactly when the
// process is out of descriptors or memory, so it should need neither.
std::unique_ptr<PlainStream> tryAccept(const Socket& listener, std::chrono::milliseconds write_limit, int& error) {
  int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  // The answer goes out as a head and a body; without this the body waits
  // for the browser's delayed acknowledgement of the head.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A browser that stops reading its answer must not keep the thread and
  // the answer's memory.
  return std::make_unique<PlainStream>(std::make_unique<SocketTransport>(Socket(fd), write_limit));
}

void putOutcome(QueueItem& item, const RequestHandler& handler, const RefType* timing_ctx) {
  HandlerOutcome outcome;
  try {
    if (timing_ctx) {
      outcome.response = log_time_interval(*timing_ctx, "creating response for: " + show(uriForLog(item.uri)),
                                           [&] { return handler(item.uri, item.form, item.context); });
    } else {
      outcome.response = handler(item.uri, item.form, item.context);
    }
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  item.result->put(std::move(outcome));
}

}  // namespace

std::chrono::milliseconds acceptRetryDelay(int error_code) {
  switch (error_code) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return std::chrono::milliseconds(0);
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
      return std::chrono::milliseconds(50);
    default:
      return std::chrono::milliseconds(200);
  }
}

std::size_t browserConnectionCap(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::max<std::uint64_t>(64, descriptor_limit / 4);
  if (descriptor_limit <= reserve + 16) return 16;
  return static_cast<std::size_t>(descriptor_limit - reserve);
}

std::size_t databaseDescriptorBudget(std::uint64_t descriptor_limit) {
  const std::uint64_t cap = browserConnectionCap(descriptor_limit);
  const std::uint64_t reserve = descriptor_limit > cap ? descriptor_limit - cap : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(16, reserve / 2));
}

std::optional<std::uint64_t> raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string makeShutdownKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw InternalError("No secure random source for the shutdown key");
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

void run_proxy_server(RequestHandler handler, RequestHandler chat_handler, std::optional<std::int64_t> port) {
  // Every browser connection and every game connection holds a descriptor;
  // the soft limit is often far below what the system allows.
  const std::optional<std::uint64_t> descriptor_limit = raiseDescriptorLimit();
  auto server = std::make_shared<ServerContext>();
  server->log_chan = std::make_shared<LogChan>();
  startLogActionThread(server->log_chan);
  server->discarding_chan = std::make_shared<LogChan>();
  startDiscardingThread(server->discarding_chan);
  server->unread_list_cell = std::make_shared<LockedCell<std::vector<std::string>>>(std::vector<std::string>{});

  // Made when missing, as cache/ is: a fresh unpacked copy may lack it.
  std::filesystem::create_directories("logs/info");
  auto global = std::make_shared<GlobalRefStuff>();
  global->files_downloaded_log = TextLog::openForAppend("logs/info/files-downloaded.txt");
  global->timing_log = TextLog::openForAppend("logs/info/timing-log.txt");
  global->lua_log = TextLog::openForAppend("logs/info/lua-log.txt");
  global->http_log = TextLog::openForAppend("logs/info/http-log.txt");
  global->shutdown_secret_key = makeShutdownKey();
  server->global = global;

  RefType startup;
  startup.log_stuff = LogRefStuff{server->log_chan, server->log_chan, server->unread_list_cell};
  startup.global_stuff = global;

  const std::chrono::seconds write_limit = browserWriteLimitSetting();
  SessionMapOptions session_options;
  session_options.idle = sessionIdleSetting();
  session_options.max_sessions = maxSessionsSetting();
  if (!port) throw UserError("QUORVEL_PORT is not an integer");
  if (*port < 1 || *port > 65535)
    throw UserError("QUORVEL_PORT " + std::to_string(*port) + " is outside 1..65535");
  const std::string listen_address = listenAddressSetting();
  Socket listener = listenTcp(listen_address, static_cast<int>(*port), 128);
  server->accepted_hosts = acceptedHostsFromSettings(listen_address);
  server->game_server = gameServerFromSettings();
  server->queue_wait = queueWaitFromSettings();
  const int listen_fd = listener.fd();

  server->request_queue = std::make_shared<Channel<QueueItem>>();
  startThread("request worker", [server, handler, startup] {
    for (;;) {
      QueueItem item = server->request_queue->read();
      // Its browser gave up on it before it started: it never runs.
      if (!item.claim(QueueItem::started)) continue;
      try {
        log_retrieved_file(startup, showText("proxy:" + show(uriForLog(item.uri))),
                           item.form ? std::optional<Params>(formForLog(item.uri, *item.form)) : std::nullopt);
        log_time_url(startup, "request", item.uri);
      } catch (...) {
        printLine(std::string("writelog error: ") + displayCurrentException());
      }
      putOutcome(item, handler, &startup);
    }
  });
  server->chat_queue = std::make_shared<Channel<QueueItem>>();
  startThread("chat dispatcher", [server, chat_handler] {
    for (;;) {
      auto item = std::make_shared<QueueItem>(server->chat_queue->read());
      if (!item->claim(QueueItem::started)) continue;
      startThread("chat request", [item, chat_handler] { putOutcome(*item, chat_handler, nullptr); });
    }
  });

  // A character's databases go idle with its sessions, and never take the
  // descriptors that the player's next game connection needs.
  setDatabaseIdleClose(session_options.idle);
  setDatabaseDescriptorBudget(databaseDescriptorBudget(descriptor_limit.value_or(1024)));
  auto log_dbs = std::make_shared<DatabaseMap>(DbKind::PageLoadLog);
  auto state_dbs = std::make_shared<DatabaseMap>(DbKind::State);
  server->sessions = std::make_shared<SessionMap>(
      [log_dbs](const std::string& file, DbAction action) { queue_log_db_action(*log_dbs, file, std::move(action)); },
      [state_dbs](const std::string& file, DbAction action) {
        queue_state_db_action(*state_dbs, file, std::move(action));
      },
      session_options);
  server->wake_accept_loop = [listen_fd] { ::shutdown(listen_fd, SHUT_RDWR); };

  const int browser_port = static_cast<int>(*port);
  startThread("data files", [server, browser_port] {
    try {
      update_data_files();
    } catch (...) {
      printLine(std::string("Failed to update data files: ") + displayCurrentException());
    }
    // Even a failed update leaves the proxy usable with the files it has.
    server->data_ready.store(true);
    if (getEnvSetting("QUORVEL_LAUNCH_BROWSER").value_or("") != "0") launch_browser(browser_port);
  });

  AcceptBackoff backoff;
  auto open_connections = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t connection_cap = browserConnectionCap(descriptor_limit.value_or(1024));
  while (!global->shutdown_requested.get()) {
    if (open_connections->load() >= connection_cap) {
      // Further browsers wait in the listen queue until one leaves.
      backoff.failed(EMFILE, "accept (descriptors kept for game connections and files)");
      continue;
    }
    int error = 0;
    std::unique_ptr<PlainStream> conn = tryAccept(listener, write_limit, error);
    if (!conn) {
      if (global->shutdown_requested.get()) break;
      // No accept error may end the server: running out of descriptors or
      // memory passes once connections close, so wait a little and go on.
      backoff.failed(error, "accept");
      continue;
    }
    backoff.succeeded();
    // Each connection gets its own thread at once, so one slow browser
    // (or an idle preconnect) never stalls the others.
    ++*open_connections;
    auto shared_conn = std::shared_ptr<PlainStream>(conn.release(), [open_connections](PlainStream* stream) {
      delete stream;
      --*open_connections;
    });
    try {
      startThread("browser connection", [server, shared_conn] {
        try {
          handle_connection(*server, *shared_conn);
        } catch (const std::system_error& e) {
          printLine(std::string("proxyError IO: ") + e.what());
        } catch (...) {
          printLine(std::string("proxyError Some: ") + displayCurrentException());
        }
      });
    } catch (const std::system_error& e) {
      // Out of threads: this browser is dropped, the next ones are served.
      shared_conn->close();
      backoff.failed(e.code().value(), "starting a connection thread");
    }
  }
  printLine("Shutting down.");
  drainLogChannel(*server->log_chan, kDrainLimit);
  drainDatabaseWorkers(kDrainLimit);
  // Each database becomes one file again: checkpointed and closed.
  closeDatabaseConnections(kDrainLimit);
  drainLogChannel(*server->log_chan, kDrainLimit);
}

}  // namespace quorvel
