// Two stacks in one process, wired back to back in memory: TCP dial and accept, bulk transfer both
// ways (also over a lossy, reordering link), half-close, back-pressure, dial and listen errors,
// datagrams, many connections at once, and closing a stack under traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/net/relay.h"
#include "tamsel/netstack/checksum.h"
#include "tamsel/netstack/netstack.h"
#include "tamsel/netstack/testlink.h"

using namespace tamsel;
using namespace tamsel::netstack;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tamsel::netstack::testing::Link;
using tamsel::netstack::testing::LinkOptions;

// ASSERT for coroutines (gtest's return is not a co_return).
#define CO_REQUIRE(c)                             \
  do {                                            \
    if (!(c)) {                                   \
      ADD_FAILURE() << "requirement failed: " #c; \
      co_return;                                  \
    }                                             \
  } while (0)

namespace {

const auto kA4 = asio::ip::make_address("10.9.0.1");
const auto kB4 = asio::ip::make_address("10.9.0.2");
const auto kA6 = asio::ip::make_address("fd00:9::1");
const auto kB6 = asio::ip::make_address("fd00:9::2");

template <class F>
void runCo(F f, std::chrono::seconds limit = 30s) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await f(); finished = true; }, asio::detached);
  io.run_for(limit);
  ASSERT_TRUE(finished) << "did not finish in time";
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

int portOf(const std::string& hostport) { return std::stoi(hostport.substr(hostport.rfind(':') + 1)); }
std::string at(const asio::ip::address& ip, int port) { return net::formatEndpoint(ip, static_cast<uint16_t>(port)); }

// Bytes that differ at every offset of a stream (so a lost, doubled or misplaced segment shows).
uint8_t patternByte(uint64_t i, uint8_t seed) { return static_cast<uint8_t>((i * 2654435761u >> 13) ^ (i >> 11) ^ seed); }

asio::awaitable<Status> writePattern(net::Conn& c, size_t total, uint8_t seed) {
  std::vector<uint8_t> buf(48 * 1024 + 7);
  for (size_t off = 0; off < total;) {
    const size_t n = std::min(buf.size(), total - off);
    for (size_t i = 0; i < n; ++i) buf[i] = patternByte(off + i, seed);
    if (auto st = co_await c.write(asio::buffer(buf.data(), n)); !st) co_return st;
    off += n;
  }
  co_return Status{};
}

// Reads to the end of the stream; returns the count of bytes that matched the pattern in order,
// or the read error.
asio::awaitable<Result<size_t>> readPattern(net::Conn& c, uint8_t seed) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t off = 0;
  for (;;) {
    auto n = co_await c.read(asio::buffer(buf));
    if (!n) {
      if (n.error().code == asio::error::eof) co_return off;
      co_return fail(n.error());
    }
    for (size_t i = 0; i < *n; ++i)
      if (buf[i] != patternByte(off + i, seed)) co_return fail("mismatch at byte " + std::to_string(off + i));
    off += *n;
  }
}

asio::awaitable<std::string> readAll(net::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await c.read(asio::buffer(buf));
    if (!n) co_return out;
    out.append(buf, *n);
  }
}

asio::awaitable<Result<net::ConnPtr>> dial(Stack& s, std::string net, std::string addr,
                                          std::chrono::milliseconds limit = 5s) {
  co_return co_await s.DialContext(net::Context::background(), net, addr, limit);
}

