// Two real devices in this process on loopback (each with its engine, UDP socket and stack), the
// site connecting to the edge as pellar-site does:
//
//   wgdevice stream [-mb 256]   one TCP stream edge -> site through both devices: MB/s and the CPU
//                               this process spends per MB (both ends: stacks, crypto, sockets)
//   wgdevice first [-n 20]      a fresh pair each time: from the site's SetPeers (which starts its
//                               handshake) to the first UDP echo from the edge, handshake included;
//                               then the same round trip on the warm tunnel. Medians.
//
// Run it pinned and under the benchmark lock, e.g.
//   flock /work/wt/bench.lock taskset -c 2-5 build/release/bin/wgdevice stream
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/wg/device.h"
#include "tamsel/wg/keys.h"

namespace asio = boost::asio;
using namespace tamsel;
using namespace tamsel::wg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  return asio::co_spawn(io, std::move(a), asio::use_future).get();
}

// UDP echo on the edge's port 7 until the socket closes.
asio::awaitable<void> udpEcho(std::shared_ptr<PacketConn> pc) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await pc->readFrom(asio::buffer(buf));
    if (!r) co_return;
    (void)pc->writeTo(asio::buffer(buf.data(), r->first), r->second);
  }
}

struct Fixture {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  std::string edgeKey = *GenerateKey();
  std::string edgePub = *PublicKey(edgeKey);
  int port;
  std::shared_ptr<Device> edge;
  std::shared_ptr<PacketConn> echo;

  explicit Fixture(int p) : port(p) {
    auto e = Device::New(edgeKey, "10.91.0.1", port);
    if (!e) {
      std::fprintf(stderr, "edge: %s\n", e.error().msg.c_str());
      std::exit(1);
    }
    edge = *e;
    echo = std::shared_ptr<PacketConn>(std::move(*edge->ListenUDP(":7")));
    asio::co_spawn(io, udpEcho(echo), asio::detached);
  }
  ~Fixture() {
    echo->close();
    edge->Close();
    work.reset();
    runner.join();
  }
  // A site device with a new key, a peer of the edge; its SetPeers starts the handshake (the clock
  // starts there: the keys and the peer list are made before).
  std::shared_ptr<Device> site(const std::string& key, Clock::time_point* started = nullptr) {
    auto s = Device::New(key, "10.91.0.2", 0);
    if (!s) {
      std::fprintf(stderr, "site: %s\n", s.error().msg.c_str());
      std::exit(1);
    }
    if (auto st = edge->SetPeers({{*PublicKey(key), "10.91.0.2", ""}}); !st) std::exit(1);
    const std::vector<Peer> edgePeer{{edgePub, "10.91.0.1", "127.0.0.1:" + std::to_string(port)}};
    if (started) *started = Clock::now();
    (void)(*s)->SetPeers(edgePeer);
    return *s;
  }
  // One datagram to the edge's echo and back; false after 2 s without an answer.
  bool roundTrip(Device& site) {
    return run(io, [&]() -> asio::awaitable<bool> {
      auto c = co_await site.DialContext(net::Context::background(), "udp", "10.91.0.1:7");
      if (!c) co_return false;
      const char ping[] = "ping";
      std::vector<char> buf(64);
      for (int i = 0; i < 200; ++i) {  // the first datagrams may wait in the handshake queue: resend every 10 ms
        (void)co_await (*c)->write(asio::buffer(ping, 4));
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        using namespace boost::asio::experimental::awaitable_operators;
        auto r = co_await ((*c)->read(asio::buffer(buf)) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0 && std::get<0>(r)) co_return true;
      }
      co_return false;
    }());
  }
};

int freePort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
  return s.local_endpoint().port();
}

int stream(size_t mb) {
  Fixture f(freePort());
  auto site = f.site(*GenerateKey());
  if (!f.roundTrip(*site)) {
    std::fprintf(stderr, "no handshake\n");
    return 1;
  }
  auto l = site->ListenTCP(":9111");
  std::shared_ptr<Listener> ls(std::move(*l));
  const size_t total = mb << 20;
  std::atomic<size_t> got{0};
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await ls->accept();
    if (!c) co_return;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = co_await (*c)->read(asio::buffer(buf));
      if (!n) break;
      got += *n;
    }
  }, asio::detached);
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  run(f.io, [&]() -> asio::awaitable<void> {
    auto c = co_await f.edge->DialContext(net::Context::background(), "tcp", "10.91.0.2:9111");
    if (!c) co_return;
    std::vector<char> buf(32 * 1024, 'x');
    for (size_t sent = 0; sent < total; sent += buf.size())
      if (!co_await (*c)->write(asio::buffer(buf))) break;
    (*c)->closeWrite();
    while (got.load() < total) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    (*c)->close();
  }());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - c0;
  std::printf("one stream through two devices   %8.1f MB/s  %6.2f ms CPU/MB (both ends)\n", mb / secs,
              cpu * 1000 / mb);
  ls->close();
  site->Close();
  return 0;
}

int first(int n) {
  std::vector<double> cold, warm, added;
  for (int i = 0; i < n; ++i) {
    Fixture f(freePort());
    Clock::time_point t0;
    auto site = f.site(*GenerateKey(), &t0);
    if (!f.roundTrip(*site)) {
      std::fprintf(stderr, "no answer\n");
      return 1;
    }
    cold.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const auto t1 = Clock::now();
    if (!f.roundTrip(*site)) return 1;
    warm.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    added.push_back(cold.back() - warm.back());
    site->Close();
  }
  std::printf("first round trip, handshake included   %7.3f ms (median of %d)\n", median(cold), n);
  std::printf("round trip on the warm tunnel          %7.3f ms\n", median(warm));
  std::printf("added by the handshake (first - warm)  %7.3f ms\n", median(added));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "stream";
  long arg = 0;
  for (int i = 2; i + 1 < argc; ++i)
    if (argv[i][0] == '-') arg = std::atol(argv[i + 1]);
  if (mode == "stream") return stream(arg ? arg : 256);
  if (mode == "first") return first(arg ? arg : 20);
  std::fprintf(stderr, "usage: wgdevice stream [-mb N] | first [-n N]\n");
  return 2;
}
