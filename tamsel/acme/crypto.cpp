// Keys, JWS, certificate requests and certificates for the certificate client, over OpenSSL 3.
#include "tamsel/acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sodium/crypto_hash_sha256.h>

#include <ctime>

#include <boost/json.hpp>

namespace tamsel::acme {

namespace {

// Builds and checks the keys, signed requests and certificates of an ACME client. A fresh key goes
// into csrDER, signJWS signs the requests, and the chain that comes back passes through
// makeCertificate. Certificate::pem writes key and chain as one text, which parseCertificate reads
// back; both ways end in assemble, which ties leaf, key and name together. Challenge certificates
// are self-signed and go round assemble. OpenSSL's error queue is per thread, so failure paths
// empty it to keep old errors out of later messages.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The last OpenSSL error as a lower-case text behind what, and the error queue emptied.
Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string msg(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // Null when no text is registered for the code; the generic form in buf is used then.
    const char* reason = ERR_reason_error_string(e);
    msg += ": ";
    msg += reason ? reason : buf;
  }
  ERR_clear_error();
  return Error(sysErrText(msg));
}

// The BIO reads s in place without copying, so s must outlive it. Callers check kPEMMax first,
// which keeps the size within int.
BioPtr memBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// The bytes belong to the BIO, so they are copied before the caller frees it.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Adds the quotes and escapes, so a quote or backslash in the value cannot end the JSON string
// early.
std::string jsonString(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

std::chrono::system_clock::time_point asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  // A null time must be caught here, since ASN1_TIME_to_tm would take it as the current time. Null
  // or unreadable times give the clock's epoch.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

bool isP256(EVP_PKEY* k) {
  if (!k || !EVP_PKEY_is_a(k, "EC")) return false;
  char group[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  // prime256v1 is OpenSSL's name for P-256.
  return std::string_view(group, len) == "prime256v1";
}

// The PEM blocks of a text as (label, DER); text around and between blocks is ignored.
Result<std::vector<std::pair<std::string, std::string>>> pemBlocks(std::string_view text) {
  if (text.size() > kPEMMax) return fail("pem: too large");
  std::vector<std::pair<std::string, std::string>> out;
  auto bio = memBio(text);
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      // Running out of blocks is also reported as an error, with this reason, so it ends the loop
      // normally; a text without blocks gives an empty list. Any other reason means a damaged
      // block and fails the whole text.
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      return fail("pem: malformed block");
    }
    out.emplace_back(name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
    // PEM_read_bio allocates all three buffers anew for each block, and the caller has to free
    // them.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

Result<X509Ptr> parseDER(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed, so a p short of the end means extra bytes after the
  // certificate, which are refused.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return fail("pem: malformed certificate");
  }
  return x;
}

// Exactly one of cert and req is set, and it receives the extension. Call it before signing,
// because the signature covers the extensions.
Status addSAN(X509* cert, X509_REQ* req, std::string_view name) {
  std::string value = "DNS:" + std::string(name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, req, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str());
  if (!ext) return fail(sslError("subject alternative name"));
  bool ok;
  if (cert) {
    ok = X509_add_ext(cert, ext, -1) == 1;
  } else {
    // A request takes its extensions as a stack. The stack only borrows ext, so
    // sk_X509_EXTENSION_free drops the stack alone and ext is freed once below, as on the
    // certificate path, where X509_add_ext adds a copy.
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, ext);
    ok = X509_REQ_add_extensions(req, exts) == 1;
    sk_X509_EXTENSION_free(exts);
  }
  X509_EXTENSION_free(ext);
  if (!ok) return fail(sslError("subject alternative name"));
  return {};
}
}  // namespace

std::string base64url(std::string_view bytes) {
  // Four characters per started group of three bytes, plus the zero byte EVP_EncodeBlock appends.
  // For 32 bytes that is 4 * 11 + 1 = 45; 44 are kept, and dropping one '=' leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// libsodium's, not OpenSSL's: the first OpenSSL call loads its configuration and providers, which
// the agent at start (the certificate folder's name) need not pay for while it serves no TLS.
std::string sha256(std::string_view bytes) {
  // The result is the 32 raw bytes, not hex; callers encode it themselves.
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

Result<KeyPtr> newKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return fail(sslError("generate key"));
  return k;
}

// Written unencrypted as PKCS #8, whose label "PRIVATE KEY" is the one parseCertsPEM skips.
Result<std::string> keyPEM(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) return fail(sslError("write key"));
  return bioText(b.get());
}

Result<KeyPtr> parseKeyPEM(std::string_view pem) {
  if (pem.size() > kPEMMax) return fail("key: too large");
  auto b = memBio(pem);
  // Blocks of other kinds are passed over, so this also finds the key in a text that holds
  // certificates too.
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!k) return fail("key: malformed");
  // jwk and signJWS use fixed 32-byte numbers, which fit P-256 but not larger curves.
  if (!isP256(k.get())) return fail("key: not a P-256 key");
  return k;
}

