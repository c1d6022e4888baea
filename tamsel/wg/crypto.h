// The primitives of the protocol over libsodium and libb2: HASH (BLAKE2s-256), MAC (keyed
// BLAKE2s-128), HMAC and the KDF chain over BLAKE2s, DH (X25519), AEAD (ChaCha20-Poly1305 with the
// 96-bit nonce 0^32 || counter, little-endian) and XAEAD (XChaCha20-Poly1305), and TAI64N.
// Secrets that these functions leave behind on the stack are wiped before they return.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "tamsel/wg/constants.h"
#include "tamsel/wg/engine.h"

namespace tamsel::wg::crypto {

using Bytes = std::span<const std::uint8_t>;
using Hash = std::array<std::uint8_t, kHashLen>;
using Mac = std::array<std::uint8_t, kMacLen>;
using Timestamp = std::array<std::uint8_t, kTimestampLen>;

bool ready();  // libsodium initialised

// HASH(a || b || ...)
Hash hash(std::initializer_list<Bytes> parts);
// MAC(key, input): keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes input);
// HMAC-BLAKE2s-256 (RFC 2104 with the 64-byte block).
Hash hmac(Bytes key, std::initializer_list<Bytes> input);
// KDF_n(key, input) -> n outputs of 32 bytes.
void kdf(Bytes key, Bytes input, std::span<Hash> out);

// X25519; false when the result is all zero (a low-order point).
bool dh(KeyBytes& out, const KeyBytes& priv, const KeyBytes& pub);
void generatePrivate(KeyBytes& priv, Random& random);
void publicOf(KeyBytes& pub, const KeyBytes& priv);

// AEAD(key, counter, plain, ad): out is plain.size() + 16 bytes. open: out is cipher.size() - 16.
void seal(std::span<std::uint8_t> out, const std::uint8_t* key, std::uint64_t counter, Bytes plain, Bytes ad);
bool open(std::span<std::uint8_t> out, const std::uint8_t* key, std::uint64_t counter, Bytes cipher, Bytes ad);
void xseal(std::span<std::uint8_t> out, const std::uint8_t* key, const std::uint8_t* nonce24, Bytes plain, Bytes ad);
bool xopen(std::span<std::uint8_t> out, const std::uint8_t* key, const std::uint8_t* nonce24, Bytes cipher, Bytes ad);

// TAI64N of a wall time: 8 bytes big-endian seconds label, 4 bytes big-endian nanoseconds.
Timestamp tai64n(std::chrono::nanoseconds sinceEpoch);

inline Bytes str(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::char_traits<char>::length(s)}; }

void wipe(void* p, std::size_t n);
template <class T, std::size_t N>
void wipe(std::array<T, N>& a) {
  wipe(a.data(), sizeof(T) * N);
}

}  // namespace tamsel::wg::crypto