struct BulkCase {
  const char* name;
  bool v6;
  LinkOptions link;
  size_t bytes;
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class Bulk : public ::testing::TestWithParam<BulkCase> {};

// Both directions at once, to the end of each stream, and the addresses each side reports.
TEST_P(Bulk, BothWaysIntact) {
  const auto& c = GetParam();
  Link link({kA4, kA6}, {kB4, kB6}, c.link);
  const auto& dst = c.v6 ? kB6 : kB4;
  runCo([&]() -> asio::awaitable<void> {
    auto l = link.b().ListenTCP(":0");
    EXPECT_TRUE(l) << l.error().msg;
    if (!l) co_return;
    const int port = portOf((*l)->addr());
    auto accepted = (*l)->accept();
    auto dialled = dial(link.a(), "tcp", at(dst, port));
    auto [s, d] = co_await (std::move(accepted) && std::move(dialled));
    EXPECT_TRUE(s && d);
    if (!s || !d) co_return;
    auto& server = **s;
    auto& client = **d;
    EXPECT_EQ(client.remoteAddr(), at(dst, port));
    EXPECT_EQ(server.localAddr(), at(dst, port));
    EXPECT_EQ(server.remoteAddr(), client.localAddr());

    auto up = [&]() -> asio::awaitable<Status> {
      auto st = co_await writePattern(client, c.bytes, 1);
      client.closeWrite();
      co_return st;
    };
    auto down = [&]() -> asio::awaitable<Status> {
      auto st = co_await writePattern(server, c.bytes, 2);
      server.closeWrite();
      co_return st;
    };
    auto [w1, w2, r1, r2] = co_await (up() && down() && readPattern(server, 1) && readPattern(client, 2));
    EXPECT_TRUE(w1 && w2);
    EXPECT_TRUE(r1) << r1.error().msg;
    CO_REQUIRE(r1);
    EXPECT_TRUE(r2) << r2.error().msg;
    CO_REQUIRE(r2);
    EXPECT_EQ(*r1, c.bytes);
    EXPECT_EQ(*r2, c.bytes);
  }, 60s);
  if (c.link.loss > 0) {
    EXPECT_GT(link.dropped(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Netstack, Bulk,
                         ::testing::Values(BulkCase{"ipv4", false, {}, 16 << 20},
                                           BulkCase{"ipv6", true, {}, 16 << 20},
                                           BulkCase{"lossyReordering", false, {0.01, true}, 1 << 20},
                                           BulkCase{"smallMTU", true, {0, false, 1280}, 4 << 20}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Netstack, HalfCloseEachWay) {
  Link link({kA4}, {kB4});
  runCo([&]() -> asio::awaitable<void> {
    auto l = link.b().ListenTCP(at(kB4, 7000));
    EXPECT_TRUE(l);
    auto [s, d] = co_await ((*l)->accept() && dial(link.a(), "tcp", at(kB4, 7000)));
    EXPECT_TRUE(s && d);
    auto& server = **s;
    auto& client = **d;
    EXPECT_TRUE(co_await client.write(asio::buffer("hello", 5)));
    client.closeWrite();
    EXPECT_EQ(co_await readAll(server), "hello");  // to the end: the FIN came through
    // The other direction is still open after the client's FIN.
    EXPECT_TRUE(co_await server.write(asio::buffer("world", 5)));
    server.closeWrite();
    char buf[16];
    auto n = co_await client.read(asio::buffer(buf));
    EXPECT_TRUE(n);
    EXPECT_EQ(std::string(buf, n ? *n : 0), "world");
    auto eof = co_await client.read(asio::buffer(buf));
    CO_REQUIRE(!(eof));
    EXPECT_EQ(eof.error().code, asio::error::eof);
    // Writing after the own FIN is an error, not a hang.
    auto w = co_await client.write(asio::buffer("x", 1));
    EXPECT_FALSE(w);
  });
}

// A reader that does not read holds the writer back: lwIP's window closes and the write waits,
// then everything arrives once the reader catches up.
TEST(Netstack, BackPressureHoldsTheWriter) {
  Link link({kA4}, {kB4});
  runCo([&]() -> asio::awaitable<void> {
    auto l = link.b().ListenTCP(":7001");
    auto [s, d] = co_await ((*l)->accept() && dial(link.a(), "tcp", at(kB4, 7001)));
    EXPECT_TRUE(s && d);
    constexpr size_t kTotal = 8 << 20;
    bool wrote = false;
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await writePattern(**d, kTotal, 3));
      wrote = true;
      (*d)->closeWrite();
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, writer(), asio::detached);
    co_await sleepFor(300ms);
    EXPECT_FALSE(wrote) << "8 MiB went into a connection nobody reads";
    auto got = co_await readPattern(**s, 3);
    EXPECT_TRUE(got);
    EXPECT_EQ(got.value_or(0), kTotal);
    EXPECT_TRUE(wrote);
  });
}

// The receive window grows past lwIP's 64 KiB (and past the 128 KiB of its own window scale) to
// 256 KiB: a reader that does not read lets about that much through before the sender stops.
TEST(Netstack, ReceiveWindowPastSixtyFourKiB) {
  Link link({kA4}, {kB4});
  runCo([&]() -> asio::awaitable<void> {
    auto l = link.b().ListenTCP(":7003");
    auto [s, d] = co_await ((*l)->accept() && dial(link.a(), "tcp", at(kB4, 7003)));
    EXPECT_TRUE(s && d);
    auto ex = co_await asio::this_coro::executor;
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await writePattern(**d, 1 << 20, 5));
      (*d)->closeWrite();
    };
    asio::co_spawn(ex, writer(), asio::detached);
    co_await sleepFor(300ms);
    const uint64_t carried = link.sent(0);
    EXPECT_GT(carried, 200u << 10) << "the window stayed at lwIP's 64 or 128 KiB";
    EXPECT_LT(carried, 300u << 10) << "more than the window went out";
    auto got = co_await readPattern(**s, 5);
    EXPECT_EQ(got.value_or(0), 1u << 20);
  });
}

// A read cut short by a timer (a deadline) leaves the connection usable.
TEST(Netstack, CancelledReadLeavesConnectionUsable) {
  Link link({kA4}, {kB4});
  runCo([&]() -> asio::awaitable<void> {
    auto l = link.b().ListenTCP(":7002");
    auto [s, d] = co_await ((*l)->accept() && dial(link.a(), "tcp", at(kB4, 7002)));
    char buf[8];
    auto r = co_await ((*s)->read(asio::buffer(buf)) || sleepFor(50ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(co_await (*d)->write(asio::buffer("ping", 4)));
    auto n = co_await (*s)->read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, n.value_or(0)), "ping");
  });
}

struct DialErrorCase {
  const char* name;
  std::string network, address;
  std::chrono::milliseconds limit;
  bool cancel;  // cancel the stop signal after 50 ms
  std::string want;
};

TEST(Netstack, DialErrors) {
  Link link({kA4}, {kB4});
  const std::vector<DialErrorCase> cases = {
      {"refused", "tcp", "10.9.0.2:81", 5s, false, "dial tcp 10.9.0.2:81: connect: connection refused"},
      {"noAnswer", "tcp", "10.9.0.99:80", 300ms, false, "dial tcp 10.9.0.99:80: i/o timeout"},
      {"cancelled", "tcp", "10.9.0.99:80", 5s, true, "dial tcp 10.9.0.99:80: context canceled"},
      {"noAddressOfFamily", "tcp", "[fd00:9::2]:80", 5s, false,
       "dial tcp [fd00:9::2]:80: connect: network is unreachable"},
      {"name", "tcp", "db.example:80", 5s, false, "dial tcp db.example:80: lookup db.example: no such host"},
      {"badPort", "udp", "10.9.0.2:99999", 5s, false, "dial udp 10.9.0.2:99999: invalid port"},
      {"network", "sctp", "10.9.0.2:80", 5s, false, "dial sctp 10.9.0.2:80: unknown network sctp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runCo([&]() -> asio::awaitable<void> {
      auto [ctx, cancel] = net::withCancel(net::Context::background());
      auto canceller = [&, cancel = cancel]() -> asio::awaitable<void> {
        if (!c.cancel) co_return;
        co_await sleepFor(50ms);
        cancel();
      };
      auto r = co_await (link.a().DialContext(ctx, c.network, c.address, c.limit) && canceller());
      CO_REQUIRE(!(r));
      EXPECT_EQ(r.error().msg, c.want);
      cancel();
    });
  }
}

