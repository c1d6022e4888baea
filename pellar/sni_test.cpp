// ClientHello parsing: real ClientHellos from OpenSSL, hand-built edge cases, every truncation,
// and randomised mutation of real and generated hellos.
#include "pellar/sni.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <random>
#include <vector>

namespace pellar {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes an OpenSSL client writes first: one handshake record holding its ClientHello.
Bytes opensslHello(const char* name, int maxVersion = 0, bool alpn = false) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // A maxVersion of 0 leaves the library's own default, so one helper yields both a hello capped
  // at TLS 1.2 and one of the newest version the library offers.
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL* ssl = SSL_new(ctx);
  // The SSL object takes ownership of both memory BIOs, so SSL_free releases them too. The read
  // side stays empty: the handshake writes its hello, finds no reply and returns -1.
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  if (name) SSL_set_tlsext_host_name(ssl, name);
  if (alpn) {
    // ALPN's wire form: each protocol name follows its length byte, 2 for "h2" and 8 for
    // "http/1.1". The call below passes sizeof - 1, which is 12 bytes, so that the literal's
    // closing NUL is not taken for another entry.
    static const unsigned char protos[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl, protos, sizeof protos - 1);
  }
  SSL_set_connect_state(ssl);
  EXPECT_EQ(SSL_do_handshake(ssl), -1);  // waits for the server
  char* data = nullptr;
  // The pointer leads into the write BIO's own buffer, so the bytes are copied out before
  // SSL_free.
  long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
  Bytes out(data, data + n);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// The record must hold at least kRecordHeader bytes; the fixed-size span is built without a check.
std::span<const uint8_t, kRecordHeader> headerOf(const Bytes& rec) {
  return std::span<const uint8_t, kRecordHeader>(rec.data(), kRecordHeader);
}

// Parses from a heap block of exactly the body's size, so any read past it trips ASan.
tamsel::Result<std::string> parseExact(std::span<const uint8_t> body) {
  auto copy = std::make_unique<uint8_t[]>(body.size());
  std::copy(body.begin(), body.end(), copy.get());
  return parseSNI({copy.get(), body.size()});
}

// Folds both outcomes into one string so that a single comparison covers them. The "ok:" prefix
// keeps an empty name ("ok:") and a name that reads like an error text apart from a real error.
std::string errorOf(const tamsel::Result<std::string>& r) { return r ? "ok:" + *r : r.error().text(); }

TEST(SNI, RealClientHellos) {
  struct Case {
    const char* name;
    int maxVersion;
    bool alpn;
    const char* want;
  };
  // The two 63-character labels are the longest DNS allows; the whole name has 139 characters. Its
  // row gives a null want, and the loop then derives the expected text by lower-casing the name
  // itself. The string must outlive the table, which holds only its c_str().
  const std::string longName = std::string(63, 'A') + "." + std::string(63, 'b') + ".Example.ORG";
  const Case cases[] = {
      {"X.Y.Z", 0, false, "x.y.z"},
      {"Shop.Example.COM", TLS1_2_VERSION, false, "shop.example.com"},
      {"api.example.net", TLS1_3_VERSION, true, "api.example.net"},
      {longName.c_str(), 0, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes rec = opensslHello(c.name, c.maxVersion, c.alpn);
    auto n = recordBodyLength(headerOf(rec));
    ASSERT_TRUE(n) << n.error().text();
    ASSERT_EQ(*n, rec.size() - kRecordHeader);  // the whole hello is one record
    auto name = parseExact(std::span(rec).subspan(kRecordHeader));
    ASSERT_TRUE(name) << name.error().text();
    std::string want = c.want ? c.want : c.name;
    if (!c.want) std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    EXPECT_EQ(*name, want);
  }
}

TEST(SNI, RealClientHelloWithoutName) {
  const Bytes rec = opensslHello(nullptr);
  EXPECT_EQ(errorOf(parseExact(std::span(rec).subspan(kRecordHeader))), "no SNI in ClientHello");
}

// Each cut fails the same way, wherever the server name sits: the extensions block runs to the end
// of the body, and parseSNI takes that whole block by its announced length before it looks at a
// single extension. Losing only the last byte is therefore enough.
TEST(SNI, EveryTruncationIsMalformed) {
  const Bytes rec = opensslHello("Truncated.Example", 0, true);
  const auto body = std::span(rec).subspan(kRecordHeader);
  for (size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(errorOf(parseExact(body.first(n))), "malformed ClientHello");
  }
  EXPECT_EQ(errorOf(parseExact(body)), "ok:truncated.example");
}

TEST(SNI, RecordHeader) {
  struct Case {
    std::array<uint8_t, 5> hdr;
    std::string want;
  };
  // The length is big-endian: 0x40 0x00 is 16384, exactly the limit, and 0x40 0x01 is one beyond
  // it. The type is tested first, so the "GET /" row fails on 'G' although its last two bytes,
  // 0x202F, would pass as a length of 8239.
  const Case cases[] = {
      {{22, 3, 1, 0x40, 0x00}, "ok:16384"},
      {{22, 3, 1, 0x40, 0x01}, "record too large"},
      {{22, 3, 3, 0xFF, 0xFF}, "record too large"},
      {{22, 3, 1, 0x00, 0x00}, "ok:0"},
      {{22, 0, 0, 0x01, 0x02}, "ok:258"},  // the version is not examined
      {{'G', 'E', 'T', ' ', '/'}, "not TLS"},
      {{23, 3, 3, 0x00, 0x10}, "not TLS"},  // application data
  };
  for (const auto& c : cases) {
    auto r = recordBodyLength(c.hdr);
    EXPECT_EQ(r ? "ok:" + std::to_string(*r) : r.error().text(), c.want);
  }
}

// ---- hand-built ClientHellos ----

void put16(Bytes& b, size_t v) {
  // Network byte order, high byte first. Bits above the low 16 are dropped, so callers keep
  // lengths under 65536.
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// Type, length, data: ext(21, {0, 0, 0}) gives 00 15 00 03 00 00 00. Index 3 is thus the low byte
// of the length, which the edge cases overwrite to make a false claim.
Bytes ext(uint16_t type, const Bytes& data) {
  Bytes e;
  put16(e, type);
  put16(e, data.size());
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// The list length counts the entries with their 3-byte heads but not itself: {"a"} gives 00 04 00
// 00 01 61.
Bytes sniData(const std::vector<std::string>& names) {
  Bytes list;
  for (const auto& n : names) {
    list.push_back(0);  // host_name
    put16(list, n.size());
    list.insert(list.end(), n.begin(), n.end());
  }
  Bytes d;
  put16(d, list.size());
  d.insert(d.end(), list.begin(), list.end());
  return d;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A ClientHello body; `exts` is the raw extensions block after its length, or absent.
Bytes hello(std::optional<Bytes> exts, std::optional<size_t> extLen = std::nullopt,
            const Bytes& session = Bytes(32, 0x55)) {
  // The three zero bytes are the handshake length, filled in at the end when the size is known.
  // With the 2-byte version after them, the random starts at offset 6 and the session ID length
  // sits at offset 38; the truncation cases rely on these offsets.
  Bytes b = {kHandshakeClientHello, 0, 0, 0, 0x03, 0x03};
  b.insert(b.end(), 32, 0xAA);  // random
  b.push_back(uint8_t(session.size()));
  b.insert(b.end(), session.begin(), session.end());
  put16(b, 4);
  b.insert(b.end(), {0x13, 0x01, 0x13, 0x02});
  b.insert(b.end(), {1, 0});  // compression: null
  // An absent block leaves out even its length, which parseSNI calls malformed; an empty one
  // writes 00 00 and ends in "no SNI". extLen replaces the true length to build blocks that lie
  // about their size.
  if (exts) {
    put16(b, extLen.value_or(exts->size()));
    b.insert(b.end(), exts->begin(), exts->end());
  }
  // The handshake length leaves out its own 4-byte header. A hello with the default session and an
  // empty block has 81 bytes, so 77 is stored as 00 00 4D.
  const size_t n = b.size() - 4;
  b[1] = uint8_t(n >> 16), b[2] = uint8_t(n >> 8), b[3] = uint8_t(n);
  return b;
}

TEST(SNI, HandBuiltEdgeCases) {
  const Bytes alpn = ext(16, {0, 3, 2, 'h', '2'});
  const Bytes sni = ext(0, sniData({"Mixed.Case.Example"}));
  Bytes overlong = ext(21, {0, 0, 0});
  overlong[3] = 200;  // padding extension claiming 200 bytes
  // Four bytes of data, one less than the list length, name type and name length take together.
  Bytes shortSni = ext(0, {0, 3, 0, 0});                 // data shorter than 5 bytes
  // Ten bytes of data leave 5 for the name after the 5-byte head, while the name length claims 9.
  Bytes nameTooLong = ext(0, {0, 8, 0, 0, 9, 'a', 'b', 'c', 'd', 'e'});
  Bytes wrongHandshake = hello(cat({sni}));
  wrongHandshake[0] = 2;  // ServerHello
  Bytes zeroHsLength = hello(cat({sni}));
  zeroHsLength[1] = zeroHsLength[2] = zeroHsLength[3] = 0;
  // Source of the cut-off bodies: at 40 bytes one byte of the 32-byte session ID is left, and at
  // 74 one byte of the 4 bytes of cipher suites.
  const Bytes plain = hello(Bytes{});
  const Bytes utf8 = ext(0, sniData({"\xC3\x89T\xC3\xa9.EXAMPLE"}));

  struct Case {
    const char* name;
    Bytes body;
    std::string want;
  };
  // Order matters in the rows with a bad length: the walk returns at the server name, so a broken
  // extension after it goes unseen while one before it fails. In "extension length past the
  // block", the block is cut to 15 bytes: 9 for the ALPN extension, then a server-name header
  // claiming 23 bytes with 2 left.
  const std::vector<Case> cases = {
      {"name is lower-cased", hello(cat({alpn, sni})), "ok:mixed.case.example"},
      {"no extensions block", hello(std::nullopt), "malformed ClientHello"},
      {"empty extensions block", hello(Bytes{}), "no SNI in ClientHello"},
      {"extensions without server name", hello(cat({alpn, ext(43, {2, 3, 4})})), "no SNI in ClientHello"},
      {"bad length before server name", hello(cat({alpn, overlong, sni})), "malformed ClientHello"},
      {"server name before bad length", hello(cat({sni, overlong})), "ok:mixed.case.example"},
      {"extension length past the block", hello(cat({alpn, sni}), alpn.size() + 6), "malformed ClientHello"},
      {"block length past the body", hello(cat({sni}), 1000), "malformed ClientHello"},
      {"bytes after the block are ignored", cat({hello(cat({sni})), {0xde, 0xad}}), "ok:mixed.case.example"},
      {"fewer than 4 bytes left", hello(cat({alpn, {0, 0, 0}})), "no SNI in ClientHello"},
      {"server name data under 5 bytes", hello(cat({shortSni})), "malformed ClientHello"},
      {"name length past the data", hello(cat({nameTooLong})), "malformed ClientHello"},
      {"only the first name", hello(cat({ext(0, sniData({"First.One", "second.one"}))})), "ok:first.one"},
      {"empty name", hello(cat({ext(0, sniData({""}))})), "ok:"},
      {"non-ASCII bytes kept", hello(cat({utf8})), "ok:\xC3\x89t\xC3\xa9.example"},
      {"not a ClientHello", wrongHandshake, "malformed ClientHello"},
      {"handshake length not examined", zeroHsLength, "ok:mixed.case.example"},
      {"empty body", {}, "malformed ClientHello"},
      {"handshake header only", {1, 0, 0, 0}, "malformed ClientHello"},
      {"session ID past the body", Bytes(plain.begin(), plain.begin() + 40), "malformed ClientHello"},
      // 38 bytes hold exactly the header, version and random: the session ID length is missing.
      {"nothing after the random", Bytes(plain.begin(), plain.begin() + 38), "malformed ClientHello"},
      {"cipher suites past the body", Bytes(plain.begin(), plain.begin() + 74), "malformed ClientHello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(parseExact(c.body)), c.want);
  }
}

// ---- randomised ----

TEST(SNIFuzz, MutatedRealHellos) {
  // The fixed seed repeats the generator's sequence, but OpenSSL puts fresh random bytes in each
  // hello, so the mutated inputs differ from run to run.
  std::mt19937 rng(20240601);
  std::vector<Bytes> seeds;
  for (const char* n : {"a.b", "Fuzz.Example.com"}) {
    for (int v : {TLS1_2_VERSION, 0}) {
      Bytes rec = opensslHello(n, v, true);
      seeds.emplace_back(rec.begin() + kRecordHeader, rec.end());
    }
  }
  size_t ok = 0;
  for (int i = 0; i < 300000; ++i) {
    Bytes b = seeds[rng() % seeds.size()];
    const int edits = 1 + rng() % 4;
    for (int k = 0; k < edits; ++k) {
      // Overwrite a byte, flip one bit, cut the tail or insert a byte. The cut may leave the body
      // empty.
      switch (rng() % 4) {
        case 0: b[rng() % b.size()] = uint8_t(rng()); break;
        case 1: b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8)); break;
        case 2: b.resize(rng() % (b.size() + 1)); break;
        case 3: b.insert(b.begin() + rng() % (b.size() + 1), uint8_t(rng())); break;
      }
      // The next edit takes rng() modulo the size, which must not be zero.
      if (b.empty()) b.push_back(1);
    }
    auto r = parseExact(b);
    if (r) {
      ++ok;
      ASSERT_LE(r->size(), b.size());
      for (char c : *r) ASSERT_FALSE(c >= 'A' && c <= 'Z');
    } else {
      const auto& e = r.error().text();
      ASSERT_TRUE(e == "malformed ClientHello" || e == "no SNI in ClientHello") << e;
    }
  }
  EXPECT_GT(ok, 0u);  // the loop reached the name, not only early failures
}

TEST(SNIFuzz, RandomBytesDoNotChangeTheName) {
  std::mt19937 rng(99);
  Bytes rec = opensslHello("Keep.Me", 0, true);
  Bytes body(rec.begin() + kRecordHeader, rec.end());
  for (int i = 0; i < 20000; ++i) {
    Bytes b = body;
    // Offsets 6 to 37 are the 32 random bytes, after type, length and version; offsets 1 to 3 are
    // the handshake length.
    b[6 + rng() % 32] = uint8_t(rng());  // the random is opaque
    b[1 + rng() % 3] = uint8_t(rng());   // so is the handshake length
    ASSERT_EQ(errorOf(parseExact(b)), "ok:keep.me");
  }
}

// Generated hellos: random well-formed extensions around an optional server name at a random
// position; the parser must find exactly that name.
TEST(SNIFuzz, GeneratedExtensionLists) {
  std::mt19937 rng(4242);
  for (int i = 0; i < 50000; ++i) {
    const int count = rng() % 8;
    // With count 3 the result runs from -1 to 3: 0, 1 and 2 place the server name before that
    // filler extension, while -1 and 3 leave it out.
    const int at = rng() % (count + 2) - 1;  // -1 or past the end: no server name
    std::string name;
    for (int k = rng() % 20; k > 0; --k) name += "aZ.-9"[rng() % 5];
    Bytes exts;
    for (int k = 0; k < count; ++k) {
      if (k == at) exts = cat({exts, ext(0, sniData({name}))});
      // Types start at 1 because 0 is the server name: a filler of type 0 would be parsed as one
      // and spoil the expected result.
      uint16_t type = uint16_t(1 + rng() % 60000);
      exts = cat({exts, ext(type, Bytes(rng() % 40, uint8_t(rng())))});
    }
    // Session lengths from 0 to 32 shift all that follows, so the walk cannot depend on fixed
    // offsets.
    Bytes session(rng() % 33, 0x11);
    Bytes body = hello(exts, std::nullopt, session);
    std::string want = "no SNI in ClientHello";
    if (at >= 0 && at < count) {
      // An empty name at a valid position is still a find: the expected text is then "ok:", not
      // the missing-name error.
      want = "ok:" + name;
      std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    }
    ASSERT_EQ(errorOf(parseExact(body)), want) << i;
  }
}

}  // namespace
}  // namespace pellar
