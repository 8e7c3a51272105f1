// The road of every game page: intercept.lua before the page, the page
// processor, automate.lua after it, then printer.lua and the response.
#pragma once

#include "http/http_message.h"
#include "client/records.h"

namespace quorvel {

// `request_ctx` is the context as the server built it; `ctx` the working
// context of the state check. Failures of the logout push or of getState
// leave the road (500); script errors become red boxes.
Response ordinaryRoad(const RefType& request_ctx, const RefType& ctx, const Uri& uri,
                      const std::optional<Params>& form, const Params& params);

// The page processor's result for (uri, form), waited for.
PageResult loadRequestedPage(const RefType& ctx, const Uri& uri, const std::optional<Params>& form);

// True when the state can be read and the character setting
// "setting: run automation scripts" is not "no".
bool automationAllowed(const RefType& ctx);

}  // namespace quorvel
