// Lifetimes of a "tls" listener's connection tasks: a ClientHello that completes at the very
// moment its read deadline passes. Run under ASan, where a deadline callback that outlives its
// connection shows as a use after free.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/sni.h"

namespace asio = boost::asio;
using namespace pellar;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// One handshake record holding a minimal ClientHello for name.
std::string clientHello(const std::string& name) {
  std::string sni;
  auto u16 = [](std::string& s, size_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
  };
  u16(sni, name.size() + 3);  // server name list
  sni.push_back(0);           // host_name
  u16(sni, name.size());
  sni += name;
  std::string exts;
  u16(exts, 0);  // server_name
  u16(exts, sni.size());
  exts += sni;
  std::string body = "\x03\x03" + std::string(32, 'r');
  body.push_back(0);                   // session ID
  body += std::string("\x00\x02\x13\x01", 4);  // one cipher suite
  body += std::string("\x01\x00", 2);  // null compression
  u16(body, exts.size());
  body += exts;
  std::string hs(1, '\x01');
  hs.push_back(static_cast<char>(body.size() >> 16));
  u16(hs, body.size() & 0xffff);
  hs += body;
  std::string rec = "\x16\x03\x01";
  u16(rec, hs.size());
  return rec + hs;
}

// An echo target on a thread of its own.
struct EchoTarget {
  asio::io_context io;
  tcp::acceptor ln{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread th;
  EchoTarget() {
    asio::co_spawn(io, accept(), asio::detached);
    th = std::thread([this] { io.run(); });
  }
  ~EchoTarget() {
    io.stop();
    th.join();
  }
  uint16_t port() const { return ln.local_endpoint().port(); }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await ln.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    }
  }
};

// A blocking client socket with a receive time limit.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

// Reads up to want bytes: what came before the far side closed (or the time limit passed).
std::string readUpTo(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int64_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

// Every I/O thread is held busy while the deadlines pass and the hellos' last bytes arrive, so
// that each connection's read completion and deadline become ready together. A client whose name
// is served is then either relayed (its hello comes back from the echo target) or cut by the
// deadline (closed with nothing), one whose name is not is closed; the agent serves on.
TEST(SNIDeadline, HelloCompletedAtTheDeadline) {
  char tmpl[] = "/tmp/pellar-test-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  EchoTarget echo;
  Config c;
  c.Corvane = "http://127.0.0.1:1";
  c.Token = "t";
  c.DataDir = dir;
  c.SNIDeadline = 150ms;
  auto made = Pellar::New(c);
  ASSERT_TRUE(made) << made.error().msg;
  auto& p = **made;

  const auto port = freePort();
  model::EdgeConfig cfg;
  cfg.Local.push_back("home");
  model::Mapping m;
  m.ID = "t";
  m.Proto = "tls";
  m.BindIP = "127.0.0.1";
  m.Port = port;
  m.Hostname = "a.test";
  m.HealthSeconds = -1;
  m.Targets.push_back({"home", "127.0.0.1", echo.port()});
  cfg.Mappings.push_back(m);
  p.apply(cfg);

  // Half the hellos name the mapping, half a name it does not serve: those connections end at
  // once after the peek, before a late deadline callback would run.
  const std::string hello = clientHello("a.test"), stranger = clientHello("b.test");
  constexpr int kClients = 200;
  std::vector<int> fds;
  auto helloOf = [&](size_t i) -> const std::string& { return i % 2 ? stranger : hello; };
  for (size_t i = 0; i < kClients; ++i) {
    int fd = connectTo(static_cast<uint16_t>(port));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, std::string_view(helloOf(i)).substr(0, kRecordHeader)));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(30ms);  // accepted, header read, body awaited: deadlines running

  std::atomic<size_t> held{0};
  for (size_t i = 0; i < p.ioCount(); ++i)
    asio::post(p.ioAt(i), [&held] {
      ++held;
      std::this_thread::sleep_for(400ms);  // the deadlines pass meanwhile
    });
  while (held < p.ioCount()) std::this_thread::yield();
  for (size_t i = 0; i < fds.size(); ++i)
    ASSERT_TRUE(sendAll(fds[i], std::string_view(helloOf(i)).substr(kRecordHeader)));

  int relayed = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    auto got = readUpTo(fds[i], hello.size());
    if (i % 2) {
      EXPECT_EQ(got, "") << "client " << i;  // no mapping: closed without a reply
    } else {
      EXPECT_TRUE(got == hello || got.empty()) << "client " << i << ": " << got.size() << " bytes";
      relayed += got == hello;
    }
    ::close(fds[i]);
  }
  // Still serving: a client in time is relayed.
  int fd = connectTo(static_cast<uint16_t>(port));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, hello));
  EXPECT_EQ(readUpTo(fd, hello.size()), hello);
  ::close(fd);
  std::cout << relayed << " of " << kClients / 2 << " routed hellos relayed at the deadline\n";
  std::filesystem::remove_all(dir);
}
