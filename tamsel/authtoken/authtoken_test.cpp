/*
 * Checks token signing and verification against fixed texts, tables of single cases and seeded
 * random input. The first tests compare with values computed elsewhere, so an error shared by Sign
 * and Verify would still show. Later ones sign a token, alter the text or the expected values, and
 * require Verify to refuse it. The current time is passed in as a constant throughout, so no
 * result depends on the clock.
 */
#include "tamsel/authtoken/authtoken.h"

#include <gtest/gtest.h>

#include <random>

namespace tamsel::authtoken {
namespace {

constexpr int64_t kNow = 1'700'000'000;
// The reference token of the table and mutation tests: it expires 60 seconds after kNow and has
// epoch 3, so the cases step to either side of those values.
const Token kBase{"m1", "alice", "sess", kNow + 60, 3};

TEST(AuthToken, MacAndTextMatchAnIndependentEncoder) {
  // RFC 4231 case 2, and token texts computed with Python's hmac/base64 modules.
  EXPECT_EQ(mac("Jefe", "what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
  // Exp is 100 and the check below also passes 100 as the time, so this covers the last second of
  // validity as well.
  const Token t{"m1", "alice", "sess", 100, 2};
  const std::string text =
      "eyJtIjoibTEiLCJzdWIiOiJhbGljZSIsImsiOiJzZXNzIiwiZXhwIjoxMDAsImVwIjoyfQ."
      "r0VNx3kzNSnCawk5JvGAPIDmDAlxv2EIrIcCkbAVedI";
  EXPECT_EQ(Sign("k3y", t), text);
  EXPECT_EQ(Verify("k3y", text, "sess", "m1", 2, 100), t);
}

TEST(AuthToken, VerifyTable) {
  const std::string good = Sign("key", kBase);
  const auto dot = good.find('.');
  // Keeps the payload and its dot and replaces only the signature.
  auto withSig = [&](std::string sig) { return good.substr(0, dot + 1) + sig; };
  std::string flipped = good;
  // Picks a letter that surely differs from the present one. Signatures are compared as text, so
  // one changed character is enough to be refused.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  Token other = kBase;
  other.Sub = "mallory";
  // The payload of a token for another subject, joined to the signature of the good one;
  // good.substr(dot) brings the dot along.
  const std::string forgedPayload = Sign("key", other).substr(0, Sign("key", other).find('.')) + good.substr(dot);

  struct Case {
    const char* name;
    std::string key, text, kind, mapping;
    int64_t epoch, now;
    bool ok;
  };
  // The expected values and the text are varied in turn. "mapping prefix" shows that the mapping
  // is compared whole, and "just a dot" has an empty signature, refused because its length is 0
  // and not 43.
  const std::vector<Case> cases = {
      {"valid", "key", good, "sess", "m1", 3, kNow, true},
      {"valid through its Exp second", "key", good, "sess", "m1", 3, kNow + 60, true},
      {"expired one second later", "key", good, "sess", "m1", 3, kNow + 61, false},
      {"other key", "key2", good, "sess", "m1", 3, kNow, false},
      {"empty key", "", good, "sess", "m1", 3, kNow, false},
      {"kind cb asked", "key", good, "cb", "m1", 3, kNow, false},
      {"other mapping", "key", good, "sess", "m2", 3, kNow, false},
      {"mapping prefix", "key", good, "sess", "m", 3, kNow, false},
      {"older epoch", "key", good, "sess", "m1", 2, kNow, false},
      {"newer epoch", "key", good, "sess", "m1", 4, kNow, false},
      {"no dot", "key", good.substr(0, dot) + good.substr(dot + 1), "sess", "m1", 3, kNow, false},
      {"signature changed", "key", flipped, "sess", "m1", 3, kNow, false},
      {"signature one more char", "key", good + "A", "sess", "m1", 3, kNow, false},
      {"signature with padding", "key", good + "=", "sess", "m1", 3, kNow, false},
      {"signature cut short", "key", good.substr(0, good.size() - 1), "sess", "m1", 3, kNow, false},
      {"empty signature", "key", withSig(""), "sess", "m1", 3, kNow, false},
      {"payload swapped under old signature", "key", forgedPayload, "sess", "m1", 3, kNow, false},
      {"empty text", "key", "", "sess", "m1", 3, kNow, false},
      {"just a dot", "key", ".", "sess", "m1", 3, kNow, false},
  };
  for (const auto& c : cases) {
    auto t = Verify(c.key, c.text, c.kind, c.mapping, c.epoch, c.now);
    // Refused cases need only an empty result; accepted ones must also return every field of kBase
    // unchanged.
    EXPECT_EQ(t.has_value(), c.ok) << c.name;
    if (c.ok && t) EXPECT_EQ(*t, kBase) << c.name;
  }
}

TEST(AuthToken, SignedPayloadsOfEveryShape) {
  // Texts whose signatures are right (key "k3y", computed independently) but whose payloads are
  // not a token, and one with extra keys that is.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The signatures belong to these exact payload texts, so editing a payload means computing its
  // signature anew, or the assertion in the loop stops the test.
  const std::vector<Case> cases = {
      {"extra keys accepted",
       "eyJtIjoibTEiLCJzdWIiOiJhbGljZSIsImsiOiJzZXNzIiwiZXhwIjoxMDAsImVwIjoyLCJleHRyYSI6WzEse31dfQ."
       "WuAsDbjglEpbZ0HyNbh0zOJCHmxbabiMfb3EumSAOeM",
       true},
      {"not JSON", "bm90IGpzb24._475uiH3lVF8vx4YnvAtVqg1kpXvcfh596-DJVmEvlg", false},
      {"an array", "WzEsMl0.DIdoYW_W95l3_2-i4rj39x-17iBkbZAjjTtm8GngNUE", false},
      {"number as mapping", "eyJtIjoxfQ.Lve6asD6LwLs7-i16s0MXzlYX_qCdD0fNzcB42GoXsQ", false},
      {"text as exp", "eyJleHAiOiIxMDAifQ.p6MM_mhq_ZqTHbGTkDtnmhckkeuaCDBaXTXN5KRDkpE", false},
      {"fraction as exp", "eyJleHAiOjEuNX0.YGP6ibPMcPUezyKU1s1tUcEkirVuvxwWhk9LUk4W1as", false},
      {"not base64url", "a*b.pmI8jyMiY0Vrbx3UqKwo8Ryp7hxR6nNBgTRxwON7NbQ", false},
      {"impossible length", "a.ZpoPzBGkZ0oXWO2z02hXDT8VqdpG0B4ZpkWVAbAI8JE", false},
  };
  for (const auto& c : cases) {
    // Check the signature really is right: the same text with another key fails for that reason.
    ASSERT_EQ(mac("k3y", c.text.substr(0, c.text.find('.'))), c.text.substr(c.text.find('.') + 1)) << c.name;
    EXPECT_EQ(Verify("k3y", c.text, "sess", "m1", 2, 100).has_value(), c.ok) << c.name;
  }
}

TEST(AuthToken, TextIsUrlSafeAndRoundTrips) {
  // The fixed seed makes the engine produce the same number sequence in each run.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Kind and mapping stay plain ASCII because Verify compares them after decoding, while the
    // subject may repeat any byte value. Exp lies 0 to 999 seconds after kNow, so no token has
    // expired, and subtracting 2^30 makes some epochs negative.
    Token t{std::string(rng() % 20, 'a' + rng() % 26), std::string(rng() % 40, static_cast<char>(rng() % 256)),
            i % 2 ? "cb" : "sess", kNow + static_cast<int64_t>(rng() % 1000), static_cast<int64_t>(rng()) - (1 << 30)};
    const auto text = Sign("secret", t);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);
    // Verify splits at the first dot, so the text may hold just the one that Sign puts in.
    EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 1);
    EXPECT_EQ(text.size() - text.find('.') - 1, kSignatureLen);
    auto back = Verify("secret", text, t.Kind, t.Mapping, t.Epoch, kNow);
    ASSERT_TRUE(back) << i;
    // Subjects with bytes that are not UTF-8 come back repaired, as every JSON text of the agent.
    EXPECT_EQ(back->Exp, t.Exp);
    EXPECT_EQ(back->Epoch, t.Epoch);
  }
}

TEST(AuthToken, RandomMutationsNeverVerify) {
  const std::string good = Sign("key", kBase);
  std::mt19937 rng(11);
  // Mixes characters of the alphabet with the dot, the characters of standard Base64, a space and
  // bytes outside ASCII text.
  const std::string chars = "ABCxyz019-_.=+/ \x01\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string s = good;
    // Applies one to three edits, each a replacement, an insertion or a removal.
    for (int k = 0, n = 1 + rng() % 3; k < n; ++k) {
      // The position may equal the length: an insertion then appends, while the other two edits do
      // nothing.
      size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: if (at < s.size()) s[at] = chars[rng() % chars.size()]; break;
        case 1: s.insert(at, 1, chars[rng() % chars.size()]); break;
        default: if (at < s.size()) s.erase(at, 1); break;
      }
    }
    // Edits can cancel out or put back the same character, which leaves a text that rightly
    // verifies.
    if (s == good) continue;
    EXPECT_FALSE(Verify("key", s, "sess", "m1", 3, kNow)) << s;
  }
  // Random texts, with and without a dot, never crash and never verify.
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 0 to 119 and the bytes take any value, so empty texts and embedded NULs can
    // occur.
    std::string s(rng() % 120, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    EXPECT_FALSE(Verify("key", s, "sess", "m1", 3, kNow));
  }
}

TEST(AuthToken, Base64URL) {
  // The lengths cover all three remainders modulo 3, the empty text included. The last entry has
  // high bytes, which encode to "__79" and so reach the end of the alphabet.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    auto e = encodeBase64URL(s);
    EXPECT_EQ(e.find_first_of("=+/"), std::string::npos) << e;
    EXPECT_EQ(decodeBase64URL(e), s);
  }
  // The bits of 0xfb 0xff split into 62, 63 and 60, which covers both characters that differ from
  // standard Base64.
  EXPECT_EQ(encodeBase64URL("\xfb\xff"), "-_8");
  // Five characters are already refused by the length check, as is the lone "Z" below; "Zm+v" has
  // a valid length and fails on its '+'.
  EXPECT_FALSE(decodeBase64URL("Zm9v="));
  EXPECT_FALSE(decodeBase64URL("Zm+v"));
  EXPECT_FALSE(decodeBase64URL("Z"));
}

}  // namespace
}  // namespace tamsel::authtoken
