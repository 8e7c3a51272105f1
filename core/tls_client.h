// The TLS client: one HTTPS exchange per call over a TLS connection of its
// own. The handshake requires TLS 1.2 or later with OpenSSL's default cipher
// suites, sends SNI, and verifies the certificate chain and the host name
// before a single request byte is written.
#pragma once

#include <optional>
#include <string>

#include "core/http_message.h"
#include "core/http_reader.h"

namespace quorvel {

struct TlsSettings {
  int port = 443;                      // QUORVEL_HTTPS_PORT
  std::optional<std::string> ca_file;  // QUORVEL_CA_FILE; else the system trust store
};
// Read anew on every call; a port outside 1..65535 raises InternalError.
TlsSettings tlsSettings();

// Connects to the request's host (its Host header, else its URI's
// authority; the port written there is not used) at the HTTPS port, runs the
// handshake, writes the request, reads the reply by gameReplyRules(), sends
// close_notify. Lookup, connect, handshake and certificate failures and
// transport errors are raised; a reply the message layer rejects is a result.
HttpResult<Response> httpsExchange(const Request& request);
// The same with explicit settings.
HttpResult<Response> httpsExchange(const Request& request, const TlsSettings& settings);

}  // namespace quorvel
