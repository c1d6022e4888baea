// Protocol primitives over libsodium (X25519, ChaCha20-Poly1305, XChaCha20-Poly1305) and libb2
// (BLAKE2s). HMAC is the RFC 2104 construction over BLAKE2s; the KDF chain is the HKDF-style
// expansion of the protocol.
#include "tamsel/wg/crypto.h"

#include <blake2.h>
#include <sodium.h>

#include <cstring>

namespace tamsel::wg::crypto {

// The static is initialised once even if threads race to the first call, and later calls return
// the stored result. sodium_init gives 1 when the library was already set up, so only a negative
// value counts as failure.
bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

// Parts are absorbed in order with no separators or lengths, so the result equals the hash of
// their concatenation and moving a boundary between parts does not change it.
Hash hash(std::initializer_list<Bytes> parts) {
  blake2s_state st;
  blake2s_init(&st, kHashLen);
  for (Bytes b : parts) blake2s_update(&st, b.data(), b.size());
  Hash out;
  blake2s_final(&st, out.data(), out.size());
  return out;
}

// Uses BLAKE2s's own keyed mode, not hmac(). The 16-byte output length enters the hash parameters,
// so this is not a truncated 32-byte hash. The key may be at most 32 bytes.
Mac mac(Bytes key, Bytes input) {
  Mac out;
  blake2s(out.data(), input.data(), key.data(), out.size(), input.size(), key.size());
  return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> input) {
  constexpr std::size_t kBlock = BLAKE2S_BLOCKBYTES;
  std::array<std::uint8_t, kBlock> k{};
  // A key over 64 bytes is replaced by its 32-byte hash; a shorter one keeps the zero padding from
  // k's initialiser.
  if (key.size() > kBlock) {
    Hash kh = hash({key});
    std::memcpy(k.data(), kh.data(), kh.size());
    wipe(kh);
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlock> pad;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  blake2s_state st;
  blake2s_init(&st, kHashLen);
  blake2s_update(&st, pad.data(), pad.size());
  for (Bytes b : input) blake2s_update(&st, b.data(), b.size());
  Hash inner;
  blake2s_final(&st, inner.data(), inner.size());
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  // Initialising again drops the inner state, so st can serve the outer pass.
  blake2s_init(&st, kHashLen);
  blake2s_update(&st, pad.data(), pad.size());
  blake2s_update(&st, inner.data(), inner.size());
  Hash out;
  blake2s_final(&st, out.data(), out.size());
  wipe(k);
  wipe(pad);
  wipe(inner);
  wipe(&st, sizeof st);
  return out;
}

// With T0 = hmac(key, input), the outputs are T1 = hmac(T0, 1), T2 = hmac(T0, T1 then 2), and so
// on. Key and input are read only for T0, before out is written, so either may lie in out. The
// counter is one byte, which limits out to 255 entries.
void kdf(Bytes key, Bytes input, std::span<Hash> out) {
  Hash t0 = hmac(key, {input});
  Hash prev{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t n = static_cast<std::uint8_t>(i + 1);
    if (i == 0)
      out[i] = hmac(t0, {Bytes(&n, 1)});
    else
      out[i] = hmac(t0, {prev, Bytes(&n, 1)});
    prev = out[i];
  }
  wipe(t0);
  wipe(prev);
}

// False means the shared secret came out all zero, as with a low-order public key; out must not be
// used then.
bool dh(KeyBytes& out, const KeyBytes& priv, const KeyBytes& pub) {
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

void generatePrivate(KeyBytes& priv, Random& random) {
  random.fill(priv);
  // Clamping makes the scalar a multiple of 8 with bit 255 clear and bit 254 set: a last byte of
  // 0xff becomes 0x7f, and 0x00 becomes 0x40.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
}

void publicOf(KeyBytes& pub, const KeyBytes& priv) { crypto_scalarmult_base(pub.data(), priv.data()); }

namespace {
// Four zero bytes, then the counter in little-endian: 0x0102 gives n[4] = 2 and n[5] = 1.
void nonce96(std::uint8_t (&n)[12], std::uint64_t counter) {
  std::memset(n, 0, 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}
}  // namespace

// Writes the ciphertext followed by its tag, so out needs plain.size() + 16 bytes; an empty
// plaintext yields just the tag. A counter must never repeat under one key.
void seal(std::span<std::uint8_t> out, const std::uint8_t* key, std::uint64_t counter, Bytes plain, Bytes ad) {
  std::uint8_t n[12];
  nonce96(n, counter);
  unsigned long long mlen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), &mlen, plain.data(),
                                                     plain.size(), ad.data(), ad.size(), nullptr, n, key);
}

bool open(std::span<std::uint8_t> out, const std::uint8_t* key, std::uint64_t counter, Bytes cipher, Bytes ad) {
  // Without this check the unsigned subtraction below would wrap to a huge length.
  if (cipher.size() < kTagLen) return false;
  std::uint8_t n[12];
  nonce96(n, counter);
  const std::size_t len = cipher.size() - kTagLen;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, cipher.data(), len,
                                                            cipher.data() + len, ad.data(), ad.size(), n, key) == 0;
}

// Same output layout as seal(), but the caller supplies the whole 24-byte nonce.
void xseal(std::span<std::uint8_t> out, const std::uint8_t* key, const std::uint8_t* nonce24, Bytes plain, Bytes ad) {
  unsigned long long mlen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), &mlen, plain.data(),
                                                      plain.size(), ad.data(), ad.size(), nullptr, nonce24, key);
}

bool xopen(std::span<std::uint8_t> out, const std::uint8_t* key, const std::uint8_t* nonce24, Bytes cipher, Bytes ad) {
  if (cipher.size() < kTagLen) return false;
  const std::size_t len = cipher.size() - kTagLen;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, cipher.data(), len,
                                                             cipher.data() + len, ad.data(), ad.size(), nonce24,
                                                             key) == 0;
}

// Big-endian fields make bytewise comparison follow time order. For 1.5 s, the seconds end in 0x0b
// and the nanoseconds are 1d cd 65 00. Expects a non-negative time.
Timestamp tai64n(std::chrono::nanoseconds sinceEpoch) {
  const auto ns = sinceEpoch.count();
  const std::uint64_t secs = kTai64Base + static_cast<std::uint64_t>(ns / 1'000'000'000);
  const std::uint32_t nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  Timestamp t;
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

}  // namespace tamsel::wg::crypto
