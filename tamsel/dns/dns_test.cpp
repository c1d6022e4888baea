// The resolver against a real DNS server (dnsmasq on a free loopback port) and against a server
// that never answers, alone and under a dial.
#include "tamsel/dns/resolver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "tamsel/net/conn.h"
#include "tamsel/testing/dnsmasq.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tamsel::Result;
using tamsel::dns::Errc;
using tamsel::dns::Family;
using tamsel::dns::Resolver;
using tamsel::testing::udpSocket;

struct Dnsmasq : tamsel::testing::Dnsmasq {
  Dnsmasq()
      : tamsel::testing::Dnsmasq({"--local=/example.com/", "--local=/0.0.127.in-addr.arpa/",
                                  "--host-record=both.example.com,127.0.0.3,::1", "--host-record=v4.example.com,127.0.0.4",
                                  "--host-record=v6.example.com,::1", "--mx-host=example.com,mx20.example.com,20",
                                  "--mx-host=example.com,mx10a.example.com,10", "--mx-host=example.com,mx10b.example.com,10",
                                  "--mx-host=example.com,mx5.example.com,5", "--mx-host=nullmx.example.com,.,0",
                                  "--txt-record=example.com,v=spf1 -all", "--txt-record=long.example.com,part one,part two",
                                  "--ptr-record=3.0.0.127.in-addr.arpa,both.example.com"}) {}
};

// A DNS server that reads every question and answers none.
class BlackHole {
 public:
  BlackHole() : fd_(udpSocket(0, &port_)) {}
  ~BlackHole() { ::close(fd_); }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // Takes the questions that arrived since the last call; returns how many there were in all.
  size_t drain() {
    unsigned char b[1500];
    ssize_t n;
    while ((n = ::recv(fd_, b, sizeof b, 0)) > 0) {
      ++count_;
      std::string name;
      for (size_t at = 12; at < static_cast<size_t>(n) && b[at] != 0; at += b[at] + 1)
        name.append(reinterpret_cast<char*>(b + at + 1), std::min<size_t>(b[at], n - at - 1)).push_back('.');
      names_.insert(name);
    }
    return count_;
  }
  const std::set<std::string>& names() const { return names_; }

 private:
  int port_ = 0;
  int fd_;
  size_t count_ = 0;
  std::set<std::string> names_;
};

template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

std::set<std::string> texts(const std::vector<asio::ip::address>& v) {
  std::set<std::string> out;
  for (auto& a : v) out.insert(a.to_string());
  return out;
}

TEST(Resolver, AnswersOfARealServer) {
  Dnsmasq dns;
  ASSERT_TRUE(dns.ok()) << "dnsmasq did not start (scripts/install-deps.sh installs it)";
  asio::io_context io;
  ASSERT_TRUE(Resolver::install(io, {dns.server()}));
  struct Case {
    const char* host;
    Family family;
    std::set<std::string> want;  // empty: an error
    Errc err;
  };
  const Case cases[] = {
      {"both.example.com", Family::any, {"127.0.0.3", "::1"}, {}},
      {"v4.example.com", Family::any, {"127.0.0.4"}, {}},
      {"v4.example.com", Family::v6, {}, Errc::not_found},  // no data of that family
      {"v6.example.com", Family::any, {"::1"}, {}},
      {"v6.example.com", Family::v4, {}, Errc::not_found},
      {"nosuch.example.com", Family::any, {}, Errc::not_found},   // NXDOMAIN
      {"elsewhere.test", Family::any, {}, Errc::refused},  // REFUSED is a failure, not absence
      {"localhost", Family::v4, {"127.0.0.1"}, {}},              // the hosts file; no question sent
  };
  auto* r = Resolver::of(io.get_executor());
  ASSERT_NE(r, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = runOn(io, r->lookupIP(c.host, c.family));
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(texts(*got), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, tamsel::dns::make_error_code(c.err));
      EXPECT_EQ(got.error().msg, std::string("lookup ") + c.host + ": " + got.error().code.message());
    }
  }
  // A channel freed while idle comes back with the next query.
  r->releaseIdle();
  auto again = runOn(io, r->lookupIP("v4.example.com", Family::any));
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_EQ(texts(*again), std::set<std::string>{"127.0.0.4"});
  EXPECT_EQ(tamsel::dns::make_error_code(Errc::not_found).message(), "no such host");
  EXPECT_EQ(tamsel::dns::make_error_code(Errc::refused).message(), "could not contact dns servers");
}

