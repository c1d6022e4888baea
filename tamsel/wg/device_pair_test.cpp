// Two real devices on loopback, each with its engine, UDP socket and stack: the site connects to
// the edge (which never initiates), then TCP and UDP cross the tunnel both ways, a closed device
// fails its connections, and a device with a new key is served after SetPeers. Between the two, a
// forwarder may drop and reorder datagrams, or swallow everything as if the site had vanished;
// a flood of initiations from a stranger meets cookie replies while the site's session goes on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/testing/ports.h"
#include "tamsel/wg/device.h"
#include "tamsel/wg/engine.h"
#include "tamsel/wg/keys.h"

namespace tamsel::wg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A UDP forwarder on loopback between the site and the edge's port: the site sends to it, and the
// edge answers whoever it learnt the site's address from (the forwarder). Transport data
// datagrams (not handshakes or keepalives, so that a lost handshake's 5 s retry does not slow
// the test) may be dropped or held back and sent after the next one; with `vanish` nothing
// passes either way, as if the site's host had gone.
class Shim {
 public:
  explicit Shim(int edgePort) : edgePort_(edgePort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Shim() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

  std::atomic<double> loss{0};
  std::atomic<bool> reorder{false}, vanish{false};
  std::atomic<uint64_t> dropped{0}, reordered{0};

 private:
  void loop() {
    const sockaddr_in edge = loopback(edgePort_);
    sockaddr_in site{};
    bool haveSite = false;
    std::mt19937 rng(20261221);
    std::uniform_real_distribution<double> coin(0, 1);
    std::vector<uint8_t> held[2];
    uint8_t buf[2048];
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      const int dir = from.sin_port == edge.sin_port ? 1 : 0;  // 1: from the edge
      if (dir == 0) {
        site = from;
        haveSite = true;
      }
      if (vanish || !haveSite) {
        ++dropped;
        continue;
      }
      const sockaddr_in& to = dir ? site : edge;
      const bool data = buf[0] == 4 && n > 32;  // transport type with a payload
      if (data && coin(rng) < loss) {
        ++dropped;
        continue;
      }
      if (data && reorder && held[dir].empty() && rng() % 10 == 0) {
        held[dir].assign(buf, buf + n);
        ++reordered;
        continue;
      }
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (!held[dir].empty()) {
        ::sendto(fd_, held[dir].data(), held[dir].size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        held[dir].clear();
      }
    }
  }

  int edgePort_, port_ = 0, fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits up to `limit` for the connection to end: "ended", "data" or "still open".
asio::awaitable<std::string> endsWithin(net::Conn& c, std::chrono::seconds limit) {
  char b;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (c.read(asio::buffer(&b, 1)) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return "still open";
  co_return std::get<0>(r) ? "data" : "ended";
}

struct Pair {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  int port = tamsel::testing::reservePorts(1);
  std::string edgeKey = *GenerateKey(), siteKey = *GenerateKey();
  std::shared_ptr<Device> edge, site;
  std::unique_ptr<Shim> shim;  // between site and edge when asked for

  explicit Pair(bool shimmed = false) {
    auto e = Device::New(edgeKey, "10.88.0.1", port);
    EXPECT_TRUE(e) << e.error().msg;
    edge = *e;
    if (shimmed) shim = std::make_unique<Shim>(port);
    connectSite();
  }
  void connectSite() {
    if (site) site->Close();
    auto s = Device::New(siteKey, "10.88.0.2", 0);
    EXPECT_TRUE(s) << s.error().msg;
    site = *s;
    EXPECT_TRUE(edge->SetPeers({{*PublicKey(siteKey), "10.88.0.2", ""}}));
    const int via = shim ? shim->port() : port;
    EXPECT_TRUE(site->SetPeers({{*PublicKey(edgeKey), "10.88.0.1", "127.0.0.1:" + std::to_string(via)}}));
  }
  ~Pair() {
    site->Close();
    edge->Close();
    shim.reset();
    work.reset();
    runner.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  // Sends `size` bytes from the edge to an echoing listener at the site's `port` and reads them
  // back. (A port whose last connection is still closing cannot be listened on again at once.)
  std::string echoThrough(size_t size, int port = 9111) {
    auto l = site->ListenTCP(":" + std::to_string(port));
    if (!l) return "listen: " + l.error().msg;
    std::shared_ptr<Listener> ls(std::move(*l));
    asio::co_spawn(io, [](std::shared_ptr<Listener> ls) -> asio::awaitable<void> {
      auto c = co_await ls->accept();
      if (!c) co_return;
      std::vector<char> buf(16384);
      for (;;) {
        auto n = co_await (*c)->read(asio::buffer(buf));
        if (!n) break;
        if (!co_await (*c)->write(asio::buffer(buf.data(), *n))) break;
      }
      (*c)->closeWrite();
    }(ls), asio::detached);
    auto r = run([&]() -> asio::awaitable<std::string> {
      auto [ctx, cancel] = net::withTimeout(net::Context::background(), 6s, co_await asio::this_coro::executor);
      auto c = co_await edge->DialContext(ctx, "tcp", "10.88.0.2:" + std::to_string(port));
      cancel();
      if (!c) co_return "dial: " + c.error().msg;
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
      std::string back;
      auto writer = [](net::Conn& c, const std::string& d) -> asio::awaitable<void> {
        co_await c.write(asio::buffer(d));
        c.closeWrite();
      };
      asio::co_spawn(co_await asio::this_coro::executor, writer(**c, data), asio::detached);
      std::vector<char> buf(16384);
      for (;;) {
        auto n = co_await (*c)->read(asio::buffer(buf));
        if (!n) break;
        back.append(buf.data(), *n);
      }
      (*c)->close();
      co_return back == data ? "ok" : "got " + std::to_string(back.size()) + " of " + std::to_string(size) + " bytes";
    }());
    ls->close();
    return r;
  }
};

TEST(DevicePair, TCPAndUDPThroughTheTunnel) {
  Pair p;
  EXPECT_EQ(p.echoThrough(3 << 20), "ok");

  auto pcr = p.site->ListenUDP(":9112");
  ASSERT_TRUE(pcr) << pcr.error().msg;
  std::shared_ptr<PacketConn> pc(std::move(*pcr));
  auto got = p.run([&]() -> asio::awaitable<std::string> {
    auto c = co_await p.edge->DialContext(net::Context::background(), "udp", "10.88.0.2:9112");
    if (!c) co_return "dial: " + c.error().msg;
    co_await (*c)->write(asio::buffer(std::string("ping")));
    char b[64];
    auto d = co_await pc->readFrom(asio::buffer(b));
    if (!d) co_return "site read: " + d.error().msg;
    if (auto st = pc->writeTo(asio::buffer(std::string("pong:") + std::string(b, d->first)), d->second); !st)
      co_return st.error().msg;
    auto n = co_await (*c)->read(asio::buffer(b));
    co_return n ? std::string(b, *n) : "edge read: " + n.error().msg;
  }());
  EXPECT_EQ(got, "pong:ping");
  pc->close();
}

// Hand-backs between the batches and runs of a stream in flight (the devices' buffers, the
// sending thread's output) cost nothing of it, and the stream after them is whole too.
TEST(DevicePair, HandBackDuringAndAfterTrafficKeepsStreamsWhole) {
  Pair p;
  std::atomic<bool> done{false};
  std::thread backs([&] {
    while (!done) {
      p.edge->HandBack();
      p.site->HandBack();
      asio::post(p.io, [] { releaseThreadBuffers(); });
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(p.echoThrough(3 << 20), "ok");
  done = true;
  backs.join();
  EXPECT_EQ(p.echoThrough(1 << 20, 9113), "ok");
}

TEST(DevicePair, SiteComesBackWithANewDevice) {
  Pair p;
  ASSERT_EQ(p.echoThrough(1000), "ok");
  // The site restarts: a new device, a new handshake. (The edge ignores initiations from one peer
  // that come closer together than the protocol's minimum spacing, so the restart is not instant.)
  std::this_thread::sleep_for(100ms);
  p.connectSite();
  EXPECT_EQ(p.echoThrough(1000), "ok");
}

TEST(DevicePair, ClosedDeviceFailsItsConnections) {
  Pair p;
  auto l = p.site->ListenTCP(":9111");
  ASSERT_TRUE(l);
  std::shared_ptr<Listener> ls(std::move(*l));
  auto res = p.run([&]() -> asio::awaitable<std::string> {
    auto c = co_await p.edge->DialContext(net::Context::background(), "tcp", "10.88.0.2:9111");
    if (!c) co_return "dial: " + c.error().msg;
    auto s = co_await ls->accept();
    if (!s) co_return "accept: " + s.error().msg;
    p.edge->Close();
    char b;
    auto n = co_await (*c)->read(asio::buffer(&b, 1));
    co_return n ? "read data" : "failed";
  }());
  EXPECT_EQ(res, "failed");
  auto again = p.run(p.edge->DialContext(net::Context::background(), "tcp", "10.88.0.2:9111"));
  EXPECT_FALSE(again);
}

// The edge's close aborts its connections and the resets still go out: the site's end of a
// stream fails at once instead of waiting for a peer that is gone.
TEST(DevicePair, SiteSeesTheEdgeCloseItsStreams) {
  Pair p;
  auto l = p.site->ListenTCP(":9111");
  ASSERT_TRUE(l);
  std::shared_ptr<Listener> ls(std::move(*l));
  auto res = p.run([&]() -> asio::awaitable<std::string> {
    auto c = co_await p.edge->DialContext(net::Context::background(), "tcp", "10.88.0.2:9111");
    if (!c) co_return "dial: " + c.error().msg;
    auto s = co_await ls->accept();
    if (!s) co_return "accept: " + s.error().msg;
    p.edge->Close();
    co_return co_await endsWithin(**s, 3s);
  }());
  EXPECT_EQ(res, "ended");
}

// Lost and reordered datagrams between the two: TCP inside the tunnel still delivers every byte,
// in order, both ways.
TEST(DevicePair, StreamIntactThroughLossAndReorder) {
  Pair p(true);
  p.shim->loss = 0.01;
  p.shim->reorder = true;
  EXPECT_EQ(p.echoThrough(1 << 20), "ok");
  EXPECT_GT(p.shim->dropped.load(), 0u);
  EXPECT_GT(p.shim->reordered.load(), 0u);
}

// The site vanishes without a word (no resets, no datagrams): a dial fails within its limit
// instead of hanging. When the site comes back with a new device, the same edge device serves it,
// and the stream that was open before the loss ends (the new site knows nothing of it).
TEST(DevicePair, VanishedSiteFailsDialsAndIsServedWhenBack) {
  Pair p(true);
  auto l = p.site->ListenTCP(":9111");
  ASSERT_TRUE(l);
  std::shared_ptr<Listener> ls(std::move(*l));
  Result<net::ConnPtr> siteEnd = fail("not accepted");
  auto old = p.run([&]() -> asio::awaitable<Result<net::ConnPtr>> {
    auto c = co_await p.edge->DialContext(net::Context::background(), "tcp", "10.88.0.2:9111");
    if (c) siteEnd = co_await ls->accept();
    co_return c;
  }());
  ASSERT_TRUE(old) << old.error().msg;
  ASSERT_TRUE(siteEnd) << siteEnd.error().msg;
  ls->close();

  p.shim->vanish = true;
  auto lost = p.run([&]() -> asio::awaitable<std::string> {
    EXPECT_TRUE(co_await (*old)->write(asio::buffer(std::string(4000, 'x'))));  // in flight, never acknowledged
    auto [ctx, cancel] = net::withTimeout(net::Context::background(), 1s, co_await asio::this_coro::executor);
    auto c = co_await p.edge->DialContext(ctx, "tcp", "10.88.0.2:9111");
    cancel();
    co_return c ? "connected" : c.error().msg;
  }());
  EXPECT_NE(lost, "connected");

  p.shim->vanish = false;
  p.connectSite();
  EXPECT_EQ(p.echoThrough(64 << 10), "ok");
  EXPECT_EQ(p.run(endsWithin(**old, 20s)), "ended");
}

// A flood of initiations from a stranger (valid MAC1, no cookie) fills the edge's receive batches:
// the edge answers with cookie replies instead of handshakes, and the site's established session
// keeps carrying streams meanwhile.
TEST(DevicePair, InitiationFloodGetsCookieRepliesAndTheSessionGoesOn) {
  Pair p;
  ASSERT_EQ(p.echoThrough(1000), "ok");

  Engine stranger;
  ASSERT_TRUE(stranger.set("private_key=" + *toHex(*GenerateKey()) + "\npublic_key=" + *toHex(*PublicKey(p.edgeKey)) +
                           "\nallowed_ip=10.88.0.1/32\nendpoint=127.0.0.1:" + std::to_string(p.port) + "\n"));
  std::array<uint8_t, 20> inner{0x45};
  inner[16] = 10, inner[17] = 88, inner[18] = 0, inner[19] = 1;
  Output out;
  stranger.encrypt(inner, out);
  ASSERT_EQ(out.datagrams(), 1u);
  const auto b = out.bytes(out.items()[0]);
  std::vector<uint8_t> init(b.begin(), b.end());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0}, cookies{0};
  std::thread flood([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in edge = loopback(p.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&edge), sizeof edge);
    constexpr int kBurst = 128;
    mmsghdr msgs[kBurst]{};
    iovec iov{init.data(), init.size()};
    for (auto& m : msgs) {
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    uint8_t buf[256];
    for (int round = 0; !stop && round < 200000; ++round) {  // bounded however slow the rest is
      if (int k = ::sendmmsg(fd, msgs, kBurst, 0); k > 0) sent += static_cast<uint64_t>(k);
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        if (buf[0] == 3 && n == 64) ++cookies;
    }
    ::close(fd);
  });
  for (int i = 0; i < 5000 && sent.load() < 10000; ++i) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.echoThrough(256 << 10, 9200 + i), "ok") << "during the flood, round " << i;
  stop = true;
  flood.join();
  EXPECT_GT(cookies.load(), 0u) << sent.load() << " initiations sent";
}

}  // namespace
}  // namespace tamsel::wg
