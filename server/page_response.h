// The last step of the page road: printer.lua has the last word over the
// page text, which is then wrapped in a 200 HTML response.
#pragma once

#include "http/http_message.h"
#include "client/records.h"

namespace quorvel {

// The page road's own header order: Cache-Control, Content-Type, then the
// extra pairs (the game's reply headers, where a road passes them on).
Response pageRoadResponse(int code, std::string body, const Params& extra);

// The game's reply headers without those that frame the game's own body
// (Content-Length, Transfer-Encoding, Connection, Keep-Alive, TE, Trailer,
// Upgrade): the rewritten body goes out with a framing of its own.
Params withoutFramingHeaders(const Params& headers);

// A printer.lua error is no failure: the page gets a red box instead. Only a
// failure of the runner itself raises.
Response printResponse(const RefType& ref, const Uri& requested, const Uri& final_uri, const Params& extra,
                       const std::optional<Params>& form, const PageText& page);

}  // namespace quorvel
