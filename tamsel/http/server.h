// The HTTP server: one handler interface served over HTTP/1.1 and HTTP/2.
//
//   accepted connection (OS socket or any net::Conn)
//     -> [TLS handshake: certificate from the config's callback, ALPN "h2" / "http/1.1" / "acme-tls/1"]
//     -> HTTP/2 when the client picked "h2", HTTP/1.1 otherwise
//     -> one ServerRequest + ResponseWriter per request (per stream on HTTP/2) -> Handler::ServeHTTP
//
// Every request of a connection runs on the connection's executor (one thread). Bodies stream
// both ways with back-pressure: a handler that does not read the request body stops the client
// (HTTP/1.1: the socket is not read; HTTP/2: the stream's window is not reopened), and Write
// completes only when the bytes have been handed to the connection, so a slow client slows the
// handler instead of filling memory. Every Write is flushed at once.
//
// Names of the HTTP/1.1 and HTTP/2 specifics stay in the .cpp files; Beast and nghttp2 are not
// included here.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tamsel/http/client.h"
#include "tamsel/net/conn.h"
#include "tamsel/net/context.h"
#include "tamsel/result.h"

namespace tamsel::http {

namespace asio = boost::asio;

// Header fields in arrival order, names compared without regard to case, a name may repeat.
// Names keep the case they were given (HTTP/2 delivers them in lower case).
class HeaderMap {
 public:
  HeaderMap() = default;
  explicit HeaderMap(Headers fields) : fields_(std::move(fields)) {}

  // The first value of name; empty when there is none.
  std::string_view get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of name by one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  const Headers& fields() const { return fields_; }
  Headers& fields() { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  Headers fields_;
};

// The TLS state of a connection served over TLS.
struct TLSState {
  std::string serverName;  // from the ClientHello, as sent (empty without SNI)
  std::string alpn;        // the protocol agreed on, empty when none
  std::string version;     // "TLSv1.2", "TLSv1.3"
};

// A body read in pieces. read() fills at most b.size() bytes and returns how many; 0 means the
// body has ended (a body that is absent ends at once). Errors: the peer broke off, a malformed
// chunk, a body over its limit, the stop signal.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) = 0;
};

// Reads a whole body into a string; fails when it grows beyond max bytes.
asio::awaitable<Result<std::string>> readAll(BodyReader& body, size_t max);

// One request as the handler sees it; HTTP/2 requests look like HTTP/1.1 ones.
struct ServerRequest {
  std::string method;
  std::string target;  // request-target as sent: "/path?query" (or "*", an absolute URI, host:port for CONNECT)
  std::string proto;   // "HTTP/1.1", "HTTP/1.0", "HTTP/2.0"
  int protoMajor = 1;
  int protoMinor = 1;
  std::string host;    // the Host header, or :authority on HTTP/2; Host is not repeated in header
  HeaderMap header;
  int64_t contentLength = -1;  // declared length; -1 unknown (chunked, HTTP/2 without a length)
  std::string remoteAddr;      // ip:port of the client, IPv6 in brackets
  std::string localAddr;
  std::optional<TLSState> tls;  // set on TLS connections
  BodyReader* body = nullptr;   // never null while the handler runs
  // Done when the request is abandoned: the connection closed, the HTTP/2 stream was reset, or
  // the server's stop signal fired. A handler waiting on something slow races it against this.
  net::Context ctx;