// MX by preference (equal preferences in either order), a null MX, TXT records with their
// strings joined, reverse names; absence (no records, no name) is not_found, a server that
// refuses is a failure.
TEST(Resolver, RecordsOfARealServer) {
  Dnsmasq dns;
  ASSERT_TRUE(dns.ok());
  asio::io_context io;
  ASSERT_TRUE(Resolver::install(io, {dns.server()}));
  auto* r = Resolver::of(io.get_executor());
  auto mx = runOn(io, r->lookupMX("example.com"));
  ASSERT_TRUE(mx) << mx.error().msg;
  ASSERT_EQ(mx->size(), 4u);
  EXPECT_EQ((*mx)[0].host, "mx5.example.com");
  EXPECT_EQ((std::set<std::string>{(*mx)[1].host, (*mx)[2].host}), (std::set<std::string>{"mx10a.example.com", "mx10b.example.com"}));
  EXPECT_EQ((*mx)[3].host, "mx20.example.com");
  EXPECT_EQ((*mx)[3].pref, 20);
  auto null = runOn(io, r->lookupMX("nullmx.example.com"));
  ASSERT_TRUE(null) << null.error().msg;
  ASSERT_EQ(null->size(), 1u);
  EXPECT_EQ((*null)[0].host, ".");
  for (const char* absent : {"v4.example.com", "nosuch.example.com"}) {
    auto none = runOn(io, r->lookupMX(absent));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, tamsel::dns::make_error_code(Errc::not_found)) << absent;
  }
  auto refused = runOn(io, r->lookupMX("elsewhere.test"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code, tamsel::dns::make_error_code(Errc::not_found));

  auto txt = runOn(io, r->lookupTXT("long.example.com"));
  ASSERT_TRUE(txt) << txt.error().msg;
  EXPECT_EQ(*txt, std::vector<std::string>{"part onepart two"});
  auto notxt = runOn(io, r->lookupTXT("v4.example.com"));
  ASSERT_FALSE(notxt);
  EXPECT_EQ(notxt.error().code, tamsel::dns::make_error_code(Errc::not_found));

  auto ptr = runOn(io, r->lookupAddr("127.0.0.3"));
  ASSERT_TRUE(ptr) << ptr.error().msg;
  EXPECT_EQ(*ptr, std::vector<std::string>{"both.example.com"});
  auto mapped = runOn(io, r->lookupAddr("::ffff:127.0.0.3"));
  ASSERT_TRUE(mapped) << mapped.error().msg;
  auto noptr = runOn(io, r->lookupAddr("127.0.0.9"));
  ASSERT_FALSE(noptr);
  EXPECT_EQ(noptr.error().msg, "lookup 127.0.0.9: no such host");
  EXPECT_FALSE(runOn(io, r->lookupAddr("not an address")));
}

