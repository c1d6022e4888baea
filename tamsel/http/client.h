// Outbound HTTP client (control plane, ACME, Docker engine): one blocking request per call, run
// on an I/O context of the calling thread's own, so that the caller's stop signal abandons a held
// request within milliseconds. HTTP/1.1 over TCP, TLS (verified against the system's roots or a
// given file) or a Unix socket. Any HTTP answer, whatever its status, is a Response; only a
// request that got no answer (refused, time-out, cancelled, malformed URL) is an error, worded
//   Get "http://127.0.0.1:1/edge/config?v=0": dial tcp 127.0.0.1:1: connect: connection refused
// Header values (the Authorization token among them) never appear in error texts, and a password
// in the URL is shown as "xxxxx".
//
// Proxies come from the environment as curl reads them: http_proxy, https_proxy or HTTPS_PROXY,
// all_proxy or ALL_PROXY, no_proxy or NO_PROXY. Upper-case HTTP_PROXY is honoured for http URLs
// when http_proxy is unset, except when REQUEST_METHOD is set (running under CGI, where a client
// sets it through its "Proxy:" header). https goes through the proxy in a CONNECT tunnel, http as
// a request for the whole URL. Only http proxies are supported; credentials in the proxy URL are
// sent as Basic authentication.
//
// Thread-safe: Do() may be called from any number of threads at once. The free Do() opens fresh
// connections for every call and closes them at its end; a Client keeps idle connections for
// reuse by later calls through the same Client (keep-alive towards one server). A kept
// connection that the server closed is not used again; one dropped under a request is tried once
// more on a new connection for methods that may be repeated (GET, HEAD, PUT, DELETE), never for
// POST.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsel/net/context.h"
#include "tamsel/result.h"

namespace tamsel::http {

// Our own limits.
inline constexpr std::chrono::milliseconds kDefaultTimeout{40000};  // whole request, body included
inline constexpr size_t kDefaultMaxBody = size_t{64} << 20;          // larger answers are an error
inline constexpr long kMaxRedirects = 10;                             // when following redirects

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent as given; an empty value is sent as an empty header
  std::string body;  // sent when not empty, or always for POST, PUT and PATCH
  std::chrono::milliseconds timeout = kDefaultTimeout;  // whole request; 0 or less: no limit
  std::string unixSocket;  // connect through this Unix socket instead of TCP (no proxy then)
  std::string connectTo;   // "host:port": connect there instead of the URL's host (TCP, no proxy)
  bool followRedirects = false;
  bool proxyFromEnv = true;  // false: never use a proxy, whatever the environment says
  size_t maxBody = kDefaultMaxBody;  // a longer body of a 2xx answer (or of any, see below) is an error
  // Above 0: of an answer whose status is not 2xx only this many bytes are read, and the rest
  // is left unread (the connection is dropped); the answer is returned with the bytes read.
  size_t maxErrorBody = 0;
  std::string caFile;  // PEM roots to trust instead of the system's; empty: the system's
};

struct Response {
  int status = 0;
  std::string body;
  Headers headers;  // of the final answer, in arrival order, values trimmed
  // The first value of the named header (case-insensitive), empty when there is none.
  std::string header(std::string_view name) const;
};

// One request on connections of its own. Errors carry std::errc::operation_canceled when the stop
// signal fired (text: the signal's err(), "context canceled" or "context deadline exceeded"),
// std::errc::timed_out when the request's own time limit ran out, and the socket's errno for
// failed connections.
Result<Response> Do(const Request& req, const net::Context& stop);

// A client that keeps up to maxIdle sets of idle connections between calls.
class Client {
 public:
  explicit Client(size_t maxIdle = 8);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const Request& req, const net::Context& stop);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tamsel::http
