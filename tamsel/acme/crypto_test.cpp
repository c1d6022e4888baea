/*
 * Exercises the key, signing, request and certificate functions and compares what they write with
 * what OpenSSL, a JSON parser or the matching reader makes of it. Where a chain is needed, a
 * self-signed challenge certificate serves as the leaf, since the checks on key and name do not
 * ask who issued it. The last test covers the rule that decides which names may become cache
 * files. The tests share no state and can run in any order. Results own their OpenSSL objects,
 * while objects taken straight from OpenSSL are freed by hand.
 */
#include "tamsel/acme/crypto.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tamsel/acme/manager.h"
#include "tamsel/acme/testutil.h"

namespace tamsel::acme {
namespace {

using testing::protectedHeader;
using testing::unbase64url;
using testing::verifyJWS;
namespace json = boost::json;

std::string pemOf(X509* x) {
  // The memory BIO owns the buffer that p points into, so the text is copied out before the BIO is
  // freed.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

TEST(JWS, SignsWithJWKThenKidAndVerifiesUnderTheKeyTheJWKNames) {
  auto k = newKey();
  ASSERT_TRUE(k);
  // Before the account exists: the key itself in the header; its coordinates alone must verify.
  auto first = signJWS(k->get(), "", "nonce-1", "https://ca/acct", R"({"termsOfServiceAgreed":true})");
  ASSERT_TRUE(first) << first.error().msg;
  auto jws = json::parse(*first).as_object();
  auto hdr = protectedHeader(jws);
  EXPECT_EQ(hdr.at("alg"), "ES256");
  EXPECT_EQ(hdr.at("nonce"), "nonce-1");
  EXPECT_EQ(hdr.at("url"), "https://ca/acct");
  EXPECT_FALSE(hdr.contains("kid"));
  // The public key is rebuilt from the header alone, so a wrong coordinate in the JWK would make
  // the verification below fail.
  auto pub = testing::keyFromJWK(hdr.at("jwk").as_object());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(verifyJWS(jws, pub.get()));
  EXPECT_EQ(unbase64url(jws.at("payload").as_string()), R"({"termsOfServiceAgreed":true})");

  // The thumbprint is over the JWK members in RFC 7638 order, no white space.
  auto j = jwk(k->get());
  ASSERT_TRUE(j);
  EXPECT_EQ(json::serialize(hdr.at("jwk")), *j);
  EXPECT_EQ(*thumbprint(k->get()), base64url(sha256(*j)));

  // After it: the account URL, special characters escaped; POST-as-GET has an empty payload.
  auto later = signJWS(k->get(), "https://ca/acct/\"1\"", "n2", "https://ca/order", "");
  ASSERT_TRUE(later);
  auto jws2 = json::parse(*later).as_object();
  auto hdr2 = protectedHeader(jws2);
  EXPECT_EQ(hdr2.at("kid"), "https://ca/acct/\"1\"");
  EXPECT_FALSE(hdr2.contains("jwk"));
  EXPECT_EQ(jws2.at("payload"), "");
  // This header names no key, so the one recovered from the first request is used: both must be
  // signed by the same account key.
  EXPECT_TRUE(verifyJWS(jws2, pub.get()));

  // A changed payload or another key does not verify.
  jws2["payload"] = base64url("{}");
  EXPECT_FALSE(verifyJWS(jws2, pub.get()));
  auto other = newKey();
  // jws is still as signed; only the key differs here, while the check before it changed only the
  // payload.
  EXPECT_FALSE(verifyJWS(jws, other->get()));
}

TEST(Base64URL, HasNoPaddingAndTheURLAlphabet) {
  EXPECT_EQ(base64url(""), "");
  // One byte gives two characters and two bytes give three; standard Base64 would pad these to
  // "Zg==" and "Zm8=".
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  // The 24 bits split into the 6-bit values 62, 63, 62, 63, the two where this alphabet has '-'
  // and '_' instead of '+' and '/'.
  EXPECT_EQ(base64url(std::string("\xfb\xff\xbf", 3)), "-_-_");
}

TEST(CSR, NamesTheHostAndIsSignedByTheCertificateKey) {
  auto k = newKey();
  auto der = csrDER(k->get(), "a.example.com");
  ASSERT_TRUE(der) << der.error().msg;
  // d2i_X509_REQ advances the pointer it is given, so it gets a separate one and der keeps its
  // start.
  auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  EXPECT_EQ(EVP_PKEY_eq(pub, k->get()), 1);
  // This call returns a new stack, freed below with its elements, whereas pub above is borrowed
  // from req and must not be freed.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* san = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(san, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
  GENERAL_NAME* g = sk_GENERAL_NAME_value(san, 0);
  ASSERT_EQ(g->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName))), "a.example.com");
  GENERAL_NAMES_free(san);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(ChallengeCert, CarriesTheCriticalIdentifierAndOnlyTheName) {
  auto k = newKey();
  auto x = challengeCert(k->get(), "a.example.com", "token.thumb");
  ASSERT_TRUE(x) << x.error().msg;
  EXPECT_EQ(X509_verify(x->get(), k->get()), 1);  // self-signed
  ASN1_OBJECT* oid = OBJ_txt2obj(kIdentifierOID, 1);
  // Starting at -1 searches from the first extension; a negative result means that none has this
  // identifier.
  int at = X509_get_ext_by_OBJ(x->get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(x->get(), at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<size_t>(ASN1_STRING_length(v)));
  // The extension's value is itself DER: tag 0x04 (octet string), length 0x20 (32), then the 32
  // digest bytes, 34 in all.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + sha256("token.thumb"));
  auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x->get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(san, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(san), 1);
  GENERAL_NAMES_free(san);
  EXPECT_EQ(X509_check_host(x->get(), "a.example.com", 0, 0, nullptr), 1);
  // X509_check_host returns 0 for a mismatch and a negative value for an error, so the check is
  // for anything but 1.
  EXPECT_NE(X509_check_host(x->get(), "b.example.com", 0, 0, nullptr), 1);
}

TEST(Certificate, ChainIsCheckedAgainstItsKeyAndName) {
  auto k = newKey();
  auto leaf = challengeCert(k->get(), "a.example.com", "x");
  const std::string chain = pemOf(leaf->get());
  auto keyText = keyPEM(k->get());

  // makeCertificate takes ownership of its key, so each call gets a fresh one parsed from the
  // text, and k stays usable.
  auto ok = makeCertificate(*parseKeyPEM(*keyText), chain, "a.example.com");
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_GT((*ok)->notAfter, std::chrono::system_clock::now());
  // Written and read back as a cache file.
  auto text = (*ok)->pem();
  ASSERT_TRUE(text);
  auto back = parseCertificate(*text, "a.example.com");
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(X509_cmp((*back)->chain[0].get(), leaf->get()), 0);

  // Expected messages are compared in full, so a case passes only if the intended check refuses
  // it. The last input is 2 MiB of 'a' and holds no certificate either, so "too large" is reported
  // only if the size is tested before the search for PEM blocks.
  struct Case {
    const char* what;
    std::string key, pem, name, err;
  } cases[] = {
      {"another key", *keyPEM(newKey()->get()), chain, "a.example.com", "certificate does not match its key"},
      {"another name", *keyText, chain, "b.example.com", "certificate is not for b.example.com"},
      {"no certificate", *keyText, "garbage", "a.example.com", "pem: no certificate"},
      {"a foreign block", *keyText, "-----BEGIN X-----\nAAAA\n-----END X-----\n", "a.example.com", "pem: unexpected X block"},
      {"broken DER", *keyText, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "a.example.com",
       "pem: malformed certificate"},
      {"too large", *keyText, std::string(2 << 20, 'a'), "a.example.com", "pem: too large"},
  };
  for (auto& c : cases) {
    auto r = makeCertificate(*parseKeyPEM(c.key), c.pem, c.name);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().msg, c.err) << c.what;
  }
  // A cache file without its key, or with a key of another curve, is refused.
  EXPECT_FALSE(parseCertificate(chain, "a.example.com"));
  // An RSA key shows that keyPEM writes other key types and that the restriction to P-256 is
  // applied on reading.
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  auto rsaText = keyPEM(rsa);
  EVP_PKEY_free(rsa);
  EXPECT_EQ(parseKeyPEM(*rsaText).error().msg, "key: not a P-256 key");
}

TEST(ValidName, OnlyDNSNamesMayNameAFile) {
  for (const char* good : {"a", "a.b", "x-1.example.com", "0.example"}) EXPECT_TRUE(validName(good)) << good;
  // Upper case is refused too: the manager lowers a server name before it checks it.
  for (const char* bad : {"", ".", "..", "a..b", ".a", "a.", "../x", "a/b", "-a.b", "a-.b", "A.b", "*.a", "a_b", "a b"})
    EXPECT_FALSE(validName(bad)) << bad;
  EXPECT_FALSE(validName(std::string(64, 'a') + ".b"));
  // 63 characters is the longest label allowed; the line above has one more.
  EXPECT_TRUE(validName(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(validName(std::string(254, 'a')));
}

}  // namespace
}  // namespace tamsel::acme
