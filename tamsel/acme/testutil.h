// Helpers of the certificate client's tests: base64url decoding and JWS checking.
#pragma once
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "tamsel/acme/crypto.h"

namespace tamsel::acme::testing {

// Turns the URL alphabet back into the standard one and restores the stripped padding, because
// EVP_DecodeBlock reads only standard Base64 in groups of four characters.
inline std::string unbase64url(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (t.size() % 4) t += '=';
  std::string out(t.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(t.data()),
                          static_cast<int>(t.size()));
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  while (pad < t.size() && t[t.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock counts the zero bytes that padding stands for, so they are cut off here: "Zg"
  // becomes "Zg==", n is 3, pad is 2, and the single byte "f" remains.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The public key a JWK names, rebuilt from its coordinates alone.
inline KeyPtr keyFromJWK(const boost::json::object& j) {
  // The leading 0x04 marks an uncompressed EC point, which is followed by x and then y; P-256
  // coordinates of 32 bytes each make 65 bytes.
  std::string pub = "\x04" + unbase64url(j.at("x").as_string()) + unbase64url(j.at("y").as_string());
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  // The builder only keeps pointers to pushed strings until this call copies them, so pub must
  // stay alive up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  return KeyPtr(k);
}

// Whether a flattened JWS verifies under k (ES256, r||s).
inline bool verifyJWS(const boost::json::object& jws, EVP_PKEY* k) {
  // The signature covers the two base64url texts exactly as sent, joined by a dot, so they are not
  // decoded first.
  std::string input = std::string(jws.at("protected").as_string()) + "." + std::string(jws.at("payload").as_string());
  std::string rs = unbase64url(jws.at("signature").as_string());
  if (rs.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers; ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER form, so the raw r||s pair is re-encoded; with der
  // null, i2d allocates the buffer that OPENSSL_free later releases.
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(len), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

inline boost::json::object protectedHeader(const boost::json::object& jws) {
  return boost::json::parse(unbase64url(jws.at("protected").as_string())).as_object();
}

}  // namespace tamsel::acme::testing
