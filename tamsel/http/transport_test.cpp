// The transport towards targets: pooling per key and its limits, streamed bodies, TLS without
// verification and its handshake limit, upgrades, and targets that misbehave.
#include <openssl/sha.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsel/http/testing.h"
#include "tamsel/http/transport.h"

namespace tamsel::http {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Drives io from the calling thread until the task has finished, then returns its result or
// rethrows its exception. Handlers on io run only inside such a call, so the pool's timers stand
// still between two calls. The pool tells threads apart by execution context, so tasks run on the
// same io share idle connections.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that ran out of work in an earlier call is stopped, and run_one_for would then
  // return at once without running anything.
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  return f.get();
}

// Hands the string out in pieces no larger than the reader's buffer. After the last byte n is 0,
// which sendBody takes as the end. The position is not reset, so a second request needs a new
// object.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
    size_t n = std::min(b.size(), s_.size() - pos_);
    std::memcpy(b.data(), s_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// The digest as 64 lower-case hex digits, the high half of each byte first: 0xa3 becomes "a3".
std::string sha(std::string_view s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (auto c : d) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// The target: /info tells what it got; /sha hashes the body; /big?n=N sends N bytes; /up takes
// the connection over after a 101 and echoes.
HandlerPtr target() {
  return handlerFunc([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    if (r.rawPath() == "/info") {
      // The tests compare this text as a whole. Without an X-A field it holds "x= ", and a GET
      // without a body shows as cl=0.
      std::string s = r.method + " " + r.target + " host=" + r.host + " x=" + std::string(r.header.get("X-A")) +
                      " cl=" + std::to_string(r.contentLength);
      if (r.tls) s += " sni=" + r.tls->serverName + " alpn=" + r.tls->alpn;
      co_await w.Write(s);
    } else if (r.rawPath() == "/sha") {
      auto body = co_await readAll(*r.body, 64 << 20);
      // A failed read answers with its error text, so a mismatch in the test shows the reason.
      std::string out = body ? sha(*body) : body.error().msg;
      co_await w.Write(out);
    } else if (r.rawPath() == "/big") {
      std::string chunk(100000, 'b');
      // Drops the leading "n=": "n=7000000" gives 7000000, which the loop below sends as 70 pieces
      // of 100000 bytes.
      size_t n = std::stoul(std::string(r.rawQuery().substr(2)));
      // With a declared length the transport reads the body straight into the caller's buffer once
      // the bytes that came with the head are used up, so /big exercises that path.
      w.Header().set("Content-Length", std::to_string(n));
      for (size_t off = 0; off < n; off += chunk.size())
        if (!co_await w.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), n - off)))) break;
    } else if (r.rawPath() == "/up") {
      w.Header().set("Upgrade", "echo");
      w.Header().set("Connection", "Upgrade");
      w.WriteHeader(101);
      auto h = co_await w.Hijack();
      if (!h) co_return;
      (void)co_await h->conn->write(asio::buffer(std::string_view("hello|")));
      // Bytes sent right behind the request may have been read together with its head. The loop
      // below would not see them, so they are echoed first.
      if (!h->buffered.empty()) (void)co_await h->conn->write(asio::buffer(h->buffered));
      char buf[4096];
      for (;;) {
        auto n = co_await h->conn->read(asio::buffer(buf));
        if (!n || !co_await h->conn->write(asio::buffer(buf, *n))) break;
      }
    }
  });
}

// Counts dials, which lets a test tell a reused connection from a new one. The function made by
// to() keeps a pointer to this object, so the object has to outlive the transport's use of it.
struct Dials {
  std::atomic<int> n{0};
  DialFunc to(uint16_t port) {
    // The address is ignored: "t0:80" and "t1:80" are two pool keys that reach the same local
    // port.
    return [this, port](std::string, std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      n++;
      co_return co_await net::dialTCP("127.0.0.1", port, std::chrono::seconds(5));
    };
  }
};

TransportRequest get(const std::string& target, const std::string& addr = "t0:80") {
  TransportRequest r;
  r.addr = addr;
  r.target = target;
  r.host = "app.test";
  return r;
}

// Takes the request by value because roundTrip works on a reference across suspensions; a body it
// points to stays the caller's. Reading the answer to its end is what puts the connection back, so
// a following fetch on the same context can reuse it.
asio::awaitable<Result<std::string>> fetch(Transport& t, TransportRequest req) {
  auto resp = co_await t.roundTrip(req);
  if (!resp) co_return fail(resp.error());
  auto body = co_await readAll(*resp->body, 64 << 20);
  if (!body) co_return fail(body.error());
  co_return std::to_string(resp->status) + " " + *body;
}

