// The agent's WireGuard identity: one X25519 key pair kept as text. A private key is created (or
// loaded) at start, its public key goes to the control plane, and the device's configuration text
// takes both in hexadecimal.
//
// Key text: standard Base64 (RFC 4648 section 4 alphabet, "=" padding) of exactly 32 bytes, i.e.
// 44 characters. Anything else — URL-safe alphabet, missing padding, white space, other lengths —
// is refused.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "tamsel/result.h"

namespace tamsel::wg {

inline constexpr std::size_t kKeyLen = 32;       // X25519 scalar / point, RFC 7748 section 5
inline constexpr std::size_t kKeyTextLen = 44;   // Base64 of 32 bytes with padding
inline constexpr std::size_t kKeyHexLen = 64;

// A new private key: 32 bytes from the system's secure random source, as key text.
Result<std::string> GenerateKey();

// The X25519 public key (clamped scalar times the base point) of a private key text.
// Fails with "invalid WireGuard private key".
Result<std::string> PublicKey(std::string_view privateKeyText);

// Key text to 64 lower-case hex digits. Fails with "invalid WireGuard key".
Result<std::string> toHex(std::string_view keyText);

}  // namespace tamsel::wg
