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

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tamsel::Result;
using tamsel::dns::Errc;
using tamsel::dns::Family;
using tamsel::dns::Resolver;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// A UDP socket on 127.0.0.1; port 0 picks one.
int udpSocket(int port, int* bound = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// dnsmasq answering for example.com from its command line only; a name elsewhere is REFUSED.
class Dnsmasq {
 public:
  Dnsmasq() {
    for (int attempt = 0; attempt < 5 && !ok(); ++attempt) start();
  }
  ~Dnsmasq() { stop(); }
  bool ok() const { return pid_ > 0; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void start() {
    int fd = udpSocket(0, &port_);
    ::close(fd);
    std::vector<std::string> args = {
        kDnsmasq, "--conf-file=/dev/null", "--no-daemon", "--port=" + std::to_string(port_),
        "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=",
        "--local=/example.com/", "--host-record=both.example.com,127.0.0.3,::1",
        "--host-record=v4.example.com,127.0.0.4", "--host-record=v6.example.com,::1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kDnsmasq, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    // Ready once it holds the port; gone when the port was taken meanwhile.
    for (int i = 0; i < 100; ++i) {
      int st;
      if (::waitpid(pid, &st, WNOHANG) == pid) return;
      if (int probe = udpSocket(port_); probe >= 0) {
        ::close(probe);
      } else {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int port_ = 0;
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
  EXPECT_EQ(tamsel::dns::make_error_code(Errc::not_found).message(), "no such host");
  EXPECT_EQ(tamsel::dns::make_error_code(Errc::refused).message(), "could not contact dns servers");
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
