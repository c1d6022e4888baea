// PROXY protocol headers: exact bytes for both versions, the address reduction rules, the text
// address parser under random input, and HAProxy as the receiving peer.
#include "pellar/proxyproto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace pellar {
namespace {

namespace ip = boost::asio::ip;

Addr sock(const char* a, uint16_t port) { return Addr::socket(ip::make_address(a), port); }

// Two digits per byte. The loop variable is unsigned because a negative char would be widened and
// print as ffffffcb instead of cb.
std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// The twelve signature bytes written out separately from kProxyV2Signature, so a change to that
// constant makes the version 2 rows fail.
const std::string kSigHex = "0d0a0d0a000d0a515549540a";

TEST(ProxyHeader, ExactBytes) {
  struct Case {
    const char* name;
    const char* version;
    Addr src, dst;
    std::string want;  // the line for version 1, hex for version 2
  };
  const Case cases[] = {
      {"v1 ipv4", "v1", sock("203.0.113.7", 8080), sock("192.0.2.10", 443),
       "PROXY TCP4 203.0.113.7 192.0.2.10 8080 443\r\n"},
      {"v2 ipv4", "v2", sock("203.0.113.7", 8080), sock("192.0.2.10", 443),
       kSigHex + "2111000c" "cb007107" "c000020a" "1f90" "01bb"},
      {"v1 mapped on dual stack", "v1", sock("::ffff:203.0.113.7", 8080), sock("::ffff:192.0.2.10", 443),
       "PROXY TCP4 203.0.113.7 192.0.2.10 8080 443\r\n"},
      {"v2 mapped on dual stack", "v2", sock("::ffff:203.0.113.7", 8080), sock("::ffff:192.0.2.10", 443),
       kSigHex + "2111000c" "cb007107" "c000020a" "1f90" "01bb"},
      {"v1 mapped and plain ipv4", "v1", sock("::ffff:203.0.113.7", 1), sock("192.0.2.10", 2),
       "PROXY TCP4 203.0.113.7 192.0.2.10 1 2\r\n"},
      {"v1 ipv6", "v1", sock("2001:db8::7", 51000), sock("2001:db8:0:0:1::a", 8443),
       "PROXY TCP6 2001:db8::7 2001:db8::1:0:0:a 51000 8443\r\n"},
      {"v2 ipv6", "v2", sock("2001:db8::7", 51000), sock("::1", 8443),
       kSigHex + "21210024" "20010db8000000000000000000000007" "00000000000000000000000000000001"
                 "c738" "20fb"},
      {"v1 ports at the ends", "v1", sock("0.0.0.0", 0), sock("255.255.255.255", 65535),
       "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n"},
      {"v1 mixed families", "v1", sock("203.0.113.7", 1), sock("2001:db8::1", 2), "PROXY UNKNOWN\r\n"},
      {"v2 mixed families", "v2", sock("203.0.113.7", 1), sock("2001:db8::1", 2), kSigHex + "20000000"},
      {"v1 unusable source", "v1", Addr::fromText("@/run/sock"), sock("192.0.2.10", 443), "PROXY UNKNOWN\r\n"},
      {"v2 unusable destination", "v2", sock("192.0.2.10", 443), Addr::fromText("pipe"), kSigHex + "20000000"},
      {"v1 text addresses", "v1", Addr::fromText("203.0.113.7:8080"), Addr::fromText("[::ffff:192.0.2.10]:443"),
       "PROXY TCP4 203.0.113.7 192.0.2.10 8080 443\r\n"},
      {"v2 text ipv6", "v2", Addr::fromText("[2001:db8::7]:51000"), Addr::fromText("[::1]:8443"),
       kSigHex + "21210024" "20010db8000000000000000000000007" "00000000000000000000000000000001"
                 "c738" "20fb"},
      {"upper-case V2 is version 1", "V2", sock("203.0.113.7", 8080), sock("192.0.2.10", 443),
       "PROXY TCP4 203.0.113.7 192.0.2.10 8080 443\r\n"},
      {"any other value is version 1", "yes", sock("::1", 1), sock("::1", 2), "PROXY TCP6 ::1 ::1 1 2\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = proxyHeader(c.version, c.src, c.dst);
    // Compared as text with the same exact match proxyHeader uses, so the "V2" row is checked as a
    // version 1 line.
    if (std::string_view(c.version) == "v2") {
      EXPECT_EQ(hex(h), c.want);
    } else {
      EXPECT_EQ(h, c.want);
    }
  }
  // 16 bytes of head plus 12 or 36 of addresses give 28 and 52. The default Addr has neither an IP
  // nor a text to parse, which leaves the bare 16-byte LOCAL head or the 15 characters of the
  // UNKNOWN line.
  EXPECT_EQ(proxyHeader("v2", sock("203.0.113.7", 8080), sock("192.0.2.10", 443)).size(), 28u);
  EXPECT_EQ(proxyHeader("v2", sock("::2", 1), sock("::3", 2)).size(), 52u);
  EXPECT_EQ(proxyHeader("v2", sock("::2", 1), Addr{}).size(), 16u);
  EXPECT_EQ(proxyHeader("v1", sock("::2", 1), Addr{}).size(), 15u);
}

TEST(ProxyHeader, Ipv6ShortestText) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"1::", "1::"},
      {"::2.3.4.5", "::203:405"},                         // no dotted tail outside ::ffff:
      {"FE80:0000:0000:0000:0202:B3FF:FE1E:8329", "fe80::202:b3ff:fe1e:8329"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  // The destination is always ::1, so every row forms an IPv6 pair and its source text gets
  // printed.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(proxyHeader("v1", sock(in, 1), sock("::1", 2)),
              std::string("PROXY TCP6 ") + want + " ::1 1 2\r\n");
  }
  // A scope ID is not part of the address sent.
  auto scoped = ip::make_address_v6("fe80::1");
  // Asio's own text for this address would end in "%3"; the header must not carry that.
  scoped.scope_id(3);
  EXPECT_EQ(proxyHeader("v1", Addr::socket(scoped, 1), sock("::1", 2)), "PROXY TCP6 fe80::1 ::1 1 2\r\n");
}

