// Which requests come from the player's own browser. A page on another site
// can make the browser send requests to the local server: through a name
// that it re-points at 127.0.0.1 (the Host then names that site) or as a
// cross-site form or fetch (the browser then says so in Sec-Fetch-Site or
// Origin). Both are refused here, before the request reaches anything that
// reads or changes the player's data. Pure functions apart from
// acceptedHostsFromSettings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/browser_refusal.h"
#include "http/http_message.h"

namespace quorvel {

// The names under which the local server may be addressed, besides the
// loopback names that are always accepted ("localhost", names ending in
// ".localhost", "127.0.0.1", "[::1]").
struct AcceptedHosts {
  // The listener is open beyond this machine: every IP literal counts too.
  bool widened = false;
  // Lower case, without a final dot: the listen address, and when widened
  // the machine's names and the listed ones.
  std::vector<std::string> names;
};

// From QUORVEL_LISTEN_ADDRESS (`listen_address`, widened unless it is a
// 127.x.x.x address), this machine's host name (as given, without its
// domain, and its ".local" form) and QUORVEL_ALLOWED_HOSTS (names separated
// by commas or blanks).
AcceptedHosts acceptedHostsFromSettings(const std::string& listen_address);

// The host of an authority "host[:port]", lower case and without a final
// dot; an IPv6 literal keeps its brackets. Absent when it does not read as a
// host name or IP literal with an optional decimal port.
std::optional<std::string> authorityHost(std::string_view authority);

// True when the host of `authority` names this server.
bool hostAccepted(std::string_view authority, const AcceptedHosts& accepted);

// The refusal for a request that does not name this server: 400 for a
// missing (HTTP/1.1), repeated, empty or unreadable Host, and for an
// absolute target that is not an http address of this server; 403 for a
// Host that names another machine.
std::optional<BrowserRefusal> hostRefusal(const Request& request, const AcceptedHosts& accepted);

// The refusal (403) for a request another site made the browser send: a
// Sec-Fetch-Site other than "same-origin" or "none" when present, else an
// Origin other than "http://" and the request's own Host. A request with
// neither header passes.
std::optional<BrowserRefusal> crossSiteRefusal(const Request& request);

// The target as the game server is asked for it: an absolute target (one
// that passed hostRefusal) reduced to its path and query.
Uri originFormTarget(const Uri& target);

}  // namespace quorvel
