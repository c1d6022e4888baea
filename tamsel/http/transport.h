// The client transport towards targets: HTTP/1.1 over connections that a dial function returns
// (OS TCP or a tunnel stream alike), optionally TLS without verification, idle connections kept
// per key for reuse.
//
//   TransportRequest -> idle connection of its key, or dial(key) [+ TLS handshake]
//     -> request head + streamed body -> response head -> TransportResponse with streamed body
//     -> body read to its end: the connection goes back to the pool of its key
//     -> 101 Switching Protocols: the connection is handed to the caller (upgrade)
//
// Safe for concurrent use from any thread; each round trip runs on its caller's executor.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tamsel/http/server.h"
#include "tamsel/net/conn.h"
#include "tamsel/result.h"

namespace tamsel::http {

// Opens a connection for a pool key: network "tcp" and address "host:port" (the key's host and
// port; they need not resolve, the function decides what they mean).
using DialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(std::string network, std::string addr)>;

struct TransportOptions {
  DialFunc dial;
  // Idle connections kept per key, counted over all threads: up to maxIdlePerKey stay up to
  // idleTimeout; the surplus of a burst (more requests at once than the limit) is closed once it
  // has been idle for surplusGrace, so that a steady load above the limit does not re-open target
  // connections all the time. A connection is reused only on the thread it was made on, and a
  // thread that finds the key over the limit closes its own oldest.
  size_t maxIdlePerKey = 32;
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds surplusGrace{1000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // "https" requests: the target's certificate is accepted without verification. The server name
  // sent is TransportRequest::serverName, or none when it is empty or an IP address.
  bool insecureSkipVerify = true;
  size_t maxResponseHeaderBytes = size_t{1} << 20;
};

struct TransportRequest {
  std::string method = "GET";
  std::string scheme = "http";  // "http" or "https"
  std::string addr;             // pool key and dial address: "host:port"
  std::string target = "/";     // request-target: "/path?query"
  std::string host;             // Host header
  std::string serverName;       // TLS server name for "https"
  HeaderMap header;             // sent as given (hop-by-hop fields are the caller's business)
  int64_t contentLength = -1;   // -1: unknown, sent chunked when body is set; 0: no body
  BodyReader* body = nullptr;   // streamed; read to its end, or until it fails
};

struct TransportResponse {
  int status = 0;
  std::string reason;
  std::string proto;            // "HTTP/1.1", "HTTP/1.0"
  HeaderMap header;
  int64_t contentLength = -1;   // -1 unknown (chunked or until close)
  // The body; reading it to its end returns the connection to the pool. Destroying the response
  // before that closes the connection.
  std::unique_ptr<BodyReader> body;
  // Status 101: the target's connection after its answer, with the bytes already read past the
  // head; body is empty then.
  std::optional<Hijacked> upgraded;
};

class Transport {
 public:
  explicit Transport(TransportOptions o);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the answer's head. Errors: dial, TLS handshake (within
  // tlsHandshakeTimeout), a connection broken before the head, a malformed answer. A request
  // whose reused idle connection turns out closed before any byte of the answer is retried once
  // on a new connection when it has no body.
  asio::awaitable<Result<TransportResponse>> roundTrip(TransportRequest& req);

  // Closes every idle connection (a stopped mapping); requests in flight run on.
  void closeIdle();
  size_t idleCount() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace tamsel::http
