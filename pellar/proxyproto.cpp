// Reduces both ends to IP and port, decides whether they form a matched pair of one family, and
// writes the version 1 line or the version 2 block for it.
#include "pellar/proxyproto.h"

#include <array>
#include <charconv>

namespace pellar {
namespace {

namespace ip = boost::asio::ip;

ip::address unmap(const ip::address& a) {
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    return ip::address_v6(v6.to_bytes());  // without scope ID
  }
  return a;
}

std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
    // Checked after each digit, so v never passes 655359 and a long digit string cannot overflow
    // it. Leading zeros are fine: "0080" is 80.
    if (v > 0xFFFF) return std::nullopt;
  }
  return uint16_t(v);
}

std::optional<IPPort> parseText(std::string_view s) {
  // The last colon starts the port, since an IPv6 host has colons of its own.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  const auto port = parsePort(s.substr(colon + 1));
  if (!port || host.empty()) return std::nullopt;
  const bool bracketed = host.front() == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  // inet_pton below stops at a NUL byte; a text holding one is not an address.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(host), ec);
  if (ec || a.is_v6() != bracketed) return std::nullopt;
  return IPPort{unmap(a), *port};
}

// RFC 5952 text: lower-case hex groups without leading zeros, the first longest run of two or
// more zero groups written as "::".
std::string v6Text(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  std::array<uint16_t, 8> g;
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  // Starting at length 1 keeps a single zero group from being shortened, and the strict comparison
  // below keeps the first of two equal runs. 2001:db8:0:0:1:0:0:a gives best 2 and bestLen 2,
  // hence "2001:db8::1:0:0:a".
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own increment this steps over the whole run.
      i += bestLen - 1;
      continue;
    }
    // No separator after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    auto r = std::to_chars(buf, buf + sizeof buf, unsigned(g[i]), 16);
    out.append(buf, r.ptr);
  }
  return out;
}

std::string ipText(const ip::address& a) { return a.is_v4() ? a.to_v4().to_string() : v6Text(a.to_v6()); }

// Appends the raw bytes in network order, 4 for IPv4 and 16 for IPv6.
void putIP(std::string& out, const ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
}

// High byte first: 8080 becomes 1f 90.
void putU16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xFF));
}

}  // namespace

std::optional<IPPort> addrPort(const Addr& a) {
  if (a.ip) return IPPort{unmap(*a.ip), a.port};
  return parseText(a.text);
}

std::string proxyHeader(std::string_view version, const Addr& src, const Addr& dst) {
  const auto s = addrPort(src), d = addrPort(dst);
  // Both ends must reduce to an IP and port and share a family; otherwise neither address is sent.
  const bool matched = s && d && s->ip.is_v4() == d->ip.is_v4();
  const bool v4 = matched && s->ip.is_v4();

  if (version == "v2") {
    std::string out(kProxyV2Signature);
    if (!matched) {
      out += char(kProxyV2Local);
      out += char(kProxyV2Unspec);
      putU16(out, 0);
      return out;
    }
    out += char(kProxyV2Proxy);
    out += char(v4 ? kProxyV2TCP4 : kProxyV2TCP6);
    // Counts only what follows the 16-byte head: two addresses and two ports, 4+4+2+2 = 12 or
    // 16+16+2+2 = 36.
    putU16(out, v4 ? 12 : 36);
    // The receiver finds these fields by position alone: source IP, destination IP, source port,
    // destination port.
    putIP(out, s->ip);
    putIP(out, d->ip);
    putU16(out, s->port);
    putU16(out, d->port);
    return out;
  }

  if (!matched) return "PROXY UNKNOWN\r\n";
  std::string out = v4 ? "PROXY TCP4 " : "PROXY TCP6 ";
  out += ipText(s->ip);
  out += ' ';
  out += ipText(d->ip);
  out += ' ';
  out += std::to_string(s->port);
  out += ' ';
  out += std::to_string(d->port);
  out += "\r\n";
  return out;
}

}  // namespace pellar