// Rows with an IP must parse to that IP and port; rows with nullptr must be refused. Signs,
// spaces, missing ports and ports above 65535 are covered, as are bracket mistakes and host names.
TEST(AddrPort, Text) {
  struct Case {
    const char* text;
    const char* ip;  // nullptr: unusable
    uint16_t port;
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4", 80},
      {"[::1]:80", "::1", 80},
      {"[::ffff:1.2.3.4]:443", "1.2.3.4", 443},
      {"1.2.3.4:65535", "1.2.3.4", 65535},
      {"1.2.3.4:0", "1.2.3.4", 0},
      {"1.2.3.4:0080", "1.2.3.4", 80},
      {"[fe80::1%1]:80", "fe80::1", 80},
      {"1.2.3.4:65536", nullptr, 0},
      {"1.2.3.4:99999999999", nullptr, 0},
      {"1.2.3.4:-1", nullptr, 0},
      {"1.2.3.4:+1", nullptr, 0},
      {"1.2.3.4: 1", nullptr, 0},
      {"1.2.3.4:80 ", nullptr, 0},
      {"1.2.3.4:", nullptr, 0},
      {"1.2.3.4", nullptr, 0},
      {":80", nullptr, 0},
      {"::1:80", nullptr, 0},           // IPv6 needs brackets
      {"[1.2.3.4]:80", nullptr, 0},     // brackets are for IPv6 only
      {"[::1:80", nullptr, 0},
      {"[]:80", nullptr, 0},
      {"[::1]]:80", nullptr, 0},
      {"01.2.3.4:80", nullptr, 0},
      {"1.2.3:80", nullptr, 0},
      {"example.com:80", nullptr, 0},
      {"", nullptr, 0},
      {"@", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = addrPort(Addr::fromText(c.text));
    if (!c.ip) {
      // The streamed message is evaluated only when the expectation fails, that is when r does
      // hold a value, so the dereference is valid.
      EXPECT_FALSE(r.has_value()) << r->ip.to_string();
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ip, ip::make_address(c.ip));
    EXPECT_EQ(r->port, c.port);
  }
  std::string nul = "1.2.3.4";
  nul += '\0';
  nul += "x:80";
  EXPECT_FALSE(addrPort(Addr::fromText(nul)).has_value());
}

// The same reduction for socket addresses: a mapped one turns into IPv4, a real IPv6 one stays
// IPv6, and Addr::of takes both values from an Asio endpoint.
TEST(AddrPort, SocketAddresses) {
  auto r = addrPort(sock("::ffff:10.0.0.1", 5));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ip.is_v4());
  EXPECT_EQ(r->ip.to_string(), "10.0.0.1");
  EXPECT_EQ(r->port, 5);
  EXPECT_TRUE(addrPort(sock("::1", 5))->ip.is_v6());
  ip::tcp::endpoint ep(ip::make_address("192.0.2.1"), 8080);
  auto e = addrPort(Addr::of(ep));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ip.to_string(), "192.0.2.1");
  EXPECT_EQ(e->port, 8080);
}

