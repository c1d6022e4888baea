// Small value types of the engine's interface: addresses and endpoints in text, hex keys, the
// output buffer, and the system clock and random source.
#include <arpa/inet.h>
#include <sodium.h>

#include <charconv>
#include <cstring>

#include "tamsel/wg/crypto.h"
#include "tamsel/wg/engine.h"

namespace tamsel::wg {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // 45 characters is the longest IPv6 text, one with an IPv4 tail, so the copy and its NUL fit the
  // 46 bytes. The copy is needed because inet_pton wants a terminated string and a string_view
  // need not be one.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
  } else {
    if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
    a.v6 = true;
  }
  return a;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6 only
  } else {
    // The last colon is taken so that unbracketed IPv6 shows itself: "::1:80" leaves "::1" as
    // host, which still has a colon and is refused.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  // Five digits at most keeps the value within 99999, so it cannot overflow; leading zeros such as
  // "00080" pass.
  if (port.empty() || port.size() > 5 || port[0] == '+' || port[0] == '-') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops quietly at the first non-digit, so "80x" is caught only by comparing `end`.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  auto addr = IpAddr::parse(host);
  if (!addr) return std::nullopt;
  return Endpoint{*addr, static_cast<std::uint16_t>(value)};
}

std::string Endpoint::text() const {
  const std::string host = addr.text();
  return (addr.v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<KeyBytes> keyFromHex(std::string_view hex) {
  // The exact length makes both digit reads in the loop fall inside `hex`.
  if (hex.size() != 2 * kKeyLen) return std::nullopt;
  KeyBytes k;
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" becomes 10 << 4 | 7 = 167.
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::string keyToHex(const KeyBytes& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(2 * kKeyLen, '0');
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    out[2 * i] = digits[key[i] >> 4];
    out[2 * i + 1] = digits[key[i] & 0x0f];
  }
  return out;
}

// The caller fills the returned span, which holds only until the next append, as growing may move
// the buffer. Items therefore keep offsets, not pointers.
std::span<std::uint8_t> Output::append(Kind kind, const Endpoint& to, std::size_t length) {
  // An empty buffer asked for 148 bytes grows to 2196; a full one of 4096 asked for 100 doubles to
  // 8192.
  if (buf_.size() < used_ + length) buf_.resize(std::max(buf_.size() * 2, used_ + length + 2048));
  items_.push_back(Item{kind, to, static_cast<std::uint32_t>(used_), static_cast<std::uint32_t>(length)});
  auto span = std::span<std::uint8_t>(buf_.data() + used_, length);
  used_ += length;
  return span;
}

// Needs an item to exist and `length` no greater than its present one. It works for the last item
// alone, whose bytes end at used_: cutting 100 to 60 gives 40 bytes back to the next append.
void Output::shrinkLast(std::size_t length) {
  auto& it = items_.back();
  used_ -= it.length - length;
  it.length = static_cast<std::uint32_t>(length);
}

void Output::dropLast() {
  // The length has to be read before the item is popped.
  used_ -= items_.back().length;
  items_.pop_back();
}

std::size_t Output::datagrams() const {
  std::size_t n = 0;
  for (const auto& it : items_) n += it.kind == Kind::datagram;
  return n;
}
// Whatever is not a datagram counts as a packet; both counts walk the whole list.
std::size_t Output::packets() const { return items_.size() - datagrams(); }

namespace {
class SystemClock final : public Clock {
 public:
  // The device's backend compares engine deadlines with steady_clock and arms a steady_timer from
  // them, so this has to stay the same clock. Wall time can jump when the system clock is set.
  Time now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  std::chrono::nanoseconds wallNow() override { return std::chrono::system_clock::now().time_since_epoch(); }
};
class SystemRandom final : public Random {
 public:
  // Runs once, before the first fill, because the object is built on the first systemRandom call.
  SystemRandom() { crypto::ready(); }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};
}  // namespace

Clock& systemClock() {
  // Built on first use, which the language makes thread-safe, and shared by all callers.
  static SystemClock c;
  return c;
}
Random& systemRandom() {
  static SystemRandom r;
  return r;
}

const char* verdictText(Verdict v) {
  switch (v) {
    case Verdict::sent: return "sent";
    case Verdict::queued: return "queued";
    case Verdict::delivered: return "delivered";
    case Verdict::keepalive: return "keepalive";
    case Verdict::handshake: return "handshake";
    case Verdict::cookieSent: return "cookie sent";
    case Verdict::noRoute: return "no route";
    case Verdict::noEndpoint: return "no endpoint";
    case Verdict::malformed: return "malformed";
    case Verdict::badMac: return "bad mac";
    case Verdict::unknownPeer: return "unknown peer";
    case Verdict::stale: return "stale";
    case Verdict::authFailed: return "authentication failed";
    case Verdict::replayed: return "replayed";
    case Verdict::expired: return "expired";
    case Verdict::badSource: return "bad source";
    case Verdict::noKey: return "no private key";
  }
  // With no default case, a compiler can warn when a new verdict lacks its text; this line catches
  // values outside the enum.
  return "?";
}

}  // namespace tamsel::wg

#include "tamsel/wg/allowedips.h"

namespace tamsel::wg {

std::optional<Prefix> Prefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  auto len = text.substr(slash + 1);
  // "/0" passes but "/08" does not, so a length has one spelling. Three digits at most keeps the
  // number small before the family's limit is applied.
  if (!addr || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || end != len.data() + len.size() || bits > (addr->v6 ? 128u : 32u)) return std::nullopt;
  return Prefix{AllowedIps<int>::mask(*addr, static_cast<std::uint8_t>(bits)), static_cast<std::uint8_t>(bits)};
}

std::string Prefix::text() const { return addr.text() + "/" + std::to_string(bits); }

}  // namespace tamsel::wg
