/*
 * Sends single HTTP and HTTPS requests and, for the session's pages, walks a chain of redirects.
 * Each hop is resolved to an absolute address, checked for its scheme, built, sent and then either
 * returned or turned into the next hop through its Location header. The cookie and the collected
 * Set-Cookie headers live in locals of that loop, so concurrent calls share nothing here. The host
 * comparison decides at each hop whether cookies may go out or be taken over.
 */
#include "client/redirect_request.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "http/request_builder.h"
#include "http/single_exchange.h"
#include "base/text.h"
#include "http/uri.h"
#include "client/text_logs.h"

namespace quorvel {

namespace {

// Names are compared exactly, case included, and the first match wins. The pointer leads into
// `headers` and is valid only as long as that list lives unchanged.
const std::string* firstHeader(const Params& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

Params withoutSetCookie(const Params& headers) {
  Params out;
  for (const auto& h : headers) {
    if (h.first != "Set-Cookie") out.push_back(h);
  }
  return out;
}

Params onlySetCookie(const Params& headers) {
  Params out;
  for (const auto& h : headers) {
    if (h.first == "Set-Cookie") out.push_back(h);
  }
  return out;
}

Uri resolvedOnBase(const Uri& uri, const Uri& base) {
  if (!base.isAbsolute()) throw InternalError("Base address is not absolute: " + show(base));
  return uri.resolvedAgainst(base);
}

}  // namespace

bool sameHost(const Uri& a, const Uri& b) { return lowerAscii(a.host()) == lowerAscii(b.host()); }

bool sameServer(const Uri& a, const Uri& b) {
  auto portOf = [](const Uri& u) {
    if (!u.port().empty()) return u.port();
    const std::string scheme = lowerAscii(u.scheme());
    return std::string(scheme == "https" ? "443" : scheme == "http" ? "80" : "");
  };
  return lowerAscii(a.scheme()) == lowerAscii(b.scheme()) && sameHost(a, b) && portOf(a) == portOf(b);
}

void requireWebScheme(const Uri& uri) {
  const std::string scheme = lowerAscii(uri.scheme());
  if (scheme != "http" && scheme != "https") {
    // The address goes through uriForLog so that password values in its query do not end up in the
    // message.
    throw InternalError("Refusing to follow a redirect to a non-web address: " + show(uriForLog(uri)));
  }
}

Uri parseLocation(const std::string& location, const std::string& bug_line_prefix,
                  const std::string& bug_line_suffix) {
  if (std::optional<Uri> parsed = Uri::parse(location)) return *parsed;
  printLine(bug_line_prefix + showText(location) + bug_line_suffix);
  // The retry works on a copy, so the final error still quotes the value as received. "/a b"
  // becomes "/a+b".
  std::string fixed = location;
  for (char& c : fixed) {
    if (c == ' ') c = '+';
  }
  if (std::optional<Uri> parsed = Uri::parse(fixed)) return *parsed;
  throw InternalError("Error parsing redirect: invalid location " + showText(location));
}

std::string cookiePairOf(const std::string& set_cookie_value) {
  // Without a ";" find gives npos and substr keeps the whole value; "PHPSESSID=ab1; path=/" gives
  // "PHPSESSID=ab1".
  return set_cookie_value.substr(0, set_cookie_value.find(';'));
}

std::string simpleHttpGet(const std::string& user_agent, const Uri& uri) {
  auto [u, request] = buildRequest(user_agent, std::nullopt, uri, std::nullopt, true);
  return doHTTPreq(u, request).body;
}

std::string simpleHttpPost(const std::string& user_agent, const Uri& uri, const Params& form) {
  auto [u, request] = buildRequest(user_agent, std::nullopt, uri, form, true);
  return doHTTPreq(u, request).body;
}

FetchedPage singlereq(const Uri& uri, const std::optional<Params>& form, const SessionValues& session, bool no_follow,
                      int redirects_left) {
  const Uri& base = session.base;
  Uri next = uri;
  std::optional<Params> next_form = form;
  std::optional<std::string> cookie = session.cookie;  // belongs to the base host
  // Once set it stays set: in a chain from base to another host and back to base, the third
  // request carries no cookie and its Set-Cookie headers are dropped.
  bool left_base = false;
  Params set_cookies;
  for (int hop = 0;; ++hop) {
    const Uri absolute = resolvedOnBase(next, base);
    requireWebScheme(absolute);
    const bool on_base = sameHost(absolute, base) && !left_base;
    if (!on_base) left_base = true;
    auto [u, request] = buildRequest(session.user_agent, on_base ? cookie : std::nullopt, absolute, next_form, true);
    ExchangeResult reply = doHTTPreq(u, request);
    // Cookies of other hosts never come back to the game server: neither
    // through the next hop nor through the headers handed to the caller.
    Params headers = on_base ? reply.headers : withoutSetCookie(reply.headers);

    // Integer division keeps the hundreds digit: 302 gives 3 and goes on, 200 gives 2 and ends the
    // chain, as does 404 with 4.
    if (no_follow || reply.code / 100 != 3) {
      Params all = set_cookies;
      all.insert(all.end(), headers.begin(), headers.end());
      return FetchedPage{std::move(reply.body), reply.uri, std::move(all)};
    }
    const std::string* location = firstHeader(reply.headers, "Location");
    if (!location) throw InternalError("Error parsing redirect: No location header");
    // Looks in the filtered `headers`, not in `reply.headers`, so a reply from another host cannot
    // replace the cookie. The new pair takes the place of the whole former cookie string.
    if (const std::string* set_cookie = firstHeader(headers, "Set-Cookie")) cookie = cookiePairOf(*set_cookie);

    printLine("  DEBUG singlereq gotpage: " + show(uriForLog(reply.uri)));
    printLine("    hdrs: " + show(withoutSetCookie(reply.headers)));
    const Params these = onlySetCookie(headers);
    set_cookies.insert(set_cookies.end(), these.begin(), these.end());

    // `hop` counts the redirects already followed. With a limit of 20, hops 0 to 19 may each lead
    // to another request and a redirect at hop 20 fails; with 0 the first redirect fails.
    if (hop >= redirects_left) {
      throw InternalError("Too many redirects (more than " + std::to_string(kMaxRedirects) + ") while loading " +
                          show(uriForLog(resolvedOnBase(uri, base))));
    }
    next = parseLocation(*location, "parse failure, invalid URL received from server: ",
                         " [Server bug, shout at Brask or Holmgard!]");
    next_form.reset();  // every hop after the first is a GET
  }
}

FetchedPage singlereqHttps(const Uri& uri, const std::optional<Params>& form, const SessionValues& session) {
  const Uri absolute = resolvedOnBase(uri, session.base);
  // With a single request and no redirects, one host comparison settles both whether the cookie is
  // sent and whether the reply's cookies are handed back.
  const bool on_base = sameHost(absolute, session.base);
  auto [u, request] = buildRequest(session.user_agent, on_base ? session.cookie : std::nullopt, absolute, form, true);
  ExchangeResult reply = doHTTPSreq(u, request);
  // Another host's cookies never become the game session's.
  return FetchedPage{std::move(reply.body), reply.uri, on_base ? onlySetCookie(reply.headers) : Params{}};
}

}  // namespace quorvel