TEST(Netstack, ListenersArePerStack) {
  Link link({kA4}, {kB4});
  runCo([&]() -> asio::awaitable<void> {
    auto foreign = link.b().ListenTCP(at(kA4, 80));
    CO_REQUIRE(!(foreign));
    EXPECT_EQ(foreign.error().msg, "listen tcp 10.9.0.1:80: bind: cannot assign requested address");
    // The same port on both stacks: each listener gets only connections to its own stack.
    auto la = link.a().ListenTCP(":7003");
    auto lb = link.b().ListenTCP(":7003");
    CO_REQUIRE(la && lb);
    auto twice = link.b().ListenTCP(":7003");
    CO_REQUIRE(!(twice));
    EXPECT_EQ(twice.error().msg, "listen tcp :7003: bind: address already in use");
    auto [s, d] = co_await ((*lb)->accept() && dial(link.a(), "tcp", at(kB4, 7003)));
    CO_REQUIRE(s && d);
    EXPECT_EQ((*s)->remoteAddr(), (*d)->localAddr());
    auto [s2, d2] = co_await ((*la)->accept() && dial(link.b(), "tcp", at(kA4, 7003)));
    CO_REQUIRE(s2 && d2);
    EXPECT_EQ((*s2)->localAddr(), at(kA4, 7003));
    // Closing a listener ends its pending accept.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { co_await sleepFor(20ms); (*la)->close(); }, asio::detached);
    auto r = co_await (*la)->accept();
    CO_REQUIRE(!(r));
    EXPECT_EQ(r.error().msg, "accept tcp [::]:7003: use of closed network connection");
  });
}

