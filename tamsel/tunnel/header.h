// What the edge tells a site about each flow it sends through the tunnel.
//
// Streams: the edge connects to the site's stream port and writes the header JSON and one line
// feed; raw bytes follow both ways. Datagrams: every datagram sent to the site's datagram port
// carries the header (0x00, 16-bit big-endian header length, header, payload) until the site has
// answered once; after that only 0x01 and the payload. Replies from the site carry no framing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsel::tunnel {

// Ports on a site's tunnel address.
inline constexpr uint16_t kSiteStreamPort = 9111;
inline constexpr uint16_t kSiteDatagramPort = 9112;

// Datagram framing.
inline constexpr uint8_t kFrameWithHeader = 0x00;
inline constexpr uint8_t kFrameBare = 0x01;
inline constexpr std::size_t kMaxHeaderLen = 0xFFFF;  // the 16-bit length field
inline constexpr uint8_t kStreamHeaderEnd = '\n';

// The header object {"proto":..,"host":..,"port":..}: compact, members in that order, texts
// escaped as the control plane's JSON encoder does.
std::string encodeHeader(std::string_view proto, std::string_view host, int64_t port);

// Appends one framed datagram to `out` (the caller clears and reuses it, so a steady flow
// allocates nothing): the header frame while `seen` is false, the bare frame once the site has
// answered. Returns false, appending nothing, when `hdr` is longer than the length field allows.
[[nodiscard]] bool frameDatagram(std::string& out, std::string_view hdr, bool seen,
                                 std::span<const uint8_t> payload);

}  // namespace tamsel::tunnel
