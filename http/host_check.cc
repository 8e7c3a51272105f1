#include "http/host_check.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/settings.h"
#include "base/text.h"

namespace quorvel {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return lowerAscii(a) == lowerAscii(b); }

// Every value of the headers of that name, whatever the case of the name.
std::vector<std::string> headerValues(const Headers& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const Header& h : headers)
    if (equalsIgnoringCase(h.name, name)) values.push_back(h.value);
  return values;
}

bool isDecimalPort(std::string_view digits) {
  // An empty port is allowed by the URI grammar and means the default.
  return digits.size() <= 5 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A registered name: dot-separated labels of letters, digits, '-' and '_'.
bool isHostName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return label > 0;
}

bool isIPv4Literal(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isLoopbackName(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host == "127.0.0.1" || host == "[::1]";
}

void addName(std::vector<std::string>& names, std::string_view name) {
  std::string n = lowerAscii(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
}

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

AcceptedHosts acceptedHostsFromSettings(const std::string& listen_address) {
  AcceptedHosts accepted;
  accepted.widened = listen_address.rfind("127.", 0) != 0;
  addName(accepted.names, listen_address);
  if (!accepted.widened) return accepted;
  char host_name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host_name, sizeof host_name - 1) == 0 && host_name[0] != '\0') {
    std::string full = host_name;
    std::string bare = full.substr(0, full.find('.'));
    addName(accepted.names, full);
    addName(accepted.names, bare);
    addName(accepted.names, bare + ".local");
  }
  std::string listed = getEnvSetting("QUORVEL_ALLOWED_HOSTS").value_or("");
  std::size_t start = 0;
  while (start <= listed.size()) {
    std::size_t end = listed.find_first_of(", \t", start);
    if (end == std::string::npos) end = listed.size();
    addName(accepted.names, std::string_view(listed).substr(start, end - start));
    start = end + 1;
  }
  return accepted;
}

std::optional<std::string> authorityHost(std::string_view authority) {
  std::string host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string inner = lowerAscii(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    host = "[" + inner + "]";
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    host = lowerAscii(authority.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    // One final dot names the same host (an absolute name).
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (!isHostName(host)) return std::nullopt;
  }
  if (!rest.empty() && (rest.front() != ':' || !isDecimalPort(rest.substr(1)))) return std::nullopt;
  return host;
}

bool hostAccepted(std::string_view authority, const AcceptedHosts& accepted) {
  std::optional<std::string> host = authorityHost(authority);
  if (!host) return false;
  if (isLoopbackName(*host)) return true;
  if (std::find(accepted.names.begin(), accepted.names.end(), *host) != accepted.names.end()) return true;
  return accepted.widened && (host->front() == '[' || isIPv4Literal(*host));
}

std::optional<BrowserRefusal> hostRefusal(const Request& request, const AcceptedHosts& accepted) {
  const std::vector<std::string> hosts = headerValues(request.headers, "Host");
  if (hosts.size() > 1) return BrowserRefusal{400, "The request has more than one Host header."};
  if (hosts.empty() && httpVersionOf(request.headers) == "HTTP/1.1")
    return BrowserRefusal{400, "The request has no Host header."};
  if (!hosts.empty()) {
    const std::string host = trimmed(hosts.front());
    if (host.empty()) return BrowserRefusal{400, "The request's Host header is empty."};
    if (!authorityHost(host)) return BrowserRefusal{400, "The request's Host header cannot be read."};
  }
  const Uri& target = request.uri;
  if (target.isAbsolute() && (!equalsIgnoringCase(target.scheme(), "http") || !target.hasAuthority() ||
                              !hostAccepted(target.authority(), accepted))) {
    return BrowserRefusal{400, "Quorvel is not a proxy for other sites: the request names another host."};
  }
  if (!hosts.empty() && !hostAccepted(trimmed(hosts.front()), accepted)) {
    return BrowserRefusal{403,
                          "Quorvel answers only requests addressed to this computer: open it at "
                          "http://localhost or http://127.0.0.1 with its port."};
  }
  return std::nullopt;
}

std::optional<BrowserRefusal> crossSiteRefusal(const Request& request) {
  const BrowserRefusal refused{403,
                               "Quorvel refused a request made by another site: open this page from Quorvel's own "
                               "pages, or type its address in the address bar."};
  const std::vector<std::string> fetch_sites = headerValues(request.headers, "Sec-Fetch-Site");
  if (!fetch_sites.empty()) {
    for (const std::string& site : fetch_sites) {
      const std::string value = lowerAscii(trimmed(site));
      if (value != "same-origin" && value != "none") return refused;
    }
    return std::nullopt;
  }
  const std::vector<std::string> origins = headerValues(request.headers, "Origin");
  if (origins.empty()) return std::nullopt;
  std::optional<std::string> own = findHeader(request.headers, "Host");
  if (!own && request.uri.isAbsolute()) own = request.uri.authority();
  for (const std::string& origin : origins) {
    // "null" (a sandboxed or opaque origin) never equals our own.
    if (!own || !equalsIgnoringCase(trimmed(origin), "http://" + trimmed(*own))) return refused;
  }
  return std::nullopt;
}

Uri originFormTarget(const Uri& target) {
  if (!target.isAbsolute()) return target;
  std::string path = target.path().empty() ? "/" : target.path();
  return pathToUri(path + target.query());
}

}  // namespace quorvel