// Gets the address text out of a real header instead of formatting it again, so the random tests
// below exercise the production formatter. Using p for both ends guarantees a matched pair, never
// the UNKNOWN line.
std::string textOf(const IPPort& p) {
  const std::string h = proxyHeader("v1", Addr::socket(p.ip, p.port), Addr::socket(p.ip, p.port));
  // "PROXY TCPx <ip> <ip> <port> <port>\r\n": take the address text the header used.
  const auto a = h.find(' ', 6) + 1;
  const std::string ipText = h.substr(a, h.find(' ', a) - a);
  return (p.ip.is_v6() ? "[" + ipText + "]" : ipText) + ":" + std::to_string(p.port);
}

// Random texts: the parser never misbehaves, and whatever it accepts prints and parses back to
// the same address and port.
TEST(AddrPortFuzz, RandomTexts) {
  // A fixed seed, and % instead of a library distribution, make each run produce the same texts,
  // so a failure can be repeated.
  std::mt19937 rng(31337);
  // Digits, hex letters and the characters the address syntax gives meaning to, plus signs and
  // spaces that must not slip into a port.
  const std::string alphabet = "0123456789abcdefABCDEF:.[]%fx -+";
  const std::vector<std::string> seeds = {"1.2.3.4:80", "[2001:db8::1]:443", "[::ffff:10.0.0.1]:1",
                                          "[::]:0", "255.255.255.255:65535"};
  size_t accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s;
    // About half of the texts are valid addresses with one to three small edits, which stay close
    // to the edge between accepted and refused. The others are 0 to 23 random characters, which
    // seldom parse.
    if (rng() % 2) {
      s = seeds[rng() % seeds.size()];
      for (int k = 1 + rng() % 3; k > 0; --k) {
        // The position may equal the length: that is a valid place to insert, while replacing and
        // erasing need an existing character and check for it.
        const size_t at = rng() % (s.size() + 1);
        switch (rng() % 3) {
          case 0: if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          case 2: if (at < s.size()) s.erase(at, 1); break;
        }
      }
    } else {
      for (int k = rng() % 24; k > 0; --k) s += alphabet[rng() % alphabet.size()];
    }
    auto r = addrPort(Addr::fromText(s));
    if (!r) continue;
    ++accepted;
    // The accepted text may differ from the printed one, for example "0080" against "80", so the
    // parsed values are compared and not the strings.
    auto again = addrPort(Addr::fromText(textOf(*r)));
    ASSERT_TRUE(again) << s << " -> " << textOf(*r);
    ASSERT_EQ(again->ip, r->ip) << s;
    ASSERT_EQ(again->port, r->port) << s;
  }
  // Refused texts skip the checks, so without this floor a parser that refused everything would
  // pass.
  EXPECT_GT(accepted, 1000u);
}

