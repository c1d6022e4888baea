// PROXY protocol header (HAProxy's PROXY protocol, version 1 text or version 2 binary) that a
// raw TCP relay sends to its target before any client byte, so the target learns the client's
// address and port and the edge address the client connected to.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace pellar {

// Version 2 wire constants (PROXY protocol specification, section 2.2).
inline constexpr std::string_view kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
inline constexpr uint8_t kProxyV2Proxy = 0x21;  // version 2, PROXY
inline constexpr uint8_t kProxyV2Local = 0x20;  // version 2, LOCAL
inline constexpr uint8_t kProxyV2TCP4 = 0x11;
inline constexpr uint8_t kProxyV2TCP6 = 0x21;
inline constexpr uint8_t kProxyV2Unspec = 0x00;

// One end of a connection as the listener knows it: a socket address (IP and port), or for any
// other kind of address only its text form ("1.2.3.4:80", "[::1]:80").
struct Addr {
  std::optional<boost::asio::ip::address> ip;  // set for a socket address
  uint16_t port = 0;
  std::string text;  // used when ip is unset

  static Addr socket(const boost::asio::ip::address& ip, uint16_t port) { return {ip, port, {}}; }
  static Addr fromText(std::string text) { return {std::nullopt, 0, std::move(text)}; }
  // Any endpoint with address() and port(), e.g. boost::asio::ip::tcp::endpoint.
  template <class Endpoint>
  static Addr of(const Endpoint& ep) {
    return socket(ep.address(), ep.port());
  }
};

// An address reduced to IP and port: IPv4-mapped IPv6 becomes IPv4, a scope ID is dropped.
struct IPPort {
  boost::asio::ip::address ip;
  uint16_t port = 0;
};

// The IP and port of an address, or nothing when it cannot be reduced to them. Text is parsed
// as "a.b.c.d:port" or "[ipv6]:port" (brackets for IPv6 only), the port in decimal.
std::optional<IPPort> addrPort(const Addr& a);

// The header for a mapping's ProxyProtocol value: "v2" gives version 2, any other value
// version 1. A pair that is not both IPv4 or both IPv6 gives "PROXY UNKNOWN\r\n" or the 16-byte
// version 2 LOCAL header.
std::string proxyHeader(std::string_view version, const Addr& src, const Addr& dst);

}  // namespace pellar
