// Tunnel stream header bytes and datagram framing.
#include "tamsel/tunnel/header.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>
#include <vector>

namespace tamsel::tunnel {
namespace {

// The span only points into `s`, so the string behind it must outlive the call that reads it.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Header, CompactMembersInOrder) {
  const std::string h = encodeHeader("udp", "10.1.2.3", 53);
  EXPECT_EQ(h, R"({"proto":"udp","host":"10.1.2.3","port":53})");
  // 30 bytes of fixed text plus 3, 8 and 2 for the values. The datagram tests below reuse this
  // header and count on its 43 bytes.
  EXPECT_EQ(h.size(), 43u);
  EXPECT_EQ(encodeHeader("tcp", "db.internal", 8003),
            R"({"proto":"tcp","host":"db.internal","port":8003})");
  // An IPv6 host goes in without brackets. This port and the two below show that encodeHeader
  // writes the number as given, with no range check.
  EXPECT_EQ(encodeHeader("tcp", "::1", 0), R"({"proto":"tcp","host":"::1","port":0})");
  EXPECT_EQ(encodeHeader("tcp", "h", INT64_MAX),
            R"({"proto":"tcp","host":"h","port":9223372036854775807})");
  EXPECT_EQ(encodeHeader("tcp", "h", -1), R"({"proto":"tcp","host":"h","port":-1})");
}

TEST(Header, HostEscapedLikeTheControlPlane) {
  struct Case {
    // `quoted` includes the surrounding quotes, so it can be spliced straight into the expected
    // object.
    std::string host, quoted;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<x>&y", R"("\u003cx\u003e\u0026y")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},          // valid UTF-8 stays as it is
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},                 // invalid UTF-8
      {"/", R"("/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(encodeHeader("tcp", c.host, 1),
              R"({"proto":"tcp","host":)" + c.quoted + R"(,"port":1})");
  }
}

// Any host made of valid UTF-8 (including quotes, controls, U+2028) survives a JSON parser.
TEST(Header, RandomHostsParseBack) {
  // The fixed seed gives the same hosts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Each atom is a whole UTF-8 sequence, so joining them in whatever order stays valid. A stray
  // byte would come back as U+FFFD and break the comparison with `host`.
  const std::vector<std::string> atoms = {"a", "Z", "0", ".", ":", "\"", "\\", "<", ">", "&", "\n",
                                          "\x01", "\x7f", " ", "\xc3\xa9", "\xe2\x80\xa8",
                                          "\xf0\x9f\x98\x80", "%", "/", "\t"};
  for (int i = 0; i < 20000; ++i) {
    std::string host;
    // 0 to 23 atoms, so an empty host can come up too.
    const int n = rng() % 24;
    for (int k = 0; k < n; ++k) host += atoms[rng() % atoms.size()];
    const int64_t port = int64_t(rng() % 70000);
    const std::string h = encodeHeader("udp", host, port);
    boost::system::error_code ec;
    auto v = boost::json::parse(h, ec);
    ASSERT_FALSE(ec) << h;
    const auto& o = v.as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.at("proto").as_string(), "udp");
    EXPECT_EQ(std::string_view(o.at("host").as_string()), host) << h;
    EXPECT_EQ(o.at("port").as_int64(), port);
    // The stream header ends at a line feed, so a raw one inside the JSON would cut it short; it
    // has to appear as an escape.
    EXPECT_EQ(h.find_first_of("<>&\n"), std::string::npos) << h;
  }
}

TEST(Datagram, HeaderFrameThenBareFrame) {
  const std::string hdr = encodeHeader("udp", "10.1.2.3", 53);
  const std::string payload = "\x12\x34query";
  std::string out;
  ASSERT_TRUE(frameDatagram(out, hdr, false, bytes(payload)));
  // 3 is the frame type byte and the two length bytes.
  ASSERT_EQ(out.size(), 3 + 43 + payload.size());
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // it at once.
  EXPECT_EQ(out.substr(0, 3), std::string("\x00\x00\x2b", 3));
  EXPECT_EQ(out.substr(3, 43), hdr);
  EXPECT_EQ(out.substr(46), payload);

  out.clear();
  ASSERT_TRUE(frameDatagram(out, hdr, true, bytes(payload)));
  EXPECT_EQ(out, "\x01" + payload);

  out.clear();
  // An empty datagram is still a datagram: its frame is the type byte alone.
  ASSERT_TRUE(frameDatagram(out, hdr, true, {}));
  EXPECT_EQ(out, "\x01");
  out.clear();
  ASSERT_TRUE(frameDatagram(out, hdr, false, {}));
  EXPECT_EQ(out, std::string("\x00\x00\x2b", 3) + hdr);
}

TEST(Datagram, AppendsIntoTheCallersBuffer) {
  const std::string hdr = encodeHeader("udp", "10.1.2.3", 53);
  std::string out = "keep";
  ASSERT_TRUE(frameDatagram(out, hdr, true, bytes("x")));
  EXPECT_EQ(out, "keep\x01x");

  // A reused buffer with enough capacity is not reallocated.
  out.clear();
  out.reserve(2048);
  const char* before = out.data();
  // The largest frame here is 3 + 43 + 1000 = 1046 bytes, well under the 2048 reserved, so neither
  // frame kind has cause to move the buffer.
  for (int i = 0; i < 100; ++i) {
    out.clear();
    ASSERT_TRUE(frameDatagram(out, hdr, i % 2 == 1, bytes(std::string(1000, 'p'))));
  }
  EXPECT_EQ(out.data(), before);
}

TEST(Datagram, HeaderLengthLimit) {
  const std::string longest(kMaxHeaderLen, 'h');
  std::string out;
  ASSERT_TRUE(frameDatagram(out, longest, false, bytes("p")));
  // 65535 is 0xFFFF, the largest value both length bytes can hold.
  EXPECT_EQ(out.substr(0, 3), std::string("\x00\xff\xff", 3));
  EXPECT_EQ(out.size(), 3 + kMaxHeaderLen + 1);

  out = "prefix";
  // One byte more than the field can express; the existing prefix shows that not even the type
  // byte was written.
  EXPECT_FALSE(frameDatagram(out, longest + "h", false, bytes("p")));
  EXPECT_EQ(out, "prefix");
}

}  // namespace
}  // namespace tamsel::tunnel
