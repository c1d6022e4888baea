// Key texts in and out of libsodium: decode the strict Base64 text, multiply the clamped scalar
// with the X25519 base point, encode the result again.
#include "tamsel/wg/keys.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace tamsel::wg {
namespace {

using Key = std::array<unsigned char, kKeyLen>;

// libsodium must be initialised once per process before its random source is used.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict decode: the standard alphabet with padding, no white space, exactly 32 bytes, and the
// two unused low bits of the last character zero (the canonical text of those bytes).
bool decodeKey(std::string_view text, Key& key) {
  if (text.size() != kKeyTextLen) return false;
  size_t n = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &n, &end,
                             sodium_base64_VARIANT_ORIGINAL);
  return rc == 0 && n == kKeyLen && end == text.data() + text.size();
}

std::string encodeKey(const Key& key) {
  char buf[sodium_base64_ENCODED_LEN(kKeyLen, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(buf, sizeof buf, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(buf, kKeyTextLen);
}

}  // namespace

Result<std::string> GenerateKey() {
  if (!sodiumReady()) return fail("generate key: random source unavailable");
  Key key;
  randombytes_buf(key.data(), key.size());
  auto text = encodeKey(key);
  sodium_memzero(key.data(), key.size());
  return text;
}

Result<std::string> PublicKey(std::string_view privateKeyText) {
  if (!sodiumReady()) return fail("public key: libsodium unavailable");
  Key priv, pub;
  if (!decodeKey(privateKeyText, priv)) return fail("invalid WireGuard private key");
  // RFC 7748 section 5 clamping; libsodium clamps too, doing it here keeps the rule visible.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  int rc = crypto_scalarmult_base(pub.data(), priv.data());
  sodium_memzero(priv.data(), priv.size());
  if (rc != 0) return fail("invalid WireGuard private key");
  return encodeKey(pub);
}

Result<std::string> toHex(std::string_view keyText) {
  Key key;
  if (!decodeKey(keyText, key)) return fail("invalid WireGuard key");
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(kKeyHexLen, '0');
  for (size_t i = 0; i < kKeyLen; ++i) {
    hex[2 * i] = digits[key[i] >> 4];
    hex[2 * i + 1] = digits[key[i] & 0x0f];
  }
  sodium_memzero(key.data(), key.size());
  return hex;
}

}  // namespace tamsel::wg