// Random addresses of both families: our text, read back by inet_pton, is the same address.
TEST(AddrPortFuzz, RandomAddressesRoundTrip) {
  std::mt19937 rng(5);
  for (int i = 0; i < 50000; ++i) {
    ip::address_v6::bytes_type b{};
    // Two thirds of the bytes are forced to zero. Fully random bytes would rarely give two zero
    // groups in a row, and the "::" logic would go almost untested.
    for (auto& x : b) x = (rng() % 3 == 0) ? uint8_t(rng()) : 0;  // plenty of zero runs
    const ip::address a = ip::make_address_v6(b);
    const IPPort p{a, uint16_t(rng())};
    const std::string text = textOf(p);
    auto back = addrPort(Addr::fromText(text));
    ASSERT_TRUE(back) << text;
    const auto v6 = a.to_v6();
    // The parser unmaps what it reads, so a mapped address is expected back as IPv4.
    const ip::address want = v6.is_v4_mapped() ? ip::address(ip::make_address_v4(ip::v4_mapped, v6)) : a;
    ASSERT_EQ(back->ip, want) << text;
    ASSERT_EQ(back->port, p.port);
  }
}

// ---- HAProxy as the receiving peer ----

bool haveHaproxy() { return std::system("command -v haproxy >/dev/null 2>&1") == 0; }

// Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
// closed before returning so that HAProxy can bind the same port.
uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Five seconds per blocking send or receive, so a peer that stops answering fails the test
  // instead of hanging it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs one HAProxy process for the whole suite and keeps its state in static members. Its frontend
// requires a PROXY header and answers each request with the source and destination it took from
// that header, so a test can compare them with what was sent.
class HaproxyPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without HAProxy the members keep their initial values: SetUp then skips each test, and the
    // teardown finds no process and no file.
    if (!haveHaproxy()) return;
    port_ = freePort();
    // The process id keeps test runs going on at the same time from overwriting each other's file.
    cfg_ = "/tmp/pellar-proxyproto-" + std::to_string(getpid()) + ".cfg";
    // The stream is a temporary destroyed at the end of this statement, so the file is flushed and
    // closed before HAProxy is started.
    std::ofstream(cfg_) << "defaults\n"
                           "  mode http\n"
                           "  timeout connect 5s\n  timeout client 5s\n  timeout server 5s\n"
                           "frontend fe\n"
                           "  bind 127.0.0.1:" << port_ << " accept-proxy\n"
                           "  http-request return status 200 content-type text/plain "
                           "lf-string \"%[src] %[src_port] %[dst] %[dst_port]\"\n";
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // The -db option keeps HAProxy in the foreground, so pid_ stays the process to signal and
      // wait for.
      execlp("haproxy", "haproxy", "-f", cfg_.c_str(), "-db", static_cast<char*>(nullptr));
      // Reached only if execlp fails. _exit ends the child without running the test program's exit
      // handlers or flushing its copied output buffers.
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {  // up to about 10 s for the listener to appear
      int fd = connectLoopback(port_);
      if (fd >= 0) {
        close(fd);
        ready_ = true;
        break;
      }
      // Notices a HAProxy that has already ended, for example over its configuration, without
      // waiting out the remaining tries. The child is reaped here, so pid_ is reset to keep the
      // teardown from signalling that id later.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the process to end, so no zombie is left and the configuration file is removed
      // only after HAProxy is gone.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!cfg_.empty()) unlink(cfg_.c_str());
  }
  void SetUp() override {
    // Must come before the ready_ check: without HAProxy installed ready_ is false too, and the
    // tests would fail instead of being skipped.
    if (!haveHaproxy()) GTEST_SKIP() << "haproxy not on PATH";
    ASSERT_TRUE(ready_) << "haproxy did not start";
  }

  // Sends header + an HTTP request and returns the body HAProxy answered with.
  static std::string exchange(const std::string& header) {
    // A new connection for each call, because a PROXY header counts only at the very start of one.
    int fd = connectLoopback(port_);
    if (fd < 0) return "connect failed";
    // HTTP/1.0 without keep-alive makes HAProxy close the connection after its answer, which is
    // what ends the read loop below.
    const std::string msg = header + "GET / HTTP/1.0\r\nHost: t\r\n\r\n";
    if (write(fd, msg.data(), msg.size()) != ssize_t(msg.size())) {
      close(fd);
      return "write failed";
    }
    std::string resp;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, size_t(n));
    close(fd);
    const auto body = resp.find("\r\n\r\n");
    // Searching backwards from position 0 is a prefix test, so the answer has to begin with
    // "HTTP/1.". A rejected header usually shows up here, and the raw answer goes into the failure
    // message.
    if (resp.rfind("HTTP/1.", 0) != 0 || body == std::string::npos) return "bad response: " + resp;
    // Skips the four bytes of the blank line that ends the head.
    return resp.substr(body + 4);
  }

  static inline uint16_t port_ = 0;
  // -1 means there is no child to stop.
  static inline pid_t pid_ = -1;
  static inline bool ready_ = false;
  static inline std::string cfg_;
};

