// Two real devices on loopback, each with its engine, UDP socket and stack: the site connects to
// the edge (which never initiates), then TCP and UDP cross the tunnel both ways, a closed device
// fails its connections, and a device with a new key is served after SetPeers.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/testing/ports.h"
#include "tamsel/wg/device.h"
#include "tamsel/wg/keys.h"

namespace tamsel::wg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Pair {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  int port = tamsel::testing::reservePorts(1);
  std::string edgeKey = *GenerateKey(), siteKey = *GenerateKey();
  std::shared_ptr<Device> edge, site;

  Pair() {
    auto e = Device::New(edgeKey, "10.88.0.1", port);
    EXPECT_TRUE(e) << e.error().msg;
    edge = *e;
    connectSite();
  }
  void connectSite() {
    if (site) site->Close();
    auto s = Device::New(siteKey, "10.88.0.2", 0);
    EXPECT_TRUE(s) << s.error().msg;
    site = *s;
    EXPECT_TRUE(edge->SetPeers({{*PublicKey(siteKey), "10.88.0.2", ""}}));
    EXPECT_TRUE(site->SetPeers({{*PublicKey(edgeKey), "10.88.0.1", "127.0.0.1:" + std::to_string(port)}}));
  }
  ~Pair() {
    site->Close();
    edge->Close();
    work.reset();
    runner.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  // Sends `size` bytes from the edge to an echoing listener at the site and reads them back.
  std::string echoThrough(size_t size) {
    auto l = site->ListenTCP(":9111");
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
      auto c = co_await edge->DialContext(ctx, "tcp", "10.88.0.2:9111");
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
    char b;
    asio::steady_timer limit(co_await asio::this_coro::executor, 3s);
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await ((*s)->read(asio::buffer(&b, 1)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return "still open";
    co_return std::get<0>(r) ? "data" : "ended";
  }());
  EXPECT_EQ(res, "ended");
}

}  // namespace
}  // namespace tamsel::wg