Result<std::string> jwk(EVP_PKEY* k) {
  BIGNUM *x = nullptr, *y = nullptr;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // x may already be allocated when reading y fails; BN_free accepts null.
    BN_free(x);
    BN_free(y);
    return fail(sslError("public key"));
  }
  std::string xb(32, '\0'), yb(32, '\0');
  // Pads with zeros on the left, so a coordinate with leading zero bytes still takes 32 bytes.
  BN_bn2binpad(x, reinterpret_cast<unsigned char*>(xb.data()), 32);
  BN_bn2binpad(y, reinterpret_cast<unsigned char*>(yb.data()), 32);
  BN_free(x);
  BN_free(y);
  // The members stand in alphabetical order without spaces because thumbprint hashes this very
  // text; changing order or spacing would change the thumbprint.
  return R"({"crv":"P-256","kty":"EC","x":")" + base64url(xb) + R"(","y":")" + base64url(yb) + R"("})";
}

Result<std::string> thumbprint(EVP_PKEY* k) {
  auto j = jwk(k);
  if (!j) return j;
  return base64url(sha256(*j));
}

Result<std::string> signJWS(EVP_PKEY* k, std::string_view kid, std::string_view nonce, std::string_view url,
                            std::string_view payload) {
  std::string header = R"({"alg":"ES256",)";
  // Without a kid the header carries the public key itself, as when an account is created; later
  // requests name the account by its kid.
  if (kid.empty()) {
    auto j = jwk(k);
    if (!j) return j;
    header += R"("jwk":)" + *j;
  } else {
    header += R"("kid":)" + jsonString(kid);
  }
  header += R"(,"nonce":)" + jsonString(nonce) + R"(,"url":)" + jsonString(url) + "}";
  const std::string prot = base64url(header);
  // An empty payload stays an empty string, which is how ACME marks a POST that only fetches.
  const std::string body = payload.empty() ? std::string() : base64url(payload);
  const std::string input = prot + "." + body;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, k) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return fail(sslError("sign"));
  // The first EVP_DigestSign call gave only the maximum size. The second sets len to the real one,
  // which can be shorter, so the decoding below goes by len and not der.size().
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return fail(sslError("sign"));
  // JWS carries r and s as two 32-byte numbers, not the DER sequence OpenSSL writes.
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (!sig) return fail(sslError("sign"));
  std::string rs(64, '\0');
  // r fills bytes 0 to 31 and s bytes 32 to 63, each padded on the left.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(rs.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return R"({"protected":")" + prot + R"(","payload":")" + body + R"(","signature":")" + base64url(rs) + R"("})";
}

Result<std::string> csrDER(EVP_PKEY* k, std::string_view name) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // The field value 0 stands for version 1.
  X509_REQ_set_version(req.get(), 0);
  if (name.size() <= 64) {  // the longest common name X.509 allows; the SAN names it anyway
    X509_NAME* subj = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.data()),
                               static_cast<int>(name.size()), -1, 0);
  }
  if (auto st = addSAN(nullptr, req.get(), name); !st) return fail(st.error());
  // Signing comes last so that it covers subject, name and key. X509_REQ_sign returns the
  // signature's size, hence the test for <= 0.
  if (X509_REQ_set_pubkey(req.get(), k) != 1 || X509_REQ_sign(req.get(), k, EVP_sha256()) <= 0)
    return fail(sslError("certificate request"));
  // With a null pointer i2d_X509_REQ allocates the buffer itself, to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return fail(sslError("certificate request"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<X509Ptr> challengeCert(EVP_PKEY* k, std::string_view name, std::string_view keyAuthorization) {
  X509Ptr x(X509_new());
  // The value 2 means X.509 version 3, the version that has extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER; otherwise a leading zero byte would be
  // added to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starts an hour in the past, so a peer whose clock is somewhat slow still finds it valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), std::chrono::seconds(kChallengeValidity).count());
  X509_NAME* subj = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("acme-tls-alpn-01"), -1,
                             -1, 0);
  // Issuer equals subject, as the certificate is signed with its own key.
  X509_set_issuer_name(x.get(), subj);
  X509_set_pubkey(x.get(), k);
  if (auto st = addSAN(x.get(), nullptr, name); !st) return fail(st.error());

  // extnValue: the DER of Authorization ::= OCTET STRING (SIZE (32)).
  const std::string digest = sha256(keyAuthorization);
  // 0x04 is the DER tag of an octet string and 0x20 its length, 32, so inner has 34 bytes.
  // ASN1_OCTET_STRING_set does not add this inner wrapping.
  std::string inner = std::string("\x04\x20", 2) + digest;
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size()));
  ASN1_OBJECT* oid = OBJ_txt2obj(kIdentifierOID, 1);
  // The 1 marks the extension critical, as RFC 8737 requires.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  bool ok = ext && X509_add_ext(x.get(), ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  if (!ok) return fail(sslError("challenge certificate"));
  if (X509_sign(x.get(), k, EVP_sha256()) <= 0) return fail(sslError("challenge certificate"));
  return x;
}