TEST(Transport, PoolsPerKeyAndStreamsBodies) {
  asio::io_context io;  // first: it outlives the transports and their connections
  Served s(target(), {});
  Dials d;
  TransportOptions o;
  o.dial = d.to(s.port);
  Transport t(o);
  auto r1 = get("/info?q");
  r1.header.add("X-A", "1");
  EXPECT_EQ(runOn(io, fetch(t, r1)).value_or("error"), "200 GET /info?q host=app.test x=1 cl=0");
  EXPECT_EQ(runOn(io, fetch(t, get("/info"))).value_or("error"), "200 GET /info host=app.test x= cl=0");
  EXPECT_EQ(d.n.load(), 1) << "the second request reuses the first connection";
  EXPECT_EQ(runOn(io, fetch(t, get("/info", "t1:80"))).value_or("error"), "200 GET /info host=app.test x= cl=0");
  EXPECT_EQ(d.n.load(), 2) << "another key gets a connection of its own";
  EXPECT_EQ(t.idleCount(), 2u);

  std::string big(9'000'001, 'x');
  // Changes a letter every 4097 bytes ('a' at 0, 'd' at 4097), so that pieces lost, repeated or
  // swapped on the way are likely to alter the hash.
  for (size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>('a' + i % 23);
  // The real size is sent as Content-Length, -1 as a chunked body.
  for (int64_t declared : {int64_t(big.size()), int64_t(-1)}) {
    StringBody body(big);
    auto req = get("/sha");
    req.method = "POST";
    req.body = &body;
    req.contentLength = declared;
    EXPECT_EQ(runOn(io, fetch(t, req)).value_or("error"), "200 " + sha(big)) << declared;
  }
  auto r = runOn(io, fetch(t, get("/big?n=7000000")));
  ASSERT_TRUE(r);
  // The 4 is the "200 " that fetch puts before the body.
  EXPECT_EQ(r->size(), 4 + 7000000u);
  EXPECT_EQ(d.n.load(), 2);
  t.closeIdle();
  EXPECT_EQ(t.idleCount(), 0u);
}

// Two idle connections per key kept for idle, the surplus closed after 100 ms.
TransportOptions twoIdle(DialFunc dial, std::chrono::milliseconds idle) {
  // The grace is far below the idle times the tests pass, so a wait can fall between the two and
  // show which limit closed a connection.
  TransportOptions o;
  o.dial = std::move(dial);
  o.maxIdlePerKey = 2;
  o.idleTimeout = idle;
  o.surplusGrace = std::chrono::milliseconds(100);
  return o;
}

// Waits on the io rather than by sleeping, so that the pool's sweep timer can fire meanwhile.
asio::awaitable<int> wait(int ms) {
  asio::steady_timer tm(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await tm.async_wait(asio::use_awaitable);
  co_return 0;
}

TEST(Transport, IdleLimitsPerKeyAndTime) {
  asio::io_context io;  // first: it outlives the transports and their connections
  Served s(target(), {});
  Dials d;
  Transport t(twoIdle(d.to(s.port), std::chrono::milliseconds(300)));
  // Three requests at once need three connections; the surplus one goes after its grace.
  auto three = [&]() -> asio::awaitable<int> {
    std::vector<TransportResponse> held;
    for (int i = 0; i < 3; ++i) {
      auto req = get("/info");
      auto resp = co_await t.roundTrip(req);
      if (!resp) co_return -1;
      // An answer whose body is unread keeps its connection out of the pool, so the next round
      // trip has to dial.
      held.push_back(std::move(*resp));
    }
    // The third connection put back raises the count to 3, over the limit of 2, which moves the
    // oldest one's due time from 300 ms to 100 ms and re-arms the timer.
    for (auto& h : held) (void)co_await readAll(*h.body, 1 << 20);
    co_return 0;
  };
  EXPECT_EQ(runOn(io, three()), 0);
  EXPECT_EQ(d.n.load(), 3);
  EXPECT_EQ(t.idleCount(), 3u);
  // 200 ms lies past the grace of 100 ms but before the idle time of 300 ms, so just the surplus
  // connection is gone.
  runOn(io, wait(200));
  EXPECT_EQ(t.idleCount(), 2u) << "the surplus over the limit is closed";
  runOn(io, wait(800));
  EXPECT_EQ(t.idleCount(), 0u) << "idle connections expire";

  // Connections that went idle at different times expire each at its own time, and a pool that
  // emptied expires the next ones as well.
  EXPECT_TRUE(runOn(io, fetch(t, get("/info", "t1:80"))));
  runOn(io, wait(150));
  EXPECT_TRUE(runOn(io, fetch(t, get("/info", "t2:80"))));
  // About 370 ms after t1 went idle and 220 ms after t2 did: with 300 ms allowed, only t1 is due,
  // and the sweep that closes it waits again for t2.
  runOn(io, wait(220));
  EXPECT_EQ(t.idleCount(), 1u) << "the older one went, the newer one stays";
  runOn(io, wait(300));
  EXPECT_EQ(t.idleCount(), 0u) << "the newer one goes in its turn";
}

// Each thread (execution context) reuses only the connections made on it, while the limit per
// key counts the idle connections of all of them: the thread that goes over it closes its surplus.
TEST(Transport, IdleLimitSharedAcrossThreads) {
  // Two contexts stand in for two threads, although one thread drives both in turn.
  asio::io_context io1, io2;
  Served s(target(), {});
  Dials d;
  // With 30 s of idle time, a connection that disappears during this test went as surplus.
  Transport t(twoIdle(d.to(s.port), std::chrono::seconds(30)));
  auto two = [&]() -> asio::awaitable<int> {
    auto a = get("/info"), b = get("/info");
    auto ra = co_await t.roundTrip(a);
    auto rb = co_await t.roundTrip(b);
    if (!ra || !rb) co_return -1;
    (void)co_await readAll(*ra->body, 1 << 20);
    (void)co_await readAll(*rb->body, 1 << 20);
    co_return 0;
  };
  EXPECT_EQ(runOn(io1, two()), 0);
  EXPECT_EQ(d.n.load(), 2);
  EXPECT_TRUE(runOn(io2, fetch(t, get("/info"))));
  EXPECT_EQ(d.n.load(), 3) << "another thread's idle connection is not taken";
  EXPECT_EQ(t.idleCount(), 3u);
  // The put on io2 found three idle connections, so io2's timer was set to the grace and closes
  // the one connection io2 holds.
  runOn(io2, wait(250));
  EXPECT_EQ(t.idleCount(), 2u) << "three idle on two threads exceed the limit of two";
  runOn(io1, wait(250));
  EXPECT_EQ(t.idleCount(), 2u) << "the first thread's two are within the limit";
  EXPECT_TRUE(runOn(io1, fetch(t, get("/info"))));
  // io2's own connection was closed as surplus, so this is the fourth dial.
  EXPECT_TRUE(runOn(io2, fetch(t, get("/info"))));
  EXPECT_EQ(d.n.load(), 4) << "the first thread reuses its own, the second dials again";
}

// A raw target on loopback: each connection gets the script's answer, then what `after` says.
class RawTarget {
 public:
  enum After { close, hang };
  RawTarget(std::string answer, After after) : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acc_.local_endpoint().port();
    // The thread starts in the constructor's body, when all members it uses exist, and copies the
    // answer because it outlives the parameter.
    t_ = std::thread([this, answer, after] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acc_.accept(s, ec);
        if (ec || stop_) return;
        accepted++;
        if (!answer.empty()) {
          char buf[65536];
          // Takes the request in before answering: closing a socket with unread input can reset
          // the connection and lose the answer.
          s.read_some(asio::buffer(buf), ec);
          asio::write(s, asio::buffer(answer), ec);
        }
        // A socket not moved into held_ is closed at the end of this turn of the loop.
        if (after == hang) held_.push_back(std::move(s));
      }
    });
  }
  ~RawTarget() {
    // Set before the connect below, which wakes the blocking accept; the other way round the
    // thread could miss the flag and block again, and join would not return.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acc_.local_endpoint(), ec);
    t_.join();
  }
  uint16_t port;
  std::atomic<int> accepted{0};

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::atomic<bool> stop_{false};
  std::vector<tcp::socket> held_;
  std::thread t_;
};

