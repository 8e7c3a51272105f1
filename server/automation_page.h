// /quorvel-automation-script: hands the request to intercept.lua and shows
// the page it returns. Reached only through the state guard and pwd check.
#pragma once

#include "http/http_message.h"
#include "client/records.h"

namespace quorvel {

Response run_automation_script(const RefType& ctx, const Uri& uri, const std::optional<Params>& form,
                               const Params& params);

}  // namespace quorvel
