// The request handler of the page road: starts the data-file update, runs
// the state check, and sends the handled paths (the pwd-guarded service
// pages and the login post) to their handlers; every other request takes the
// ordinary road. Runs only on the single request worker.
#pragma once

#include <functional>

#include "http/http_message.h"
#include "client/records.h"
#include "server/page_processor.h"

namespace quorvel {

Response handleRequest(const Uri& uri, const std::optional<Params>& form, const RefType& ref);

// The first pair named `name`.
std::optional<std::string> firstParam(const Params& params, const std::string& name);

// Runs `page` only when the combined parameter "pwd" equals the game's pwd.
Response checkPwd(const RefType& ctx, const Params& params, const std::function<Response()>& page);
// Serves a handled path as an ordinary page while the state cannot be read.
Response stateGuard(const RefType& ctx, const Uri& uri, const std::optional<Params>& form,
                    const std::function<Response()>& handler);

}  // namespace quorvel
