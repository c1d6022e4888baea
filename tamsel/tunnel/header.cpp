// The tunnel stream header and the datagram framing, as pure byte builders.
#include "tamsel/tunnel/header.h"

#include "tamsel/json/writer.h"

namespace tamsel::tunnel {

std::string encodeHeader(std::string_view proto, std::string_view host, int64_t port) {
  json::Writer w(32 + proto.size() + host.size());
  w.beginObject();
  w.key("proto");
  w.string(proto);
  w.key("host");
  w.string(host);
  w.key("port");
  w.integer(port);
  w.endObject();
  return w.take();
}

bool frameDatagram(std::string& out, std::string_view hdr, bool seen,
                   std::span<const uint8_t> payload) {
  const char* body = reinterpret_cast<const char*>(payload.data());
  if (seen) {
    out.push_back(static_cast<char>(kFrameBare));
    out.append(body, payload.size());
    return true;
  }
  // Tested before the first push_back, so a refusal leaves `out` as it was; the bare branch above
  // needs no such test.
  if (hdr.size() > kMaxHeaderLen) return false;
  out.push_back(static_cast<char>(kFrameWithHeader));
  // High byte first: a 43-byte header gives 0x00 0x2B.
  out.push_back(static_cast<char>(hdr.size() >> 8));
  out.push_back(static_cast<char>(hdr.size() & 0xFF));
  out.append(hdr);
  out.append(body, payload.size());
  return true;
}

}  // namespace tamsel::tunnel
