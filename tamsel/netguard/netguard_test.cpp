// The address classes, the guarded dial (loopback refused unless allowed; a refusal reported only
// when nothing connected, tried inside a network namespace of the test's own so that no packet
// leaves the machine), and the guarded GET against an HTTPS server on loopback.
#include "tamsel/netguard/netguard.h"

#include <sched.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "tamsel/dns/resolver.h"
#include "tamsel/testing/child.h"
#include "tamsel/testing/dnsmasq.h"
#include "tamsel/testing/ports.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ng = tamsel::netguard;
namespace tt = tamsel::testing;
using tamsel::Result;

// Checks the guard from single addresses up to whole HTTPS requests, against real local servers.
// runOn drives one coroutine to its end on the test's io_context and returns its value, so each
// test reads as a plain sequence of calls. The tests go from address classes to dialling by name,
// to the choice of error when no connection is made, and last to the client. Refusals are told
// from network failures by comparing the message with kRefused.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    // Rethrown inside the handler, the exception leaves through io.run() and fails the test that
    // called runOn.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  // A finished run() leaves the context stopped. Without the restart a second runOn on the same io
  // would return at once with out still empty.
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(Guard, AddressClasses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.9.9.9", true}, {"::ffff:127.0.0.1", true}, {"::1", true},
      {"10.1.2.3", true}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true}, {"fc00::1", true}, {"fdff::1", true}, {"169.254.1.1", true}, {"fe80::1", true},
      {"224.0.0.251", true}, {"239.1.1.1", true}, {"ff02::1", true}, {"ff0e::1", true},
      {"0.0.0.0", true}, {"::", true}, {"0.1.2.3", true}, {"100.64.0.1", true}, {"100.128.0.1", false},
      {"198.18.0.1", true}, {"198.20.0.1", false}, {"192.0.0.8", true}, {"255.255.255.255", true},
      {"64:ff9b::a00:1", true}, {"2001:db8::1", true}, {"::ffff:10.0.0.1", true},
      {"192.0.2.1", false}, {"198.51.100.1", false}, {"203.0.113.1", false}, {"8.8.8.8", false},
      {"2001:4860::8888", false}, {"fec0::1", false}, {"2002::1", false}, {"2001::1", false}, {"::ffff:8.8.8.8", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(ng::Blocked(asio::ip::make_address(text)), want) << text;
}

// By name: loopback addresses are refused, and connected to when allowed.
TEST(Guard, DialByName) {
  // The --local option makes dnsmasq answer for example.test from its own data alone, so the
  // unknown name below is not forwarded anywhere.
  tt::Dnsmasq dns({"--local=/example.test/", "--host-record=loop.example.test,127.0.0.1"});
  ASSERT_TRUE(dns.ok());
  asio::io_context io;
  ASSERT_TRUE(tamsel::dns::Resolver::install(io, {dns.server()}));
  // Nothing ever calls accept: the kernel completes connections from the listen backlog, which is
  // enough for a dial to succeed.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "loop.example.test:" + std::to_string(acc.local_endpoint().port());
  auto refused = runOn(io, ng::DialContext(false)({}, "tcp", addr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, ng::kRefused);
  // The same address as a literal, which takes the path without a lookup and must be refused
  // alike.
  auto lit = runOn(io, ng::DialContext(false)({}, "tcp", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())));
  ASSERT_FALSE(lit);
  EXPECT_EQ(lit.error().msg, ng::kRefused);
  auto allowed = runOn(io, ng::DialContext(true)({}, "tcp", addr));
  EXPECT_TRUE(allowed) << allowed.error().msg;
  auto bad = runOn(io, ng::DialContext(true)({}, "tcp", "no-port"));
  EXPECT_FALSE(bad);
  auto none = runOn(io, ng::DialContext(true)({}, "tcp", "nosuch.example.test:25"));
  ASSERT_FALSE(none);
  // The resolver's error code must come through the dial unchanged, so that callers can tell a
  // missing name from a failed connect.
  EXPECT_EQ(none.error().code, tamsel::dns::make_error_code(tamsel::dns::Errc::not_found));
}

