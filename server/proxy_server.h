// The server main: creates the server-wide objects, starts the workers and
// runs the accept loop on the calling thread until a shutdown is requested.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/server_context.h"

namespace quorvel {

// Returns after an accepted shutdown request, once queued log lines and
// database actions have run (bounded wait). A start-up failure (logs/info
// that cannot be created, a port that cannot be bound, no port at all) is
// raised.
void run_proxy_server(RequestHandler handler, RequestHandler chat_handler, std::optional<std::int64_t> port);

// How long the accept loop waits before trying again after `accept` failed
// with this errno value: at once for an interrupted call or a connection the
// browser dropped, briefly when descriptors or memory ran out, a little
// longer for any other error. No error ends the loop.
std::chrono::milliseconds acceptRetryDelay(int error_code);

// Raises the soft descriptor limit to the hard limit; the soft limit in force
// afterwards (absent when it cannot be read).
std::optional<std::uint64_t> raiseDescriptorLimit();

// How many browser connections may be open at once: the descriptor limit
// less a reserve (a quarter, at least 64) for the game connections, database
// files and logs that serving them needs; at least 16. Past it, browsers wait
// in the listen queue.
std::size_t browserConnectionCap(std::uint64_t descriptor_limit);

// How many descriptors the open databases may hold together: half the
// reserve that the browser cap keeps, at least 16; the other half stays for
// game connections and logs.
std::size_t databaseDescriptorBudget(std::uint64_t descriptor_limit);

// 16 bytes of the system's secure random source as 32 lower-case hex digits.
std::string makeShutdownKey();

}  // namespace quorvel
