// Token signing and verification: the JSON payload, URL-safe Base64 and the HMAC over the payload
// text, compared in constant time.
#include "tamsel/authtoken/authtoken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>

#include "tamsel/json/decode.h"
#include "tamsel/json/writer.h"

namespace tamsel::authtoken {

namespace {

// The position of each character is its six-bit value and must agree with sextet, which computes
// the reverse mapping by ranges.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  // Padding, '+' and '/' end up here as well, which is how decodeBase64URL refuses them.
  return -1;
}

// The keys are written in a fixed order, so equal tokens give the same payload text and thus the
// same signature. decodeJSON does not depend on that order.
std::string encodeJSON(const Token& t) {
  json::Writer w(96 + t.Mapping.size() + t.Sub.size());
  w.beginObject();
  w.key("m");
  w.string(t.Mapping);
  w.key("sub");
  w.string(t.Sub);
  w.key("k");
  w.string(t.Kind);
  w.key("exp");
  w.integer(t.Exp);
  w.key("ep");
  w.integer(t.Epoch);
  w.endObject();
  return w.take();
}

// The decoder's rules for records: keys matched exactly, else ignoring ASCII case; unknown keys
// ignored; null leaves a field as it was; a value of another type is an error; the last of
// repeated keys wins.
std::optional<Token> decodeJSON(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  json::Path path;
  auto obj = json::readObject(doc->root, path, "authtoken.Token");
  if (!obj) return std::nullopt;
  Token t;
  if (!*obj) return t;
  // Ties a key to its target in t; exactly one of s and i is set, and that choice selects the
  // string or the integer reader.
  struct Field {
    std::string_view key;
    std::string* s;
    int64_t* i;
  };
  const std::array<Field, 5> fields{{{"m", &t.Mapping, nullptr},
                                     {"sub", &t.Sub, nullptr},
                                     {"k", &t.Kind, nullptr},
                                     {"exp", nullptr, &t.Exp},
                                     {"ep", nullptr, &t.Epoch}}};
  // An exact match is sought first, and only without one is ASCII case ignored, so "EXP" still
  // fills Exp. Later entries overwrite earlier ones.
  for (const auto& kv : **obj) {
    const Field* f = nullptr;
    for (const auto& c : fields)
      if (c.key == kv.key()) f = &c;
    if (!f)
      for (const auto& c : fields)
        if (json::equalFoldASCII(c.key, kv.key())) f = &c;
    if (!f) continue;
    // The path names the field while its value is read; it is popped before the status is checked,
    // so pushes and pops stay paired on failure too.
    path.push(f->key);
    Status st = f->s ? json::readString(kv.value(), *f->s, path) : json::readInt(kv.value(), *f->i, path);
    path.pop();
    if (!st) return std::nullopt;
  }
  return t;
}

}  // namespace

std::string encodeBase64URL(std::string_view in) {
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  // Goes through unsigned char, since a negative char would spread one bits over the neighbouring
  // bytes of v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // One leftover byte gives two characters, two give three, with the unused low bits zero. "f"
    // is 0x66, whose sextets 25 and 32 make "Zg".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(kAlphabet[v >> 6 & 63]);
  }
  return out;
}

std::optional<std::string> decodeBase64URL(std::string_view in) {
  // A single character beyond full groups of four carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int s = sextet(c);
    if (s < 0) return std::nullopt;
    // Old bits fall off the top of acc, which does no harm: at most 6 bits are pending before a
    // step, so only the lowest 12 matter.
    acc = acc << 6 | static_cast<uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  return out;
}

std::string mac(std::string_view key, std::string_view message) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty key is a valid (if useless) HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char none = 0;
  const void* k = key.empty() ? static_cast<const void*>(&none) : key.data();
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), sum, &n);
  // The 32 bytes of SHA-256 become 43 characters, the length kSignatureLen names.
  return encodeBase64URL(std::string_view(reinterpret_cast<const char*>(sum), n));
}

// The MAC is taken over the encoded payload, not the JSON, so Verify can check the text as
// received before decoding it.
std::string Sign(std::string_view key, const Token& t) {
  std::string payload = encodeBase64URL(encodeJSON(t));
  std::string sig = mac(key, payload);
  payload.push_back('.');
  payload += sig;
  return payload;
}

std::optional<Token> Verify(std::string_view key, std::string_view text, std::string_view kind,
                            std::string_view mapping, int64_t epoch, int64_t now) {
  // Splits at the first dot; the payload alphabet has none, and a further dot would become part of
  // the signature and fail the comparison.
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto payload = text.substr(0, dot);
  const auto sig = text.substr(dot + 1);
  const std::string want = mac(key, payload);
  // The size is compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) return std::nullopt;
  auto raw = decodeBase64URL(payload);
  if (!raw) return std::nullopt;
  auto t = decodeJSON(*raw);
  if (!t) return std::nullopt;
  if (t->Kind != kind || t->Mapping != mapping || t->Epoch != epoch) return std::nullopt;
  if (t->Exp < now) return std::nullopt;
  return t;
}

std::optional<Token> Verify(std::string_view key, std::string_view text, std::string_view kind,
                            std::string_view mapping, int64_t epoch) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  return Verify(key, text, kind, mapping, epoch, now);
}

}  // namespace tamsel::authtoken
