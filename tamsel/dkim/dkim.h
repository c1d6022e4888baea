// DKIM signatures (RFC 6376) with relaxed/relaxed canonicalisation and SHA-256, by RSA
// (rsa-sha256) or Ed25519 (ed25519-sha256, RFC 8463) keys. sign() reads a whole message with
// CRLF line ends and gives the DKIM-Signature field to place before it. Every field name of
// Options::headers is listed in h=, present in the message or not: an absent field is signed as
// absent, so it cannot be added later without breaking the signature.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tamsel::dkim {

class Key {
 public:
  // The first PEM block of pem (its label is not looked at), read as a PKCS#8 private key.
  static Result<Key> fromPEM(std::string_view pem);
  EVP_PKEY* pkey() const { return k_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> k_;
};

struct Options {
  std::string domain;    // d=
  std::string selector;  // s=
  std::vector<std::string> headers;  // h=, in this order
  int64_t time = 0;      // t=, seconds since 1970
};

// The DKIM-Signature field, folded, ending in CRLF. Fails for a message whose header section
// cannot be read, and for keys other than RSA and Ed25519 ("dkim: unsupported key type").
Result<std::string> sign(std::string_view msg, const Key& key, const Options& o);

// The canonical forms, for tests and verification.
std::string relaxedHeader(std::string_view name, std::string_view value);  // "name:value\r\n"
std::string relaxedBody(std::string_view body);

}  // namespace tamsel::dkim
