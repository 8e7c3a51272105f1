// Raw page getters: one game page's body for code that needs its text. They
// go through the context's page operations and check where the request
// ended: "/maint.php" or "/login.php" raises NotLoggedInException, any other
// path than the requested one prints "got uri: ..." and raises
// UrlMismatchException. Only paths are compared (host, query and fragment
// are ignored); the status code is not checked.
//
// Every failure of the page request passes through unchanged.
#pragma once

#include <functional>
#include <string>

#include "client/records.h"
#include "base/text.h"
#include "http/uri.h"

namespace quorvel {

// Through `retrieve_page` (on the page road a new page); waits.
std::string rawGetPage(const std::string& path, const RefType& ref);
std::string rawPostPage(const std::string& path, const Params& form, const RefType& ref);
// Through `http_request` with the new-page flag false; waits.
std::string rawGetPageDirect(const std::string& path, const RefType& ref);
// Queues the request at once and returns the action that waits, checks and
// yields the body; the action may be run repeatedly and from any thread.
std::function<std::string()> rawGetPageAsync(const std::string& path, const RefType& ref);

// The check of the final URI (shared by the getters).
void checkFinalUri(const std::string& path, const Uri& requested, const Uri& final_uri);

}  // namespace quorvel
