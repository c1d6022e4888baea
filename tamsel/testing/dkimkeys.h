// Keys for DKIM tests: a fresh RSA or Ed25519 key as PKCS#8 PEM, and its key record
// ("v=DKIM1; k=rsa; p=..."), the form a receiving server looks up.
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "tamsel/testing/child.h"

namespace tamsel::testing {

struct TestKey {
  std::string pem;     // PKCS#8
  std::string pkcs1;   // the same RSA key as a PKCS#1 block (empty for other types)
  std::string record;  // the DNS TXT text
  std::string p;       // the p= value alone
};

inline std::string b64(const unsigned char* d, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n))));
  return out;
}

// kind: "rsa", "ed25519" or "ec" (P-256, which DKIM signing refuses).
inline TestKey makeKey(const std::string& kind) {
  EVP_PKEY* k = kind == "rsa" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
              : kind == "ec"  ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  TestKey t;
  auto bioText = [](BIO* b) {
    char* p;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  t.pem = bioText(b);
  if (kind == "rsa") {
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    t.pkcs1 = bioText(b);
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(k, &der);
    t.p = b64(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    t.record = "v=DKIM1; k=rsa; p=" + t.p;
  } else if (kind == "ed25519") {
    unsigned char raw[32];
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(k, raw, &n);
    t.p = b64(raw, n);
    t.record = "v=DKIM1; k=ed25519; p=" + t.p;
  }
  EVP_PKEY_free(k);
  return t;
}

// Runs dkimpy on the message file against the given records (name=txt); true when it verifies.
inline bool dkimVerifies(const std::string& msgFile, const std::vector<std::pair<std::string, std::string>>& zone) {
  std::string cmd = "/usr/bin/python3 '" + sourceDir() + "/tests/fixtures/dkimverify.py' '" + msgFile + "'";
  for (auto& [n, txt] : zone) cmd += " '" + n + "=" + txt + "'";
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace tamsel::testing