// Both versions must make HAProxy report the same addresses, so each row has a single expected
// text. The "mapped" row shows that the peer is told plain IPv4, and the "text" row covers
// addresses that were parsed from strings.
TEST_F(HaproxyPeer, SeesTheAddressesWeSend) {
  struct Case {
    const char* name;
    Addr src, dst;
    std::string want;
  };
  const Case cases[] = {
      {"ipv4", sock("203.0.113.7", 8080), sock("192.0.2.10", 443), "203.0.113.7 8080 192.0.2.10 443"},
      {"mapped", sock("::ffff:198.51.100.20", 40000), sock("::ffff:192.0.2.10", 8443),
       "198.51.100.20 40000 192.0.2.10 8443"},
      {"ipv6", sock("2001:db8::7", 51000), sock("2001:db8:0:0:1::a", 443),
       "2001:db8::7 51000 2001:db8::1:0:0:a 443"},
      {"text", Addr::fromText("[2001:db8::5]:1"), Addr::fromText("[2001:db8::6]:65535"),
       "2001:db8::5 1 2001:db8::6 65535"},
  };
  for (const auto& c : cases) {
    for (const char* v : {"v1", "v2"}) {
      SCOPED_TRACE(std::string(c.name) + " " + v);
      EXPECT_EQ(exchange(proxyHeader(v, c.src, c.dst)), c.want);
    }
  }
}

// An IPv4 source with an IPv6 destination cannot be expressed, so version 1 sends UNKNOWN and
// version 2 sends LOCAL. On either one the receiver has to use the connection's own addresses.
TEST_F(HaproxyPeer, UnmatchedHeadersKeepTheRealConnection) {
  const std::string real = "127.0.0.1 ";
  for (const char* v : {"v1", "v2"}) {
    SCOPED_TRACE(v);
    const std::string body = exchange(proxyHeader(v, sock("203.0.113.7", 1), sock("2001:db8::1", 2)));
    // The connection's own addresses: loopback source, our listener as destination.
    ASSERT_EQ(body.rfind(real, 0), 0u) << body;
    // The client's own port is picked by the kernel and differs per connection, so only the
    // loopback source before it and the destination with port_ after it are checked.
    EXPECT_NE(body.find(" 127.0.0.1 " + std::to_string(port_)), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace pellar
