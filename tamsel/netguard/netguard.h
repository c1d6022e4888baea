// The outbound address guard: which addresses count as internal (loopback, private, link-local,
// multicast, unspecified and a fixed list of special ranges), a dial function that refuses them
// on the addresses actually dialled (after name resolution), and a small HTTPS client whose every
// connection goes through that dial. Callers that must reach internal servers (a private
// deployment, tests on loopback) pass allowPrivate explicitly; nothing here defaults to it.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tamsel/net/conn.h"
#include "tamsel/net/context.h"
#include "tamsel/result.h"

namespace tamsel::netguard {

namespace asio = boost::asio;

inline constexpr auto kDialLimit = std::chrono::seconds(10);       // per address
inline constexpr auto kRequestLimit = std::chrono::seconds(12);    // a whole HTTP request
inline constexpr auto kHandshakeLimit = std::chrono::seconds(10);  // its TLS handshake
inline constexpr const char* kRefused = "not allowed: that address is on an internal network";

bool Blocked(const asio::ip::address& a);

// One TCP connection to addr:port from local (the system's choice when none), within limit.
// Errors read "dial tcp 192.0.2.1:25: connect: connection refused" or "...: i/o timeout".
asio::awaitable<Result<net::ConnPtr>> dialAddress(asio::ip::address addr, uint16_t port,
                                                  std::optional<asio::ip::address> local,
                                                  std::chrono::milliseconds limit);

// Tries the addresses in order (10 s each), skipping blocked ones unless allowPrivate: the first
// connection made, else kRefused when an address was skipped, else the last dial error, else
// "no addresses".
asio::awaitable<Result<net::ConnPtr>> dialAddresses(bool allowPrivate, std::vector<asio::ip::address> addrs, uint16_t port,
                                                    net::Context stop);

using DialFunc = std::function<asio::awaitable<Result<net::ConnPtr>>(net::Context stop, std::string network,
                                                                     std::string address)>;
// Dials "host:port" ("tcp" only), trying the host's addresses in order and skipping blocked ones
// unless allowPrivate; fails with kRefused when an address was skipped and none connected.
DialFunc DialContext(bool allowPrivate);

struct Response {
  int status = 0;
  std::string reason;
  std::string body;
};

// GET over HTTPS (or HTTP) through the guarded dial: a new connection per request, redirects
// returned as they are, no proxy, certificates verified against the system's roots (or the
// roots in caFile), the whole request within 12 s and the handshake within 10 s. At most maxBody
// bytes of the body are read; the rest is cut off.
class Client {
 public:
  explicit Client(bool allowPrivate, std::string caFile = "") : allowPrivate_(allowPrivate), caFile_(std::move(caFile)) {}
  asio::awaitable<Result<Response>> get(std::string url, net::Context stop, size_t maxBody);

 private:
  bool allowPrivate_;
  std::string caFile_;
};

}  // namespace tamsel::netguard