// A dial by name: both families are tried (nothing listens on [::1]:port, so the dial goes on
// to the IPv4 address), a datagram connection too, and a name that does not exist.
TEST(Resolver, DialsByName) {
  Dnsmasq dns;
  ASSERT_TRUE(dns.ok());
  asio::io_context io;
  ASSERT_TRUE(Resolver::install(io, {dns.server()}));
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.3"), 0});
  const int port = acc.local_endpoint().port();
  auto c = runOn(io, tamsel::net::dialTCP("both.example.com", port, 5s));
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ((*c)->remoteAddr(), "127.0.0.3:" + std::to_string(port));
  auto u = runOn(io, tamsel::net::dialUDP("v4.example.com", 5353, 5s));
  ASSERT_TRUE(u) << u.error().msg;
  EXPECT_EQ((*u)->remoteAddr(), "127.0.0.4:5353");
  auto none = runOn(io, tamsel::net::dialTCP("nosuch.example.com", 80, 5s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "dial tcp nosuch.example.com:80: lookup nosuch.example.com: no such host");
}

// Against a server that never answers, twenty dials by name on one thread all ask at once and
// all end with the dial's time limit, a dial to an address on the same thread completes before
// any of them, and nothing more is asked once nobody waits.
TEST(Resolver, SilentServerEndsDialsByTheirLimit) {
  BlackHole hole;
  asio::io_context io;
  ASSERT_TRUE(Resolver::install(io, {hole.server()}));
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  constexpr int kNames = 20;
  std::vector<std::string> events;
  size_t askedAtFirstEnd = 0, namesAtFirstEnd = 0;
  bool first = true;
  for (int i = 0; i < kNames; ++i) {
    const std::string host = "n" + std::to_string(i) + ".example.com";
    asio::co_spawn(io, tamsel::net::dialTCP(host, 80, 1s), [&, host](std::exception_ptr, Result<tamsel::net::ConnPtr> c) {
      if (std::exchange(first, false)) {  // the first name dial to end
        askedAtFirstEnd = hole.drain();
        namesAtFirstEnd = hole.names().size();
      }
      events.push_back(c ? "connected " + host : c.error().msg);
    });
  }
  asio::co_spawn(io, tamsel::net::dialTCP("127.0.0.1", port, 5s), [&](std::exception_ptr, Result<tamsel::net::ConnPtr> c) {
    events.push_back(c ? "literal connected" : c.error().msg);
  });
  io.run();  // returns once every dial has ended and the resolver has nothing left to do
  ASSERT_EQ(events.size(), kNames + 1u);
  EXPECT_EQ(events[0], "literal connected");
  std::multiset<std::string> got(events.begin() + 1, events.end()), want;
  for (int i = 0; i < kNames; ++i)
    want.insert("dial tcp n" + std::to_string(i) + ".example.com:80: i/o timeout");
  EXPECT_EQ(got, want);
  EXPECT_EQ(namesAtFirstEnd, static_cast<size_t>(kNames));  // asked side by side, not in turn
  EXPECT_EQ(hole.drain(), askedAtFirstEnd);                  // and not asked again
}

// A context that goes away with a lookup still waiting releases it (the leak checker would see
// the waiting coroutine otherwise).
TEST(Resolver, ContextEndsWithALookupWaiting) {
  BlackHole hole;
  bool ended = false;
  {
    asio::io_context io;
    ASSERT_TRUE(Resolver::install(io, {hole.server()}));
    asio::co_spawn(io, tamsel::net::dialTCP("pending.example.com", 80, 30s),
                   [&](std::exception_ptr, Result<tamsel::net::ConnPtr>) { ended = true; });
    io.run_for(200ms);
    EXPECT_GE(hole.drain(), 1u);
  }
  EXPECT_FALSE(ended);
}

TEST(Resolver, ServerSetting) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:53", true}, {"[::1]:5353", true}, {"10.0.0.1:65535", true}, {"127.0.0.1", false},
      {"127.0.0.1:0", false}, {"127.0.0.1:65536", false}, {"dns.example.com:53", false}, {"::1:53", false},
      {"127.0.0.1:5x", false}, {"", false}};
  for (auto [text, ok] : cases) EXPECT_EQ(bool(tamsel::dns::checkServer(text)), ok) << text;
  asio::io_context io;
  EXPECT_FALSE(Resolver::install(io, {"127.0.0.1"}));
  ASSERT_TRUE(Resolver::install(io, {"127.0.0.1:53"}));
  auto again = Resolver::install(io, {"127.0.0.1:53"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "dns: this context has a resolver already");
}

}  // namespace
