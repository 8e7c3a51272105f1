/*
 * Fills a Response from a status code, a body and the caller's header pairs, with one shared
 * builder behind all three makers.
 */
#include "http/response_makers.h"

namespace quorvel {
namespace {

Response build(int code, std::string body, const Params& extra, bool html) {
  Response r;
  r.code = code;
  for (const auto& [name, value] : extra) r.headers.push_back({name, value});
  if (html) {
    r.headers.push_back({"Content-Type", "text/html; charset=UTF-8"});
    r.headers.push_back({"Cache-Control", "no-cache"});
  }
  r.body = std::move(body);
  return r;
}

}  // namespace

Response make_html_response(std::string body, const Params& extra) { return build(200, std::move(body), extra, true); }
Response make_response(std::string body, const Params& extra) { return build(200, std::move(body), extra, false); }
// Adds no Location header; the caller passes the target of the redirect in `extra`.
Response make_redirect_response(std::string body, const Params& extra) {
  return build(302, std::move(body), extra, true);
}

}  // namespace quorvel
