// Signing: canonicalise the body and hash it (bh=), canonicalise the listed header fields
// (bottom-most instance of each name) and the signature field itself with an empty b=, then sign
// that text: RSA PKCS#1 v1.5 over SHA-256, or Ed25519 over the SHA-256 digest (RFC 8463).
#include "tamsel/dkim/dkim.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cctype>

#include "tamsel/mail/mail.h"

namespace tamsel::dkim {

namespace {

bool wsp(char c) { return c == ' ' || c == '\t'; }

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

bool foldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Collapses runs of blanks (and unfolds line breaks) into one space, dropping them at both ends.
std::string squeeze(std::string_view v) {
  std::string out;
  bool gap = false;
  for (char c : v) {
    if (c == '\r' || c == '\n') continue;
    if (wsp(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<Key> Key::fromPEM(std::string_view pem) {
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return fail("dkim: no PEM block");
  size_t bodyAt = pem.find('\n', begin);
  size_t end = pem.find("-----END ", begin);
  if (bodyAt == std::string_view::npos || end == std::string_view::npos || end < bodyAt) return fail("dkim: no PEM block");
  std::string b64;
  for (char c : pem.substr(bodyAt + 1, end - bodyAt - 1))
    if (!std::isspace(static_cast<unsigned char>(c))) b64.push_back(c);
  std::string der(b64.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0 || b64.size() % 4 != 0) return fail("dkim: bad PEM block");
  size_t pad = 0;
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
  der.resize(static_cast<size_t>(n) - pad);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return fail("dkim: not a PKCS#8 private key");
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return fail("dkim: not a PKCS#8 private key");
  Key key;
  key.k_ = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  return key;
}

std::string relaxedHeader(std::string_view name, std::string_view value) {
  std::string n(name);
  while (!n.empty() && wsp(n.back())) n.pop_back();
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n + ":" + squeeze(value) + "\r\n";
}

std::string relaxedBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t blankRun = 0;  // empty lines seen and not yet written
  size_t at = 0;
  while (at < body.size()) {
    size_t lf = body.find('\n', at);
    std::string_view line = body.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? body.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blanks inside the line become one space; blanks at its end go.
    std::string l;
    bool gap = false;
    for (char c : line) {
      if (wsp(c)) {
        gap = true;
        continue;
      }
      if (gap) l.push_back(' ');
      gap = false;
      l.push_back(c);
    }
    if (l.empty()) {
      ++blankRun;
      continue;
    }
    for (; blankRun > 0; --blankRun) out.append("\r\n");
    out.append(l).append("\r\n");
  }
  return out;
}

Result<std::string> sign(std::string_view msg, const Key& key, const Options& o) {
  const int type = EVP_PKEY_base_id(key.pkey());
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_ED25519) return fail("dkim: unsupported key type");
  auto hdr = mail::readHeader(msg);
  if (!hdr) return fail(Error::wrap("dkim", hdr.error()));

  std::string bh = sha256(relaxedBody(msg.substr(hdr->bodyAt)));
  std::string signedText;
  std::string names;
  for (auto& want : o.headers) {
    if (!names.empty()) names.push_back(':');
    names += want;
    for (auto it = hdr->fields.rbegin(); it != hdr->fields.rend(); ++it) {
      if (!foldEq(it->name, want)) continue;
      std::string_view raw = it->raw;
      signedText += relaxedHeader(it->name, raw.substr(raw.find(':') + 1));
      break;
    }
  }
  std::string field = std::string("DKIM-Signature: v=1; a=") + (type == EVP_PKEY_RSA ? "rsa-sha256" : "ed25519-sha256") +
                      "; c=relaxed/relaxed; d=" + o.domain + "; s=" + o.selector + ";\r\n\tt=" + std::to_string(o.time) +
                      "; h=" + names + ";\r\n\tbh=" + base64(reinterpret_cast<const unsigned char*>(bh.data()), bh.size()) +
                      ";\r\n\tb=";
  std::string self = relaxedHeader("DKIM-Signature", std::string_view(field).substr(field.find(':') + 1));
  signedText += self.substr(0, self.size() - 2);  // without its CRLF

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string input = type == EVP_PKEY_RSA ? signedText : sha256(signedText);
  const EVP_MD* md = type == EVP_PKEY_RSA ? EVP_sha256() : nullptr;
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.pkey()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return fail("dkim: signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return fail("dkim: signing failed");
  sig.resize(len);
  return field + base64(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) + "\r\n";
}

}  // namespace tamsel::dkim
