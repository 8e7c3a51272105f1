#include "client/login_forms.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/redirect_request.h"
#include "client/text_logs.h"

namespace quorvel {

namespace {

Params locationAndCookies(const Params& headers) {
  Params out;
  for (const auto& h : headers) {
    if (h.first == "Location" || h.first == "Set-Cookie") out.push_back(h);
  }
  return out;
}

// The form carries the password: it goes to the game server's host only,
// whatever address the browser's request named.
void requireGameHost(const Uri& uri, const Uri& server_uri) {
  if (!server_uri.isAbsolute() || !sameHost(uri.resolvedAgainst(server_uri), server_uri)) {
    throw InternalError("Refusing to send the login form to another host: " + show(uriForLog(uri)));
  }
}

}  // namespace

FetchedPage postLogin(const Uri& uri, const Params& form, const std::string& user_agent, const Uri& server_uri) {
  requireGameHost(uri, server_uri);
  printLine("posting login!");
  FetchedPage reply = singlereq(uri, form, SessionValues{std::nullopt, user_agent, server_uri}, true);
  reply.headers = locationAndCookies(reply.headers);
  return reply;
}

FetchedPage httpsLogin(const Uri& uri, const Params& form, const std::string& user_agent, const Uri& server_uri) {
  requireGameHost(uri, server_uri);
  printLine("posting https login!");
  FetchedPage reply = singlereqHttps(uri, form, SessionValues{std::nullopt, user_agent, server_uri});
  Params shown;
  for (const auto& h : reply.headers) {
    if (h.first != "Set-Cookie") shown.push_back(h);
  }
  // The reply body of a login is never printed: it may carry session data.
  printLine("response: " + show(uriForLog(reply.uri)) + " | " + show(shown));
  reply.headers = locationAndCookies(reply.headers);
  return reply;
}

}  // namespace quorvel