TEST(Netstack, Datagrams) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
    Link link({kA4, kA6}, {kB4, kB6});
    const auto& dst = v6 ? kB6 : kB4;
    runCo([&]() -> asio::awaitable<void> {
      auto srv = link.b().ListenUDP(":9112");
      EXPECT_TRUE(srv) << srv.error().msg;
      CO_REQUIRE(srv);
      auto c = co_await dial(link.a(), "udp", at(dst, 9112));
      EXPECT_TRUE(c) << c.error().msg;
      CO_REQUIRE(c);
      EXPECT_TRUE((*c)->datagram());
      // An echo: each datagram goes back to its sender, whole.
      auto echo = [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto r = co_await (*srv)->readFrom(asio::buffer(buf));
          if (!r) co_return;
          EXPECT_EQ(net::formatEndpoint(r->second), (*c)->localAddr());
          EXPECT_TRUE((*srv)->writeTo(asio::buffer(buf.data(), r->first), r->second));
        }
      };
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, echo(), asio::detached);
      // Sizes up to beyond the MTU, sent in fragments (lwIP reassembles up to ten).
      for (size_t size : {1, 100, 1300, 4000, 12000}) {
        std::vector<uint8_t> out(size), in(65536);
        for (size_t i = 0; i < size; ++i) out[i] = patternByte(i, static_cast<uint8_t>(size));
        EXPECT_TRUE((*c)->send(asio::buffer(out)));
        auto n = co_await ((*c)->read(asio::buffer(in)) || sleepFor(2s));
        EXPECT_EQ(n.index(), 0u) << "no echo of " << size << " bytes";
        CO_REQUIRE((n.index()) == (0u));
        auto& got = std::get<0>(n);
        CO_REQUIRE(got);
        EXPECT_EQ(*got, size);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
      }
      (*srv)->close();
    });
  }
}

// Many connections open at once, each with its own echo; every one gets its own bytes back.
TEST(Netstack, ManyConnectionsAtOnce) {
  Link link({kA4}, {kB4});
  constexpr int kConns = 300;
  runCo([&]() -> asio::awaitable<void> {
    auto l = link.b().ListenTCP(":7004");
    CO_REQUIRE(l);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto c = co_await (*l)->accept();
        if (!c) co_return;
        asio::co_spawn(ex, [c = std::move(*c)]() mutable -> asio::awaitable<void> {
          char buf[2048];
          for (;;) {
            auto n = co_await c->read(asio::buffer(buf));
            if (!n) break;
            if (!co_await c->write(asio::buffer(buf, *n))) break;
          }
          c->closeWrite();
        }, asio::detached);
      }
    }, asio::detached);
    std::atomic<int> ok{0};
    auto one = [&](int i) -> asio::awaitable<void> {
      auto c = co_await dial(link.a(), "tcp", at(kB4, 7004));
      if (!c) {
        ADD_FAILURE() << c.error().msg;
        co_return;
      }
      std::string msg = "connection " + std::to_string(i) + std::string(1000, 'x');
      if (!co_await (*c)->write(asio::buffer(msg))) co_return;
      (*c)->closeWrite();
      auto got = co_await readAll(**c);
      if (got == msg) ++ok;
      else ADD_FAILURE() << "got " << got.size() << " bytes";
    };
    // Start them all, then wait for all.
    std::atomic<int> done{0};
    for (int i = 0; i < kConns; ++i)
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> { co_await one(i); ++done; }, asio::detached);
    while (done < kConns) co_await sleepFor(10ms);
    EXPECT_EQ(ok.load(), kConns);
    (*l)->close();
  }, 60s);
}

