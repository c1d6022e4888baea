// TLS client over any Conn: the handshake and the records run through OpenSSL memory buffers, so
// the same code secures an OS socket, a tunnel stream or a connection that already spoke plain
// text (SMTP after STARTTLS). The returned Conn owns the inner one.
#pragma once
#include <string>

#include "tamsel/net/conn.h"

namespace tamsel::net {

struct TLSOptions {
  std::string serverName;  // SNI (not sent for an address literal) and the name checked
  bool verify = true;      // the chain against the roots, and serverName against the certificate
  std::string caFile;      // PEM file of root certificates; empty: the system's roots
};

// Runs the handshake on inner. Errors read "tls: handshake failed: <reason>" or, when the
// certificate was refused, "tls: certificate verify failed: <reason>".
asio::awaitable<Result<ConnPtr>> tlsClient(ConnPtr inner, TLSOptions opts);

}  // namespace tamsel::net
