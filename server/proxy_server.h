// The server main: creates the server-wide objects, starts the workers and
// runs the accept loop on the calling thread until a shutdown is requested.
#pragma once

#include <cstdint>
#include <optional>

#include "server/server_context.h"

namespace quorvel {

// Returns after an accepted shutdown request, once queued log lines and
// database actions have run (bounded wait). A start-up failure (logs/info
// missing, a port that cannot be bound, no port at all) is raised.
void run_proxy_server(RequestHandler handler, RequestHandler chat_handler, std::optional<std::int64_t> port);

// 16 bytes of the system's secure random source as 32 lower-case hex digits.
std::string makeShutdownKey();

}  // namespace quorvel