TEST(Transport, StaleIdleConnectionIsRetriedOnce) {
  asio::io_context io;  // first: it outlives the transports and their connections
  // Answers as if keeping the connection, then closes it.
  RawTarget raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", RawTarget::close);
  Dials d;
  TransportOptions o;
  o.dial = d.to(raw.port);
  Transport t(o);
  EXPECT_EQ(runOn(io, fetch(t, get("/"))).value_or("error"), "200 ok");
  // Gives the target time to close. The client's io does not run meanwhile, so the pool still
  // holds the dead connection and the next request takes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = runOn(io, fetch(t, get("/")));
  EXPECT_EQ(second.value_or(second.error().msg), "200 ok");
  // One dial for the first request, one for the retry of the second.
  EXPECT_EQ(d.n.load(), 2);
}

TEST(Transport, BrokenTargetsGiveErrors) {
  asio::io_context io;
  {
    TransportOptions o;
    o.dial = [](std::string, std::string addr) -> asio::awaitable<Result<net::ConnPtr>> {
      co_return fail("dial tcp " + addr + ": site is not connected");
    };
    Transport t(o);
    auto r = runOn(io, fetch(t, get("/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "dial tcp t0:80: site is not connected");
  }
  {
    // Nine of the 1000 declared bytes arrive before the close.
    RawTarget raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this", RawTarget::close);
    Dials d;
    Transport t(TransportOptions{.dial = d.to(raw.port)});
    auto r = runOn(io, fetch(t, get("/")));
    ASSERT_FALSE(r) << "a body cut short is an error, not a short body";
    EXPECT_THAT(r.error().msg, HasSubstr("read response body"));
    EXPECT_EQ(t.idleCount(), 0u);
  }
  {
    // Two different lengths leave the end of the body undecided, so the parser refuses the head.
    RawTarget raw("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", RawTarget::close);
    Dials d;
    Transport t(TransportOptions{.dial = d.to(raw.port)});
    auto r = runOn(io, fetch(t, get("/")));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().msg, HasSubstr("malformed response"));
  }
}

TEST(Transport, HTTPSWithoutVerificationAndHandshakeLimit) {
  asio::io_context io;
  {
    ServerOptions so;
    // The certificate is self-signed and its name differs from the server name requested below, so
    // the handshake succeeds only because verification is off by default.
    auto pem = selfSigned({"self.test"});
    auto cert = parseCertificate(pem.cert, pem.key);
    ASSERT_TRUE(cert);
    so.tls = *makeTLSServerConfig([c = *cert](const ClientHelloInfo&) -> Result<CertPtr> { return c; });
    Served s(target(), so);
    Dials d;
    Transport t(TransportOptions{.dial = d.to(s.port)});
    auto req = get("/info", "t0:443");
    req.scheme = "https";
    req.serverName = "backend.test";
    EXPECT_EQ(runOn(io, fetch(t, req)).value_or("error"), "200 GET /info host=app.test x= cl=0 sni=backend.test alpn=http/1.1");
    EXPECT_EQ(runOn(io, fetch(t, req)).value_or("error"), "200 GET /info host=app.test x= cl=0 sni=backend.test alpn=http/1.1");
    // The scheme is part of the pool key, and the second request reuses the connection with its
    // TLS session, without another handshake.
    EXPECT_EQ(d.n.load(), 1);
  }
  {
    // The connection has to stay open: a close would fail the handshake before the time limit
    // does.
    RawTarget silent("", RawTarget::hang);  // accepts and never speaks
    Dials d;
    TransportOptions o{.dial = d.to(silent.port)};
    o.tlsHandshakeTimeout = std::chrono::milliseconds(300);
    Transport t(o);
    auto req = get("/", "t0:443");
    req.scheme = "https";
    auto r = runOn(io, fetch(t, req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "net/http: TLS handshake timeout");
  }
}

TEST(Transport, UpgradeHandsBackTheConnection) {
  asio::io_context io;  // first: it outlives the transports and their connections
  Served s(target(), {});
  Dials d;
  Transport t(TransportOptions{.dial = d.to(s.port)});
  auto run = [&]() -> asio::awaitable<std::string> {
    auto req = get("/up");
    req.header.add("Connection", "Upgrade");
    req.header.add("Upgrade", "echo");
    auto resp = co_await t.roundTrip(req);
    if (!resp) co_return resp.error().msg;
    if (resp->status != 101 || !resp->upgraded) co_return "status " + std::to_string(resp->status);
    // Part or all of "hello|" may have arrived in the same read as the head.
    std::string got = resp->upgraded->buffered;
    auto& c = *resp->upgraded->conn;
    (void)co_await c.write(asio::buffer(std::string_view("ping")));
    char buf[64];
    // "hello|ping" has 10 characters and may come in several pieces.
    while (got.size() < 10) {
      auto n = co_await c.read(asio::buffer(buf));
      if (!n) break;
      got.append(buf, *n);
    }
    co_return got;
  };
  EXPECT_EQ(runOn(io, run()), "hello|ping");
  EXPECT_EQ(t.idleCount(), 0u) << "an upgraded connection is never pooled";
}

}  // namespace
}  // namespace tamsel::http
