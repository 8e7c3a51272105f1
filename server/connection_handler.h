// One browser connection: reads its one request, refuses it when its Host
// does not name this machine or its target names another host (before
// anything else, the loading page included) and when another site made the
// browser send it to a page that reads or changes the player's data (see
// host_check.h), answers /quorvel-test and
// /quorvel-shutdown itself, and queues every other request on the request or
// chat queue, waits for the outcome and answers it. The connection is closed
// after its answer. An unreadable request is printed ("recverror ") and
// answered with its refusal (see browser_refusal.h); while the data files
// load, every browser still there gets the loading page instead.
#pragma once

#include <memory>

#include "http/conn_ops.h"
#include "server/server_context.h"

namespace quorvel {

// The body of the thread that serves one accepted connection.
void handle_connection(ServerContext& server, PlainStream& conn);

// QUORVEL_SERVER (or the default) and the session key its requests use: an
// upstream proxy's (QUORVEL_USE_PROXY_SERVER) unless the server is https.
GameServerAddress gameServerFromSettings();

// How long a browser waits for its queued request to start: five game reply
// limits.
std::chrono::milliseconds queueWaitFromSettings();

// The loading page answered while the data files are not ready.
Response loadingResponse();
// "Error:\n\n" + the failure's text, status 500.
Response errorResponse(const std::string& failure_text);
// The User-Agent sent to the game server for a browser's agent.
std::string outgoingUserAgent(const std::optional<std::string>& browser_agent);
// The requested URI with leading double slashes reduced to one.
Uri doubleSlashRewrite(const Uri& uri);
// Constant-time comparison of a key against the shutdown key.
bool shutdownKeyMatches(const std::string& given, const std::string& key);

}  // namespace quorvel
