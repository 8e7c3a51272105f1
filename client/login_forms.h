// Posting the browser's login form to the game server. The form goes
// unchanged, with no cookie, and no redirect is followed: the first reply
// with its Location and Set-Cookie headers is what the login road needs.
// Nothing here prints or logs the form, a cookie value or the reply body.
#pragma once

#include <string>

#include "client/records.h"
#include "http/uri.h"
#include "base/text.h"

namespace quorvel {

// Over plain HTTP (used only when the password field is empty). `uri` (such
// as "/login.php") is resolved against `server_uri`. The result's headers
// are the reply's Location and Set-Cookie headers in reply order.
FetchedPage postLogin(const Uri& uri, const Params& form, const std::string& user_agent, const Uri& server_uri);
// Over HTTPS.
FetchedPage httpsLogin(const Uri& uri, const Params& form, const std::string& user_agent, const Uri& server_uri);

}  // namespace quorvel
