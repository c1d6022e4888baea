// Key texts: RFC 7748 vectors, strict decoding, and agreement with wireguard-tools' `wg pubkey`.
#include "tamsel/wg/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

namespace tamsel::wg {
namespace {

// Takes hex of whatever even length, so badTexts can also build texts of 31 and 33 bytes with it.
// A failed decode is reported with EXPECT because ASSERT needs a function that returns void.
std::string hexToKeyText(std::string_view hex) {
  std::vector<unsigned char> bin(hex.size() / 2);
  size_t n = 0;
  EXPECT_EQ(sodium_hex2bin(bin.data(), bin.size(), hex.data(), hex.size(), nullptr, &n, nullptr), 0);
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bin.data(), n, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL: 45 for 32 bytes, so dropping one character
  // leaves the 44 of a key text.
  out.resize(out.size() - 1);
  return out;
}

// RFC 7748 section 6.1.
struct Vector {
  const char* name;
  const char* priv;
  const char* pub;
};
const Vector kRfcVectors[] = {
    {"alice", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
    {"bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
};

TEST(Keys, Rfc7748Vectors) {
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    auto pub = PublicKey(hexToKeyText(v.priv));
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(pub->size(), kKeyTextLen);
    EXPECT_EQ(*pub, hexToKeyText(v.pub));
    auto hex = toHex(*pub);
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, v.pub);
    // toHex recodes bytes and does not clamp, so the private key comes back as it went in,
    // although PublicKey clamps its own copy.
    EXPECT_EQ(toHex(hexToKeyText(v.priv)).value(), v.priv);
  }
}

TEST(Keys, ClampedBitsDoNotChangeThePublicKey) {
  // Alice's key ends in 0x2a and starts with 0x77. Clamping clears the three low bits of byte 0
  // and bit 255 and sets bit 254, so 0x70 ... 0xea is the same scalar; bit 253 (0x0a) is not.
  const std::string alice = kRfcVectors[0].priv;
  // Swaps byte 0 (hex digits 0 and 1) and byte 31 (digits 62 and 63) of Alice's key and returns
  // the resulting public key.
  auto variant = [&](const char* first, const char* last) {
    std::string h = alice;
    h.replace(0, 2, first);
    h.replace(62, 2, last);
    return PublicKey(hexToKeyText(h)).value();
  };
  const std::string want = kRfcVectors[0].pub;
  // Here 0x77 & 248 gives 0x70, and both 0x2a and 0xea become 0x6a once bit 255 is cleared and bit
  // 254 set.
  EXPECT_EQ(toHex(variant("70", "ea")).value(), want);
  EXPECT_EQ(toHex(variant("77", "6a")).value(), want);
  // 0x0a clamps to 0x4a, not 0x6a, so this is a different scalar.
  EXPECT_NE(toHex(variant("77", "0a")).value(), want);
}

TEST(Keys, HexOfZeroKey) {
  std::string zero(43, 'A');
  zero += '=';
  EXPECT_EQ(toHex(zero).value(), std::string(64, '0'));
  // Each of the 42 slashes stands for six one bits, 252 in all; '8' is 60, binary 111100, which
  // adds the last four ones and leaves the two unused bits zero.
  EXPECT_EQ(toHex("//////////////////////////////////////////8=").value(), std::string(64, 'f'));
}

TEST(Keys, GeneratedKeysAreDistinctAndStable) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto k = GenerateKey();
    ASSERT_TRUE(k) << k.error().text();
    ASSERT_EQ(k->size(), kKeyTextLen);
    // insert() returns false in `second` for a text already in the set, so a repeated key fails
    // here.
    EXPECT_TRUE(seen.insert(*k).second);
    auto p1 = PublicKey(*k), p2 = PublicKey(*k);
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(*p1, *p2);
    EXPECT_NE(*p1, *k);
  }
}

