// ClientHello walk: handshake header, version and random, session ID, cipher suites, compression
// methods, then the extensions until the server-name extension. Every step checks that the bytes
// it needs are there before reading them.
#include "pellar/sni.h"

#include <optional>

namespace pellar {
namespace {

constexpr const char* kMalformed = "malformed ClientHello";
constexpr const char* kNoSNI = "no SNI in ClientHello";

// A bounds-checked cursor over untrusted bytes.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  std::size_t left() const { return b_.size(); }
  bool skip(std::size_t n) {
    if (n > b_.size()) return false;
    b_ = b_.subspan(n);
    return true;
  }
  std::optional<std::span<const uint8_t>> take(std::size_t n) {
    if (n > b_.size()) return std::nullopt;
    auto out = b_.first(n);
    b_ = b_.subspan(n);
    return out;
  }
  std::optional<uint16_t> u16() {
    if (b_.size() < 2) return std::nullopt;
    uint16_t v = uint16_t(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return v;
  }
  std::optional<uint8_t> u8() {
    if (b_.empty()) return std::nullopt;
    uint8_t v = b_[0];
    b_ = b_.subspan(1);
    return v;
  }
  // A vector with a one- or two-byte length in front.
  std::optional<std::span<const uint8_t>> vec8() {
    auto n = u8();
    return n ? take(*n) : std::nullopt;
  }
  std::optional<std::span<const uint8_t>> vec16() {
    auto n = u16();
    return n ? take(*n) : std::nullopt;
  }

 private:
  std::span<const uint8_t> b_;
};

std::string lowerASCII(std::span<const uint8_t> name) {
  std::string out(name.size(), '\0');
  for (std::size_t i = 0; i < name.size(); ++i) {
    uint8_t c = name[i];
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return out;
}

// Server-name extension data: list length (2), name type (1), name length (2), name. Only the
// first entry is read; the list length and name type are not examined.
tamsel::Result<std::string> serverName(std::span<const uint8_t> data) {
  if (data.size() < 5) return tamsel::fail(kMalformed);
  const std::size_t k = std::size_t(data[3]) << 8 | data[4];
  if (data.size() - 5 < k) return tamsel::fail(kMalformed);
  return lowerASCII(data.subspan(5, k));
}

}  // namespace

tamsel::Result<std::size_t> recordBodyLength(std::span<const uint8_t, kRecordHeader> header) {
  if (header[0] != kContentHandshake) return tamsel::fail("not TLS");
  const std::size_t n = std::size_t(header[3]) << 8 | header[4];
  if (n > kMaxRecordBody) return tamsel::fail("record too large");
  return n;
}

tamsel::Result<std::string> parseSNI(std::span<const uint8_t> body) {
  Reader r(body);
  // Handshake type and the 3-byte length (not examined: the walk runs to the end of the record).
  if (r.left() < 4 || r.u8() != kHandshakeClientHello || !r.skip(3)) return tamsel::fail(kMalformed);
  if (!r.skip(2 + 32)) return tamsel::fail(kMalformed);  // legacy version, random
  if (!r.vec8() || !r.vec16() || !r.vec8()) return tamsel::fail(kMalformed);  // session, suites, compression
  auto exts = r.vec16();
  if (!exts) return tamsel::fail(kMalformed);

  Reader e(*exts);
  while (e.left() >= 4) {
    const uint16_t type = *e.u16();
    auto data = e.vec16();
    if (!data) return tamsel::fail(kMalformed);
    if (type == kExtServerName) return serverName(*data);
  }
  return tamsel::fail(kNoSNI);
}

}  // namespace pellar
