// The operations that depend on the operating system (Linux only), kept here
// so that the rest of the system does not touch platform details. Failures of
// the platform are raised as std::system_error (generic category). All
// functions are safe for concurrent use unless noted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <optional>

namespace quorvel {

// The word naming the platform in the outgoing user agent.
constexpr std::string_view platform_name() { return "linux"; }

// Makes writes to a socket or pipe whose reader has gone fail with EPIPE in
// the writing thread instead of ending the process. Process-wide; never undone.
void ignoreBrokenPipe();

// Prepares the process's signal handling, then runs the whole program body.
template <typename Action>
decltype(auto) platform_main_wrapper(Action&& action) {
  ignoreBrokenPipe();
  return std::forward<Action>(action)();
}

// Starts the player's browser on http://localhost:<port>/ through xdg-open
// (found on PATH, run without a shell) and returns at once; the child is
// reaped in the background and its exit status ignored. Raises when the
// program cannot be started.
void launch_browser(int port);

// The bytes of the file at `path`, or absent when it does not exist. Any
// other failure raises std::system_error "<path>: openFile" or
// "<path>: read" with the system's reason.
std::optional<std::string> readFileIfPresent(const std::string& path);

// Whether `path` names something stat can see (a file, a folder, ...).
bool pathExists(const std::string& path);

}  // namespace quorvel