// Texts that are not the strict key text of 32 bytes. `wgRefuses` is false where wireguard-tools
// is lenient because it trims trailing white space itself.
struct Bad {
  const char* name;
  std::string text;
  bool wgRefuses = true;
};
// The 31-byte text is also 44 characters long, so it gets past the length check and is refused for
// its byte count. In the non-canonical text, 'B' is 000001: its two unused low bits are not zero.
std::vector<Bad> badTexts() {
  const std::string good = hexToKeyText(kRfcVectors[0].priv);  // dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=
  std::string ws = good;
  // Overwriting a character keeps the length at 44, so the decoder itself has to refuse the space;
  // the "space inserted" entry has 45 characters and fails on length.
  ws[10] = ' ';
  const std::string urlSafe = std::string(42, '_') + "8=";  // "//…/8=" in the URL-safe alphabet
  return {
      {"empty", ""},
      {"31 bytes", hexToKeyText(std::string(62, '1'))},
      {"33 bytes", hexToKeyText(std::string(66, '1'))},
      {"url-safe alphabet", urlSafe},
      {"missing padding", good.substr(0, 43)},
      {"padding doubled", good + "="},
      {"space inside", ws},
      {"space inserted", good.substr(0, 20) + " " + good.substr(20)},
      {"newline inserted", good.substr(0, 20) + "\n" + good.substr(20)},
      {"trailing newline", good + "\n", false},
      {"non-canonical last character", std::string(42, 'A') + "B="},
      {"padding in the middle", good.substr(0, 20) + "=" + good.substr(21)},
      {"non-alphabet byte", good.substr(0, 5) + "*" + good.substr(6)},
      {"nul byte", good.substr(0, 5) + std::string(1, '\0') + good.substr(6)},
  };
}

// Both functions decode through the same strict routine but report different errors, so each text
// is tried on both and the exact wording is checked.
TEST(Keys, StrictKeyText) {
  for (const auto& b : badTexts()) {
    SCOPED_TRACE(b.name);
    auto pub = PublicKey(b.text);
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error().text(), "invalid WireGuard private key");
    auto hex = toHex(b.text);
    ASSERT_FALSE(hex);
    EXPECT_EQ(hex.error().text(), "invalid WireGuard key");
  }
}

// ---- wireguard-tools as the reference peer ----

bool haveWg() { return std::system("command -v wg >/dev/null 2>&1") == 0; }

// `wg pubkey` with `input` on its standard input: the printed key, or nothing when it refuses.
std::optional<std::string> wgPubkey(const std::string& input) {
  // mkstemp writes the chosen name into this array, so it must be writable. Input goes through a
  // file because popen in read mode only gives us the output, and a file carries newlines and NUL
  // bytes unchanged.
  char path[] = "/tmp/wgkeyXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
  close(fd);
  std::string cmd = std::string("wg pubkey < ") + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to finish, so the input file may be removed only after it. A
  // non-zero status counts as a refusal.
  int status = pclose(p);
  unlink(path);
  if (status != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(KeysPeer, WgPubkeyAgrees) {
  if (!haveWg()) GTEST_SKIP() << "wg not on PATH";
  std::vector<std::string> keys;
  for (const auto& v : kRfcVectors) keys.push_back(hexToKeyText(v.priv));
  for (int i = 0; i < 8; ++i) keys.push_back(GenerateKey().value());
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    auto ours = PublicKey(k);
    ASSERT_TRUE(ours);
    // The newline imitates a key file's text; wg trims it, while PublicKey above must get the bare
    // key.
    auto theirs = wgPubkey(k + "\n");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*ours, *theirs);
  }
}

TEST(KeysPeer, WgPubkeyRefusesWhatWeRefuse) {
  if (!haveWg()) GTEST_SKIP() << "wg not on PATH";
  for (const auto& b : badTexts()) {
    // Skips the trailing newline case, which wg accepts and our decoder does not.
    if (!b.wgRefuses) continue;
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(wgPubkey(b.text).has_value());
  }
}

}  // namespace
}  // namespace tamsel::wg
