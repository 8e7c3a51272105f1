// Single requests to a web server over a connection of their own, outside
// the session's connection manager: the plain GET and POST to outside
// servers, and the cookie-aware request that follows redirects.
//
// Redirect rules: at most kMaxRedirects hops, then an InternalError; only
// http and https targets; the session cookie is sent only to hops on the
// base address's host (compared without regard to case), a Set-Cookie is
// taken over (and handed back in the result) only from a reply of that host,
// and once a hop has left that host no cookie goes out again. Every hop
// after the first is a GET.
// Cookie values are never printed.
//
// All functions run on the caller's thread and are safe to call concurrently.
#pragma once

#include <optional>
#include <string>

#include "client/records.h"
#include "http/uri.h"
#include "base/text.h"

namespace quorvel {

constexpr int kMaxRedirects = 20;

// (cookie, user agent, base address) of a cookie-aware request. The cookie
// belongs to the base address's host.
struct SessionValues {
  std::optional<std::string> cookie;
  std::string user_agent;
  Uri base;  // absolute
};

// One GET / form POST with the user agent and no cookie; the body whatever
// the status; no redirect followed.
std::string simpleHttpGet(const std::string& user_agent, const Uri& uri);
std::string simpleHttpPost(const std::string& user_agent, const Uri& uri, const Params& form);

// One request (a POST when `form` is present), `uri` resolved against the
// base address; redirects followed unless `no_follow`. The result has the
// body and URI of the last reply and as headers the Set-Cookie headers of
// every redirecting reply in hop order followed by all headers of the last
// reply.
// `redirects_left` caps the hops (the page request passes what its own chain
// has left); one more redirect fails with InternalError.
FetchedPage singlereq(const Uri& uri, const std::optional<Params>& form, const SessionValues& session, bool no_follow,
                      int redirects_left = kMaxRedirects);

// The same over HTTPS without following redirects; the headers are the
// reply's Set-Cookie headers only.
FetchedPage singlereqHttps(const Uri& uri, const std::optional<Params>& form, const SessionValues& session);

// True when both URIs name the same host, compared without regard to case.
bool sameHost(const Uri& a, const Uri& b);
// True when both absolute URIs name the same server: the same scheme and
// host (without regard to case) and the same port, a missing port being
// the scheme's own (80 for http, 443 for https).
bool sameServer(const Uri& a, const Uri& b);
// Fails with InternalError unless the scheme is http or https (any case).
void requireWebScheme(const Uri& uri);
// The redirect target of a Location value: an absolute URI as it is, else a
// relative reference; a value that parses as neither is retried with every
// blank turned into "+" after printing `bug_line_prefix` and the quoted value;
// a value that still does not parse fails with InternalError.
Uri parseLocation(const std::string& location, const std::string& bug_line_prefix, const std::string& bug_line_suffix);

// The name=value pair of a Set-Cookie value: the text before its first ";".
std::string cookiePairOf(const std::string& set_cookie_value);

}  // namespace quorvel
