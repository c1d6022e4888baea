// The outbound client's way to a server: which proxy the environment names for a URL, Unix-socket
// connections, and the CONNECT tunnel through a proxy. Used by client.cpp; not a public interface.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tamsel/net/conn.h"
#include "tamsel/result.h"

namespace tamsel::http::detail {

// curl's port for a proxy URL that names none.
inline constexpr int kDefaultProxyPort = 1080;

struct Proxy {
  std::string host;  // name or address, IPv6 without brackets
  int port = kDefaultProxyPort;
  std::string authorization;  // "Basic ..." from the URL's user and password, empty without them
  std::string address() const { return net::joinHostPort(host, port); }
};

// The proxy the environment names for a request to scheme://host, read as curl reads it:
//   http:  http_proxy, else HTTP_PROXY unless REQUEST_METHOD is set (a CGI program gets
//          HTTP_PROXY from its client's "Proxy:" header), else all_proxy, ALL_PROXY
//   https: https_proxy, HTTPS_PROXY, else all_proxy, ALL_PROXY
// and none when no_proxy (or NO_PROXY) covers host. A proxy URL may leave out "http://"; other
// proxy schemes are an error.
Result<std::optional<Proxy>> proxyFromEnv(std::string_view scheme, std::string_view host);

// Whether a no_proxy list covers host: "*", or a comma-separated list of names (a name covers
// itself and every name under it, a leading dot is ignored), addresses and address ranges in
// CIDR notation ("10.0.0.0/8", "fd00::/8"). Case does not matter; IPv6 may be in brackets.
bool noProxyCovers(std::string_view list, std::string_view host);

// The value of an Authorization (or Proxy-Authorization) header for user and password: "Basic ...".
std::string basicCredentials(std::string_view user, std::string_view password);

// A stream connection to the Unix socket at path; *fd is its descriptor. Errors read
// "dial unix /run/x.sock: connect: no such file or directory".
boost::asio::awaitable<Result<net::ConnPtr>> dialUnix(std::string path, int* fd);

// Asks the proxy on c to open a tunnel to hostport; c carries the tunnel afterwards. Errors read
// "proxy 127.0.0.1:3128: CONNECT answered 403 Forbidden".
boost::asio::awaitable<Status> openTunnel(net::Conn& c, const Proxy& p, std::string_view hostport);

}  // namespace tamsel::http::detail