  // The path part of target (before "?"), as sent (not decoded), and the query after "?".
  std::string_view rawPath() const;
  std::string_view rawQuery() const;
  // The path with percent escapes decoded; the raw path when it does not decode.
  std::string path() const;
};

// A connection taken over from the server (protocol upgrades): the connection itself and the
// bytes the server had read from it beyond the request's head (the first bytes of the new
// protocol), which belong before anything read from conn.
struct Hijacked {
  net::ConnPtr conn;
  std::string buffered;
};

// The writer of one response. The head (status and Header()) goes out with the first Write or
// Flush, or when the handler returns; a handler that writes nothing answers 200 with an empty
// body. A response without Content-Length in Header() is sent chunked on HTTP/1.1 (when it has a
// body), as DATA frames on HTTP/2.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response's header fields; changes after the head went out have no effect.
  virtual HeaderMap& Header() = 0;
  // Sets the status (100-599). 1xx codes other than 101 are sent at once as interim responses;
  // the first other call sets the final status and later calls are ignored.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes and flushes them; completes when the connection has taken them. Returns
  // the number of bytes taken (all of b, or fewer on an error, with the error).
  virtual asio::awaitable<Result<size_t>> Write(asio::const_buffer b) = 0;
  asio::awaitable<Result<size_t>> Write(std::string_view s) { return Write(asio::buffer(s.data(), s.size())); }
  // Sends the head if it has not gone out yet, and anything buffered.
  virtual asio::awaitable<Status> Flush() = 0;
  // True when Hijack can take the connection over (HTTP/1.1 only).
  virtual bool CanHijack() const { return false; }
  // Takes the connection over: if WriteHeader set a status and nothing went out yet, the head is
  // sent first (the 101 answer of an upgrade); afterwards the server does not touch the
  // connection again, and the handler's return ends nothing. Fails on HTTP/2 and after a body
  // was written.
  virtual asio::awaitable<Result<Hijacked>> Hijack() { co_return fail("hijack: not supported by this connection"); }
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, ServerRequest& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFunc = std::function<asio::awaitable<void>(ResponseWriter&, ServerRequest&)>;
HandlerPtr handlerFunc(HandlerFunc f);

// Writes a plain-text error reply: content type "text/plain; charset=utf-8", the message followed
// by a line feed.
asio::awaitable<void> writeError(ResponseWriter& w, int code, std::string_view msg);

// ---- TLS

// A certificate chain and its private key, ready for a handshake.
class Certificate;
using CertPtr = std::shared_ptr<const Certificate>;
// PEM text of the chain (leaf first) and of the key (PKCS#8, RSA or EC).
Result<CertPtr> parseCertificate(std::string_view chainPEM, std::string_view keyPEM);
Result<CertPtr> loadCertificate(const std::string& chainFile, const std::string& keyFile);

struct ClientHelloInfo {
  std::string serverName;          // as sent; empty without SNI
  std::vector<std::string> alpn;   // protocols the client offers, in its order
};
// Chooses the certificate for one handshake; an error fails the handshake, and its text is what
// serveConn returns (and logs).
using GetCertificateFunc = std::function<Result<CertPtr>(const ClientHelloInfo&)>;

// Server-side TLS settings: TLS 1.2 at least, the ALPN protocols the server accepts in its order
// of preference, the certificate callback. Shared by every connection of a listener.
class TLSServerConfig;
using TLSServerConfigPtr = std::shared_ptr<TLSServerConfig>;
inline const std::vector<std::string> kDefaultALPN = {"h2", "http/1.1", "acme-tls/1"};
Result<TLSServerConfigPtr> makeTLSServerConfig(GetCertificateFunc getCert,
                                               std::vector<std::string> alpn = kDefaultALPN);

// ---- serving

struct ServerOptions {
  // Zero disables a limit.
  std::chrono::milliseconds readHeaderTimeout{0};  // from a request's first byte (or the idle start) to its whole head
  std::chrono::milliseconds idleTimeout{0};        // keep-alive: between requests; 0 uses readHeaderTimeout
  std::chrono::milliseconds readTimeout{0};        // whole request, body included
  std::chrono::milliseconds writeTimeout{0};       // from the end of the head to the end of the response
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  size_t maxHeaderBytes = size_t{1} << 20;  // request line and fields together
  size_t maxHeaderCount = 100;              // fields per request
  std::optional<uint64_t> maxBodyBytes;     // none: no limit
  uint32_t maxConcurrentStreams = 250;      // HTTP/2
  TLSServerConfigPtr tls;                   // null: plain (HTTP/1.1 only)
  net::Context stop;                        // ends every connection: HTTP/2 with GOAWAY, HTTP/1.1 at once
  std::function<void(std::string_view)> errorLog;  // null: errors are discarded
};

// Serves one accepted connection until it ends: the client closes, a time-out or protocol error
// ends it, the handler hijacks it, or options.stop fires. Returns the error that ended it (a TLS
// handshake failure among them), or success for an orderly end. Runs on the calling coroutine's
// executor, which must run one handler at a time.
asio::awaitable<Status> serveConn(net::ConnPtr c, HandlerPtr h, ServerOptions o);
// The same over an OS socket, without the Conn indirection where it is not needed.
asio::awaitable<Status> serveConn(asio::ip::tcp::socket s, HandlerPtr h, ServerOptions o);
// The same with no coroutine awaiting the end, on the socket's executor: what an idle kept-alive
// HTTP/1.1 connection holds is then little more than its socket. Options are shared by every
// connection of a listener.
void startConn(asio::ip::tcp::socket s, HandlerPtr h, std::shared_ptr<const ServerOptions> o);

}  // namespace tamsel::http
