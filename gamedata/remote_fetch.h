// One GET of a remote data source (or one form POST to a remote service),
// over plain HTTP or HTTPS, with the program's user agent and no cookie,
// under a time limit and a size limit. Only a 2xx reply counts: any other
// status is a failed fetch, so that the caller tries its mirror instead of
// caching an error page. Safe for concurrent use; each
// call uses a connection of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/text.h"

namespace quorvel {

// The time and size limits of one remote fetch.
struct FetchLimits {
  // The whole exchange, from the host look-up to the last body byte.
  std::chrono::milliseconds total{std::chrono::seconds(120)};
  // Longest wait for any progress: connecting, or the next bytes of the reply.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  std::size_t max_body_bytes = 64u << 20;
};

// The limits in force: QUORVEL_FETCH_TIMEOUT (whole seconds, 1 to
// kMaxFetchTimeoutSeconds) sets the idle limit, and the whole exchange may
// take four times as long; unset or empty, the defaults above. Any other
// value raises InternalError naming the setting and its range (start-up
// checks it, so a fetch never meets it).
inline constexpr int kMaxFetchTimeoutSeconds = 3600;
FetchLimits currentFetchLimits();

// An address without a port uses its scheme's: 80 for http, 443 for https.
// The reply must come whole: a body cut short (by its length or its chunks)
// or with conflicting lengths is a malformed reply.
//
// The reply body, its bytes unchanged. Throws InternalError naming the
// address (never its user information) and the reason when the address does
// not parse or is not http/https, the connection fails, a limit is passed,
// the reply is malformed or its status is not 2xx.
std::string fetchRemoteText(const std::string& url, const FetchLimits& limits);
std::string fetchRemoteText(const std::string& url);

// One POST of `form` (application/x-www-form-urlencoded, in order) to `url`
// under the same rules: the reply body of a 2xx reply; any other outcome
// throws InternalError "Upload to <address> failed: <reason>".
std::string postRemoteForm(const std::string& url, const Params& form, const FetchLimits& limits);
std::string postRemoteForm(const std::string& url, const Params& form);

}  // namespace quorvel