Status Certificate::use(SSL* ssl) const {
  if (chain.empty() || !key) return fail("no certificate");
  STACK_OF(X509)* rest = sk_X509_new_null();
  // chain[0] is the leaf and the rest are intermediates. The stack borrows the pointers, so
  // sk_X509_free below leaves the certificates alone.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest, chain[i].get());
  // The final 1 lets this replace a certificate already set on the connection.
  int ok = SSL_use_cert_and_key(ssl, chain[0].get(), key.get(), rest, 1);
  sk_X509_free(rest);
  if (ok != 1) return fail(sslError("use certificate"));
  return {};
}

Result<std::string> Certificate::pem() const {
  auto text = keyPEM(key.get());
  if (!text) return text;
  BioPtr b(BIO_new(BIO_s_mem()));
  for (auto& c : chain)
    if (PEM_write_bio_X509(b.get(), c.get()) != 1) return fail(sslError("write certificate"));
  // The key comes first, then the chain with the leaf leading, the order parseCertificate relies
  // on to find the leaf.
  return *text + bioText(b.get());
}

Result<std::vector<X509Ptr>> parseCertsPEM(std::string_view pem) {
  auto blocks = pemBlocks(pem);
  if (!blocks) return fail(blocks.error());
  std::vector<X509Ptr> out;
  for (auto& [label, der] : *blocks) {
    // The key block is skipped so that a combined text can be read; other labels fail the whole
    // text.
    if (label == "PRIVATE KEY") continue;
    if (label != "CERTIFICATE") return fail("pem: unexpected " + label + " block");
    auto x = parseDER(der);
    if (!x) return fail(x.error());
    out.push_back(std::move(*x));
  }
  // assemble reads chain[0] unchecked and depends on this.
  if (out.empty()) return fail("pem: no certificate");
  return out;
}

namespace {
Result<CertPtr> assemble(KeyPtr key, std::vector<X509Ptr> chain, std::string_view name) {
  X509* leaf = chain[0].get();
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return fail("certificate does not match its key");
  }
  const std::string n(name);
  if (X509_check_host(leaf, n.data(), n.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
    ERR_clear_error();
    return fail("certificate is not for " + n);
  }
  auto c = std::make_shared<Certificate>();
  // The validity is the leaf's alone; intermediates are not looked at.
  c->notBefore = asnTime(X509_get0_notBefore(leaf));
  c->notAfter = asnTime(X509_get0_notAfter(leaf));
  c->key = std::move(key);
  c->chain = std::move(chain);
  return CertPtr(std::move(c));
}
}  // namespace

Result<CertPtr> makeCertificate(KeyPtr key, std::string_view chainPEM, std::string_view name) {
  auto chain = parseCertsPEM(chainPEM);
  if (!chain) return fail(chain.error());
  return assemble(std::move(key), std::move(*chain), name);
}

Result<CertPtr> parseCertificate(std::string_view pem, std::string_view name) {
  auto chain = parseCertsPEM(pem);
  if (!chain) return fail(chain.error());
  // The same text is read twice, first for its certificates and now for its key.
  auto key = parseKeyPEM(pem);
  if (!key) return fail(key.error());
  return assemble(std::move(*key), std::move(*chain), name);
}

// Makes no check of key or name, so the caller must pass the key the certificate was made with.
// The chain is this one certificate.
CertPtr challengeCertificate(KeyPtr key, X509Ptr cert) {
  auto c = std::make_shared<Certificate>();
  c->notBefore = asnTime(X509_get0_notBefore(cert.get()));
  c->notAfter = asnTime(X509_get0_notAfter(cert.get()));
  c->key = std::move(key);
  c->chain.push_back(std::move(cert));
  return c;
}

}  // namespace tamsel::acme