// Closing a stack under traffic (from another thread) ends every pending operation on it with an error (and the peer's
// with a reset), frees the stack's listeners and connections, and leaves the other stack working.
TEST(Netstack, CloseUnderTraffic) {
  Link link({kA4}, {kB4});
  runCo([&]() -> asio::awaitable<void> {
    auto lb = link.b().ListenTCP(":7005");
    auto la = link.a().ListenTCP(":7006");
    CO_REQUIRE(lb && la);
    std::vector<net::ConnPtr> aSide, bSide;
    for (int i = 0; i < 4; ++i) {
      auto [s, d] = co_await ((*lb)->accept() && dial(link.a(), "tcp", at(kB4, 7005)));
      CO_REQUIRE(s && d);
      bSide.push_back(std::move(*s));
      aSide.push_back(std::move(*d));
    }
    std::vector<std::string> aErrors, bErrors;
    std::atomic<int> running{0};
    auto ex = co_await asio::this_coro::executor;
    // Each A connection writes without end and reads; each B one reads only (so A's writes fill up
    // and wait) and writes a little.
    for (int i = 0; i < 4; ++i) {
      running += 3;
      asio::co_spawn(ex, [&, c = aSide[i].get()]() -> asio::awaitable<void> {
        auto st = co_await writePattern(*c, size_t(1) << 40, 0);
        aErrors.push_back(st ? "no error" : st.error().msg);
        --running;
      }, asio::detached);
      asio::co_spawn(ex, [&, c = aSide[i].get()]() -> asio::awaitable<void> {
        auto r = co_await readPattern(*c, 0);
        aErrors.push_back(r ? "no error" : r.error().msg);
        --running;
      }, asio::detached);
      asio::co_spawn(ex, [&, c = bSide[i].get(), i]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(1024);
        if (i % 2) co_await sleepFor(100ms);  // some are behind: their data is queued, unread
        for (;;) {
          auto n = co_await c->read(asio::buffer(buf));
          if (!n) {
            bErrors.push_back(n.error().msg);
            break;
          }
          if (i % 2) co_await sleepFor(5ms);
        }
        --running;
      }, asio::detached);
    }
    // A pending accept and a pending dial on A.
    running += 2;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto r = co_await (*la)->accept();
      aErrors.push_back(r ? "no error" : r.error().msg);
      --running;
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto r = co_await dial(link.a(), "tcp", "10.9.0.99:80", 10s);
      aErrors.push_back(r ? "no error" : r.error().msg);
      --running;
    }, asio::detached);
    co_await sleepFor(200ms);
    // From another thread, as an apply would, while this one keeps serving the traffic.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      link.closeA();
      closed = true;
    });
    while (running > 0 || !closed) co_await sleepFor(10ms);
    closer.join();
    CO_REQUIRE((aErrors.size()) == (10u));
    for (auto& e : aErrors) EXPECT_NE(e.find("network is down"), std::string::npos) << e;
    CO_REQUIRE((bErrors.size()) == (4u));
    for (auto& e : bErrors) EXPECT_NE(e.find("connection reset by peer"), std::string::npos) << e;
    // Everything on A fails from now on; its connections can still be closed and destroyed.
    auto r = co_await dial(link.a(), "tcp", at(kB4, 7005));
    CO_REQUIRE(!(r));
    EXPECT_EQ(r.error().msg, "dial tcp 10.9.0.2:7005: network is down");
    EXPECT_FALSE(link.a().ListenTCP(":7007"));
    EXPECT_FALSE(co_await aSide[0]->write(asio::buffer("x", 1)));
    aSide.clear();
    la->reset();
    // B is unharmed: it still accepts and serves (here a connection to itself is not possible,
    // so only the listener's state is checked).
    EXPECT_TRUE(link.b().ListenTCP(":7008"));
  });
}

