#include "server/connection_handler.h"
#include "base/settings.h"
#include "base/text.h"

#include <openssl/crypto.h>

#include "http/browser_request.h"
#include "base/console_line.h"
#include "base/exceptions.h"
#include "http/http_reader.h"
#include "http/response_makers.h"
#include "http/sockets.h"
#include "base/os_helpers.h"
#include "http/browser_refusal.h"
#include "http/host_check.h"
#include "client/connection_manager.h"

namespace quorvel {
namespace {

const char* const kDefaultServer = "http://www.kingdomofloathing.com/";
// How many game reply limits a browser waits for its request to start.
constexpr int kQueueWaitFactor = 5;

Response servicePage(const std::string& body, const char* content_type) {
  return make_response(body, {{"Content-Type", content_type}, {"Cache-Control", "no-cache"}});
}

void answer(PlainStream& conn, const Response& response) {
  writeResponse(conn, response);
  conn.close();
}

// The outcome of a queued request. One that has not started within the
// limit is taken off the queue and answered 503; one that has started is
// waited for, so that no game action runs unseen.
HandlerOutcome awaitOutcome(std::atomic<int>& stage, LockedCell<HandlerOutcome>& result,
                            std::chrono::milliseconds limit) {
  if (std::optional<HandlerOutcome> outcome = result.take_for(limit)) return std::move(*outcome);
  if (QueueItem::claimStage(stage, QueueItem::withdrawn)) {
    Response busy = servicePage("Error: Quorvel is still busy with earlier requests. Try again in a minute.",
                                "text/plain; charset=UTF-8");
    busy.code = 503;
    return HandlerOutcome{busy, nullptr};
  }
  return result.take();
}

bool isChatPath(const std::string& path) {
  return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

// Quorvel's own pages that read or change the player's data, and the login
// post, which would put another character's databases in the data directory.
bool onlyFromOwnPages(const std::string& path, const Request& request) {
  return path == "/custom-settings" || path == "/custom-logs" || path == "/custom-clear-lua-script-cache" ||
         path == "/quorvel-automation-script" || path == "/quorvel-shutdown" ||
         (path == "/login.php" && !request.body.empty());
}

void refuse(PlainStream& conn, const BrowserRefusal& refusal) {
  writeResponse(conn, refusalResponse(refusal));
  // What the browser still sends is drained, so the answer reaches it
  // instead of a reset.
  closeConnection(conn);
}

void queueAndAnswer(ServerContext& server, PlainStream& conn, const Request& request, const Uri& uri) {
  const GameServerAddress& game = server.game_server;
  auto cookie = findHeader(request.headers, "Cookie");
  std::string agent = outgoingUserAgent(findHeader(request.headers, "User-Agent"));

  auto entry = server.sessions->lookup(cookie, game.upstream_key);
  const bool chat = isChatPath(uri.path());

  ConnectionType connection;
  connection.cookie = cookie;
  connection.user_agent = agent;
  // An unusable address fails the request where it is first used, like any
  // failed request.
  if (game.usable()) connection.server_uri = *game.uri;
  connection.last_request_time = chat ? entry->chat_last_request_time : entry->page_last_request_time;
  connection.conn_label = chat ? "w" : "s";
  connection.connchan = chat ? entry->chat_connchan : entry->page_connchan;

  RefType ref;
  ref.log_stuff = LogRefStuff{chat ? server.discarding_chan : server.log_chan, server.log_chan, server.unread_list_cell};
  ref.other_stuff = OtherRefStuff{connection, entry->session_data};
  ref.state_valid = false;
  ref.global_stuff = server.global;

  std::optional<Params> form;
  if (!request.body.empty()) form = decodeFormText(request.body);

  QueueItem item{uri, form, ref, std::make_shared<LockedCell<HandlerOutcome>>()};
  auto result = item.result;
  auto stage = item.stage;
  if (!game.usable()) {
    result->put(HandlerOutcome{std::nullopt, std::make_exception_ptr(InternalError(
                                                  "Invalid game server address: " + game.text))});
  } else {
    (chat ? server.chat_queue : server.request_queue)->write(std::move(item));
  }
  HandlerOutcome outcome = awaitOutcome(*stage, *result, server.queue_wait);
  if (outcome.response) {
    answer(conn, *outcome.response);
  } else {
    std::string text;
    try {
      std::rethrow_exception(outcome.failure);
    } catch (...) {
      text = displayCurrentException();
    }
    answer(conn, errorResponse(text));
  }
}

// Whatever was sent, a browser still there is told that the data files are
// loading; one that left is reported like a failed write.
void answerWhileLoading(PlainStream& conn, const BrowserRead& received) {
  if (!received.request.ok() && !received.refusal) {
    printLine("proxyError IO: browser connection lost before its request was read: " +
              showHttpFailure(printableFailure(received.request.failure())));
    conn.close();
    return;
  }
  writeResponse(conn, loadingResponse());
  closeConnection(conn);
}

}  // namespace

Response loadingResponse() {
  Response r = servicePage("Error: Quorvel is still loading data files. Try again in a minute.",
                           "text/plain; charset=UTF-8");
  r.code = 503;
  return r;
}

Response errorResponse(const std::string& failure_text) {
  Response r = servicePage("Error:\n\n" + failure_text, "text/plain; charset=UTF-8");
  r.code = 500;
  return r;
}

std::string outgoingUserAgent(const std::optional<std::string>& browser_agent) {
  std::string agent = userAgent() + " (" + std::string(platform_name()) + ")";
  if (browser_agent) agent += " " + *browser_agent;
  if (agent.find("Safari") != std::string::npos && agent.find("Chrome") == std::string::npos)
    agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  return agent;
}

Uri doubleSlashRewrite(const Uri& uri) {
  std::string text = uri.text();
  while (text.rfind("//", 0) == 0) text.erase(0, 1);
  return pathToUri(text);
}

bool shutdownKeyMatches(const std::string& given, const std::string& key) {
  return given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

GameServerAddress gameServerFromSettings() {
  GameServerAddress out;
  out.text = getEnvSetting("QUORVEL_SERVER").value_or(kDefaultServer);
  out.uri = Uri::parse(out.text);
  // An https game server is never sent to the proxy in plain HTTP: its
  // connections bypass the proxy and go over TLS.
  const bool secure = out.uri && lowerAscii(out.uri->scheme()) == "https";
  const std::optional<std::string> proxy = getEnvSetting("QUORVEL_USE_PROXY_SERVER");
  out.upstream_key = proxy && !secure ? "proxy://" + *proxy + "/" : out.text;
  return out;
}

std::chrono::milliseconds queueWaitFromSettings() { return kQueueWaitFactor * gameReplyTimeLimitSetting(); }

void handle_connection(ServerContext& server, PlainStream& conn) {
  BrowserRead received = readBrowserRequest(conn);
  // Before anything else reads the request: an answer to a name that is not
  // this machine's could be read by the site behind that name.
  if (received.request.ok()) {
    if (auto refusal = hostRefusal(received.request.value(), server.accepted_hosts)) {
      refuse(conn, *refusal);
      return;
    }
  }
  if (!server.data_ready.load()) {
    answerWhileLoading(conn, received);
    return;
  }
  if (!received.request.ok()) {
    printLine(std::string("recverror ") + showHttpFailure(printableFailure(received.request.failure())));
    if (received.refusal) {
      refuse(conn, *received.refusal);
    } else {
      conn.close();
    }
    return;
  }
  const Request& request = received.request.value();
  // An absolute target names this server (hostRefusal saw to it): the game
  // server is asked for its path.
  const Uri target = originFormTarget(request.uri);
  const Uri dispatched = doubleSlashRewrite(target);
  const std::string& path = target.path();
  if (onlyFromOwnPages(dispatched.path(), request) || onlyFromOwnPages(path, request)) {
    if (auto refusal = crossSiteRefusal(request)) {
      refuse(conn, *refusal);
      return;
    }
  }
  if (path == "/quorvel-shutdown") {
    bool accepted = false;
    if (auto params = decodeUriParams(target)) {
      for (const auto& [name, value] : *params) {
        if (name != "secretkey") continue;
        accepted = shutdownKeyMatches(value, server.global->shutdown_secret_key);
        break;
      }
    }
    if (accepted) {
      server.global->shutdown_requested.set(true);
      answer(conn, servicePage("<html><body><span style=\"color: green\">Closing.</span></body></html>",
                                "text/html; charset=UTF-8"));
      if (server.wake_accept_loop) server.wake_accept_loop();
    } else {
      answer(conn, servicePage("<html><body><span style=\"color: darkorange\">Denied.</span></body></html>",
                                "text/html; charset=UTF-8"));
    }
    return;
  }
  if (path == "/quorvel-test") {
    answer(conn, servicePage("Quorvel is alive.", "text/plain; charset=UTF-8"));
    return;
  }
  queueAndAnswer(server, conn, request, dispatched);
}

}  // namespace quorvel
