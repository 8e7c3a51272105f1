/*
 * Turns a URI and an optional form into a request, and runs one request over a connection of its
 * own. buildRequest settles method, headers, body and request line; doSimpleHTTP picks the
 * endpoint, passes a copy through withConnectionClose, sends it and reads one reply. Without a
 * proxy the endpoint comes from the request's own URI, so a request for doSimpleHTTP has to be
 * built with `absolute_form`.
 */
#include "http/request_builder.h"

#include "base/settings.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "http/timed_socket.h"

namespace quorvel {
namespace {

// "&", "=", "+" and "%" are left out as well, since they carry meaning in an encoded query: "a&b"
// has to become "a%26b" or it would read as two pairs.
bool keptInForm(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // "#" is not kept: in a query it would start the fragment and cut off
  // every later pair.
  static const std::string kept = "-._~:/?[]@!$'()*,;";
  return kept.find(static_cast<char>(c)) != std::string::npos;
}

// host, and ":" with the port when the URI names one; never user information.
std::string hostHeaderValue(const Uri& uri) {
  std::string port = uri.port();
  return port.empty() ? uri.host() : uri.host() + ":" + port;
}

}  // namespace

std::string formEncodeComponent(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Where char is signed, a byte above 127 is negative and would index in front of `hex`. As
    // unsigned, 0xE9 gives hex[14] and hex[9], so "%E9".
    unsigned char c = static_cast<unsigned char>(ch);
    if (keptInForm(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string formBodyEncode(const Params& form) {
  static const char* hex = "0123456789ABCDEF";
  // Keeps fewer characters than formEncodeComponent: "/" stays in a query but is "%2F" in a body.
  auto encode = [](std::string& out, const std::string& text) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~' || c == '*') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  bool first = true;
  for (const auto& [name, value] : form) {
    if (!first) out += '&';
    first = false;
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string formEncode(const Params& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    // An empty `out` marks the first pair reliably, because even a pair of empty strings writes
    // "=".
    if (!out.empty()) out += '&';
    out += formEncodeComponent(name) + "=" + formEncodeComponent(value);
  }
  return out;
}

std::pair<Uri, Request> buildRequest(const std::string& user_agent, const std::optional<std::string>& cookie,
                                     const Uri& uri, const std::optional<Params>& form, bool absolute_form) {
  Request request;
  request.headers.push_back({"User-Agent", user_agent});
  if (cookie) request.headers.push_back({"Cookie", *cookie});
  if (form) {
    std::string encoded = formBodyEncode(*form);
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    // Counts encoded bytes, and is taken before the move below empties `encoded`: the pair a, "b
    // c" becomes "a=b+c", length 5.
    request.headers.push_back({"Content-Length", std::to_string(encoded.size())});
    request.body = std::move(encoded);
  } else {
    request.method = "GET";
  }
  Uri target = uri.withFragment("");
  if (absolute_form) {
    request.uri = target;
  } else {
    // A request line needs a path, so a URI with only host and query gets "/" in front of the
    // query. If the joined text does not parse, the absolute target is used instead.
    std::optional<Uri> origin = Uri::parse((target.path().empty() ? "/" : target.path()) + target.query());
    request.uri = origin ? *origin : target;
  }
  // Taken from `uri`, since the short form in request.uri no longer has a host.
  if (!hasHeader(request.headers, "Host")) request.headers.push_back({"Host", hostHeaderValue(uri)});
  return {uri, std::move(request)};
}

std::optional<Endpoint> upstreamProxy() {
  std::optional<std::string> value = getEnvSetting("QUORVEL_USE_PROXY_SERVER");
  if (!value) return std::nullopt;
  std::optional<Uri> uri = Uri::parse("proxy://" + *value + "/");
  if (!uri || !uri->hasAuthority()) {
    throw InternalError("QUORVEL_USE_PROXY_SERVER is not a host with an optional port: " + showText(*value));
  }
  // Called for its check alone. Without it a port such as 70000 would only make parseAuthority
  // return nothing.
  if (!uri->port().empty()) wholeNumberInRange("The port of QUORVEL_USE_PROXY_SERVER", uri->port(), 1, 65535);
  std::optional<Endpoint> endpoint = parseAuthority(uri->authority(), 80);
  if (!endpoint) throw UserError("Invalid proxy authority: " + showText(uri->authority()));
  return endpoint;
}

Request withConnectionClose(Request request) {
  removeHeaders(request.headers, "Connection");
  request.headers.insert(request.headers.begin(), {"Connection", "close"});
  if (!hasHeader(request.headers, "Host")) request.headers.push_back({"Host", hostHeaderValue(request.uri)});
  return request;
}

HttpResult<Response> doSimpleHTTP(const Request& request, const TimeLimits& limits) {
  std::optional<Endpoint> endpoint = upstreamProxy();
  if (!endpoint) {
    endpoint = parseAuthority(request.uri.authority(), 80);
    // parseAuthority accepts empty text as an empty host with port 80, so a URI without authority
    // has to be caught separately.
    if (!endpoint || !request.uri.hasAuthority()) {
      throw UserError("Invalid authority: " + showText(request.uri.authority()));
    }
  }
  Request sent = withConnectionClose(request);
  PlainStream conn(std::make_unique<TimedSocket>(endpoint->host, endpoint->port, limits));
  conn.connWrite(requestHeadText(sent));
  conn.connWrite(sent.body);
  // Must come before the first read: the server cannot answer a request that has not fully left.
  conn.connFlush();
  HttpReadRules rules = simpleReplyRules();
  HttpResult<ResponseHead> head = readResponseHeadWith(conn, rules);
  HttpResult<Response> result = switchResponseWith(conn, true, true, std::move(head), sent, rules);
  conn.close();
  return result;
}

}  // namespace quorvel
