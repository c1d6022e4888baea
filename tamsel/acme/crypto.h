// The cryptography of the certificate client: the account key and its JSON Web Key, signed
// requests (JWS, ES256), certificate requests, the self-signed certificate that answers a
// tls-alpn-01 validation, and certificates read back from PEM and checked against their key.
// Every function is stateless; keys and certificates are OpenSSL objects behind owning pointers.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tamsel/acme/constants.h"
#include "tamsel/result.h"

namespace tamsel::acme {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string base64url(std::string_view bytes);  // no padding
std::string sha256(std::string_view bytes);     // 32 raw bytes

// A new P-256 key.
Result<KeyPtr> newKey();
// PKCS#8 PEM of a private key, and back. Only P-256 keys are read.
Result<std::string> keyPEM(EVP_PKEY* k);
Result<KeyPtr> parseKeyPEM(std::string_view pem);

// The JSON Web Key of the public half: {"crv":"P-256","kty":"EC","x":...,"y":...} (its members in
// the order of RFC 7638, so it is also the thumbprint input).
Result<std::string> jwk(EVP_PKEY* k);
// base64url(SHA-256(jwk)), RFC 7638.
Result<std::string> thumbprint(EVP_PKEY* k);

// A flattened JWS (RFC 7515) of payload for url: the protected header carries the key itself
// (jwk, before the account exists) or the account URL (kid), and the nonce. An empty payload is a
// POST-as-GET (RFC 8555 6.3).
Result<std::string> signJWS(EVP_PKEY* k, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload);

// A DER certificate request for one DNS name, signed by k.
Result<std::string> csrDER(EVP_PKEY* k, std::string_view name);

// The certificate served to a tls-alpn-01 validation of name (RFC 8737 3): self-signed by k,
// the name as its only subject alternative name, and the critical acmeIdentifier extension
// holding SHA-256 of the key authorization.
Result<X509Ptr> challengeCert(EVP_PKEY* k, std::string_view name, std::string_view keyAuthorization);

// A certificate with its key, as handed to TLS handshakes.
struct Certificate {
  KeyPtr key;
  std::vector<X509Ptr> chain;  // leaf first
  std::chrono::system_clock::time_point notBefore, notAfter;

  // Installs key, leaf and chain on one handshake (for a ClientHello callback).
  Status use(SSL* ssl) const;
  // The key followed by the chain, PEM: the cache file's text.
  Result<std::string> pem() const;
};
using CertPtr = std::shared_ptr<const Certificate>;

// Reads PEM certificates (leaf first) and optionally a private key; fails on anything else.
Result<std::vector<X509Ptr>> parseCertsPEM(std::string_view pem);
// A certificate for name from its key and the PEM chain: the leaf must carry the key's public
// half and cover name, and every certificate must parse.
Result<CertPtr> makeCertificate(KeyPtr key, std::string_view chainPEM, std::string_view name);
// A cache file's text (the key, then the chain) back into a certificate for name.
Result<CertPtr> parseCertificate(std::string_view pem, std::string_view name);
// A certificate served by a validation handshake: the challenge certificate with its key.
CertPtr challengeCertificate(KeyPtr key, X509Ptr cert);

}  // namespace tamsel::acme
