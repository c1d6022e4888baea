// The primitives against published vectors and against OpenSSL's independent BLAKE2s HMAC, MAC
// and HKDF, and the TAI64N layout.
#include "tamsel/wg/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace tamsel::wg::crypto {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
  std::string out(b.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
  out.pop_back();
  return out;
}
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> opensslMac(const char* alg, const char* digest, Bytes key, Bytes in, std::size_t size) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, alg, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[3];
  int n = 0;
  if (digest) params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0);
  if (!digest) params[n++] = OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size);
  params[n] = OSSL_PARAM_construct_end();
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EVP_MAC_update(ctx, in.data(), in.size());
  std::vector<std::uint8_t> out(size);
  std::size_t len = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

std::vector<std::uint8_t> opensslHkdf(Bytes salt, Bytes ikm, std::size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("BLAKE2S-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_end()};
  std::vector<std::uint8_t> out(len);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(Crypto, Blake2sVectors) {
  // RFC 7693 appendix B.
  EXPECT_EQ(hex(hash({str("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input hashes like the whole.
  EXPECT_EQ(hash({str("a"), str("bc")}), hash({str("abc")}));
}

TEST(Crypto, MacHmacAndKdfAgreeWithOpenSsl) {
  ASSERT_TRUE(ready());
  const std::vector<std::uint8_t> k32(32, 0x42), k16(16, 0x17), k80(80, 0x99);
  const std::vector<std::size_t> lengths = {0, 1, 31, 32, 63, 64, 65, 200};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (const auto* key : {&k32, &k80}) {
      Hash ours = hmac(*key, {in});
      EXPECT_EQ(hex(ours), hex(opensslMac("HMAC", "BLAKE2S-256", *key, in, 32)));
    }
    Mac m = mac(k16, in);
    EXPECT_EQ(hex(m), hex(opensslMac("BLAKE2SMAC", nullptr, k16, in, 16)));
    // KDF_n is HKDF with the chaining key as salt and empty info.
    Hash out[3];
    kdf(k32, in, out);
    // (OpenSSL's HKDF refuses empty input keying material; the handshake's KDF2(C, empty) is
    // checked through the HMAC chain it is built from.)
    if (n > 0) {
      EXPECT_EQ(hex(out[0]) + hex(out[1]) + hex(out[2]), hex(opensslHkdf(k32, in, 96)));
    }
    auto t0 = opensslMac("HMAC", "BLAKE2S-256", k32, in, 32);
    std::vector<std::uint8_t> one = {1};
    EXPECT_EQ(hex(out[0]), hex(opensslMac("HMAC", "BLAKE2S-256", t0, one, 32)));
  }
}

TEST(Crypto, Tai64n) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(hex(tai64n(nanoseconds(0))), "400000000000000a00000000");
  EXPECT_EQ(hex(tai64n(nanoseconds(1'700'000'000'123'456'789))), "400000006553f10a075bcd15");
  // Later times compare greater byte by byte, as the responder's replay check reads them.
  EXPECT_LT(tai64n(nanoseconds(5'999'999'999)), tai64n(nanoseconds(6'000'000'000)));
}

TEST(Crypto, AeadRoundTripAndTamper) {
  ASSERT_TRUE(ready());
  const std::vector<std::uint8_t> key(32, 7), ad = bytes("ad");
  const auto plain = bytes("the quick brown fox");
  std::vector<std::uint8_t> c(plain.size() + 16), p(plain.size());
  seal(c, key.data(), 5, plain, ad);
  ASSERT_TRUE(open(p, key.data(), 5, c, ad));
  EXPECT_EQ(p, plain);
  EXPECT_FALSE(open(p, key.data(), 6, c, ad));  // the counter is the nonce
  c[3] ^= 1;
  EXPECT_FALSE(open(p, key.data(), 5, c, ad));
  // The nonce is 32 zero bits then the counter little-endian: as libsodium's IETF construction.
  std::vector<std::uint8_t> direct(plain.size() + 16);
  unsigned char nonce[12] = {0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  unsigned long long clen;
  crypto_aead_chacha20poly1305_ietf_encrypt(direct.data(), &clen, plain.data(), plain.size(), ad.data(), ad.size(),
                                            nullptr, nonce, key.data());
  c[3] ^= 1;
  EXPECT_EQ(c, direct);
}

}  // namespace
}  // namespace tamsel::wg::crypto
