// The three shapes of answer the local server builds. None of them fails or
// touches anything outside the record; headers are written in list order
// and never merged.
#pragma once

#include <string>

#include "http/http_message.h"
#include "base/text.h"

namespace quorvel {

// 200, empty reason: the extra pairs, then Content-Type text/html and Cache-Control no-cache.
Response make_html_response(std::string body, const Params& extra = {});
// 200, empty reason: the extra pairs and nothing else.
Response make_response(std::string body, const Params& extra = {});
// 302, empty reason: the extra pairs, then Content-Type text/html and Cache-Control no-cache.
Response make_redirect_response(std::string body, const Params& extra = {});

}  // namespace quorvel