// In a fresh network namespace (no routes, loopback down) every connect fails at once, locally.
// One refused and one failing address: the refusal is what is reported; allowed, both are dialled
// and the last dial error is reported.
TEST(Guard, RefusalWinsOnlyWhenNothingConnects) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // unshare changes the process that calls it, so the namespace is entered in a child and the
  // other tests keep their network. The child reports through the pipe, as its gtest results would
  // be lost to the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Creating a network namespace needs privileges the test may not have; the word "skip" tells
    // the parent so.
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "skip";
    } else {
      asio::io_context io;
      std::vector<asio::ip::address> addrs = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("192.0.2.1")};
      auto a = runOn(io, ng::dialAddresses(false, addrs, 25, {}));
      auto b = runOn(io, ng::dialAddresses(true, addrs, 25, {}));
      out = (a ? "connected" : a.error().msg) + "\n" + (b ? "connected" : b.error().msg);
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char b[512];
  // read returns 0 only when no write end is open any more, which is why the parent closed its own
  // copy first; the child's goes with its exit.
  for (ssize_t n; (n = ::read(fds[0], b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (got == "skip") GTEST_SKIP() << "no network namespaces here";
  // The first line is the guarded result, where the refusal outranks the later dial error; the
  // second is the unguarded one.
  EXPECT_EQ(got, std::string(ng::kRefused) + "\ndial tcp 192.0.2.1:25: connect: network is unreachable");
}

class GuardedGet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tt::makeCerts(dir.path(), {"127.0.0.1"}));
    std::filesystem::create_directories(dir / "www/.well-known");
    std::ofstream(dir / "www/.well-known/mta-sts.txt") << "version: STSv1\n";
    port = tt::reservePorts(1);
    srv = std::make_unique<tt::Child>(std::vector<std::string>{"/usr/bin/python3", tt::sourceDir() + "/tests/fixtures/httpsd.py",
                                                               "--port", std::to_string(port), "--cert", dir / "127.0.0.1.pem",
                                                               "--key", dir / "127.0.0.1.key", "--dir", dir / "www"},
                                      "ready");
    ASSERT_TRUE(srv->ready());
  }
  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; }
  // Declared before srv and therefore destroyed after it, so the server's files outlive the object
  // that runs it.
  tt::TempDir dir;
  int port = 0;
  std::unique_ptr<tt::Child> srv;
};

TEST_F(GuardedGet, AnswersRedirectsLimitsAndRefusals) {
  asio::io_context io;
  ng::Client allowed(true, dir / "ca.pem");
  auto ok = runOn(io, allowed.get(url("/.well-known/mta-sts.txt"), {}, 65536));
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "version: STSv1\n");
  auto redirect = runOn(io, allowed.get(url("/redirect"), {}, 65536));
  ASSERT_TRUE(redirect) << redirect.error().msg;
  EXPECT_EQ(redirect->status, 302);  // returned, not followed
  EXPECT_EQ(redirect->reason, "Found");
  auto big = runOn(io, allowed.get(url("/big"), {}, 65536));
  ASSERT_TRUE(big) << big.error().msg;
  // Exactly the cap: the client stops reading once it has that much and cuts off what the last
  // chunk brought beyond it.
  EXPECT_EQ(big->body.size(), 65536u);
  auto missing = runOn(io, allowed.get(url("/none"), {}, 65536));
  // An HTTP error status is still an answer; only a failure to get one makes the Result an error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Not trusted without the test CA; refused on loopback without the allowance.
  auto untrusted = runOn(io, ng::Client(true).get(url("/.well-known/mta-sts.txt"), {}, 65536));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().msg.starts_with("tls: certificate verify failed")) << untrusted.error().msg;
  // The right CA is given, so the refusal can come only from the address.
  auto guarded = runOn(io, ng::Client(false, dir / "ca.pem").get(url("/.well-known/mta-sts.txt"), {}, 65536));
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().msg, ng::kRefused);
  // Four lines for six calls: the request with the unknown CA failed in the handshake and the
  // guarded one before connecting, so neither reached the server as a request.
  EXPECT_EQ(tt::readFile(dir / "www/requests"),
            "127.0.0.1 /.well-known/mta-sts.txt\n127.0.0.1 /redirect\n127.0.0.1 /big\n127.0.0.1 /none\n");
}

}  // namespace
