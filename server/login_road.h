// The login road: posts the login form to the game server, takes the new
// session cookie, loads the character's state with it and redirects the
// browser with the game's own Set-Cookie headers.
#pragma once

#include "http/http_message.h"
#include "client/records.h"

namespace quorvel {

// The new session cookie: the name=value part of every "Set-Cookie" pair,
// joined with "; "; absent when there is none.
std::optional<std::string> loginCookie(const Params& headers);

// Cookie values replaced by a mask, for the printed lines.
std::string maskCookieValues(const std::string& cookie_text);

Response handleLogin(const RefType& request_ctx, const Uri& uri, const std::optional<Params>& form,
                     const RefType& ctx, const Params& login_form);

}  // namespace quorvel