// One end closed in the middle of a transfer, with data of the other still unread and a write of
// its own pending on another task: the closing end's pending operations end at once, the peer's
// next operations fail with a reset, and nothing is touched after it is gone.
TEST(Netstack, CloseOneEndMidTransfer) {
  Link link({kA4}, {kB4});
  runCo([&]() -> asio::awaitable<void> {
    auto l = link.b().ListenTCP(":7010");
    auto [s, d] = co_await ((*l)->accept() && dial(link.a(), "tcp", at(kB4, 7010)));
    CO_REQUIRE(s && d);
    auto ex = co_await asio::this_coro::executor;
    std::string clientErr, serverWriteErr;
    int running = 2;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto st = co_await writePattern(**d, size_t(1) << 40, 5);  // the client writes without end
      clientErr = st ? "no error" : st.error().msg;
      --running;
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto st = co_await writePattern(**s, size_t(1) << 40, 6);  // nobody reads this: it waits
      serverWriteErr = st ? "no error" : st.error().msg;
      --running;
    }, asio::detached);
    std::vector<uint8_t> buf(100000);
    auto n = co_await (*s)->read(asio::buffer(buf));
    EXPECT_TRUE(n);
    co_await sleepFor(50ms);
    (*s)->close();
    while (running > 0) co_await sleepFor(5ms);
    EXPECT_NE(serverWriteErr.find("use of closed network connection"), std::string::npos) << serverWriteErr;
    EXPECT_NE(clientErr.find("connection reset by peer"), std::string::npos) << clientErr;
    // What arrived before the reset can still be read; then the reset shows.
    Result<size_t> r;
    while ((r = co_await (*d)->read(asio::buffer(buf)))) {
    }
    EXPECT_NE(r.error().msg.find("connection reset by peer"), std::string::npos) << r.error().msg;
    s->reset();  // the closed end goes first; the other follows
    d->reset();
  });
}

// The agent's two-way relay runs on tunnel connections unchanged: an OS client relayed into the
// tunnel to an echo at the other stack.
TEST(Netstack, RelayBetweenOSAndTunnel) {
  Link link({kA4}, {kB4});
  runCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = link.b().ListenTCP(":7009");
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto c = co_await (*l)->accept();
      if (!c) co_return;
      auto got = co_await readAll(**c);
      co_await (*c)->write(asio::buffer("echo:" + got));
      (*c)->closeWrite();
    }, asio::detached);
    auto acc = net::listenTCP(ex, "127.0.0.1:0");
    CO_REQUIRE(acc);
    const auto port = acc->local_endpoint().port();
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto s = co_await acc->async_accept(asio::use_awaitable);
      auto client = net::makeTCPConn(std::move(s));
      auto target = co_await dial(link.a(), "tcp", at(kB4, 7009));
      if (!target) co_return;
      co_await net::Proxy(*client, **target);
    }, asio::detached);
    auto c = co_await net::dialTCP("127.0.0.1", port, 2s);
    CO_REQUIRE(c);
    const std::string msg(200000, 'm');
    EXPECT_TRUE(co_await (*c)->write(asio::buffer(msg)));
    (*c)->closeWrite();
    EXPECT_EQ(co_await readAll(**c), "echo:" + msg);
  });
}

// The checksum sum against the definition (16-bit words in memory order, a last odd byte as the
// first of a word), at every alignment and at lengths around each step of the wide loop.
TEST(Netstack, ChecksumSumMatchesDefinition) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(2000);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  std::fill(buf.begin() + 1500, buf.end(), 0xff);  // runs of ones: the folds that carry most
  for (size_t off : {0, 1, 2, 3, 5, 7, 1490}) {
    for (size_t len = 0; len + off <= buf.size() && len < 520; len += (len < 40 ? 1 : 37)) {
      uint64_t want = 0;
      for (size_t i = 0; i < len; i += 2) want += buf[off + i] | (i + 1 < len ? buf[off + i + 1] << 8 : 0);
      while (want >> 16) want = (want & 0xffff) + (want >> 16);
      ASSERT_EQ(internetSum(buf.data() + off, len), want) << "offset " << off << " length " << len;
    }
  }
}

}  // namespace
