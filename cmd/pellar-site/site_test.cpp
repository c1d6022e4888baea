// The site endpoint over fake devices on loopback: its settings, the allow list, streams (header,
// relay with half-close, refusals closed at once) and datagram flows (framing, replies unframed,
// one flow per edge source).
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <boost/asio.hpp>

#include "cmd/pellar-site/options.h"
#include "cmd/pellar-site/site.h"
#include "tamsel/tunnel/header.h"
#include "tamsel/wg/keys.h"
#include "tamsel/wg/testing/fakebackend.h"

namespace asio = boost::asio;
namespace wg = tamsel::wg;
using namespace pellar::site;
using namespace std::chrono_literals;

// Checks the settings, the allow list and both traffic paths as the edge sees them. The first two
// tests feed tables of cases to parseOptions and allowed. The traffic tests build a Fixture, two
// devices on one fake network with serveStreams and serveDatagrams on a single thread, and drive
// the edge device with coroutines given to run. Their targets are real loopback sockets on threads
// of their own, whose answers show what reached them.
TEST(SiteOptions, BadSettingsExitWithAMessage) {
  const std::string key = *wg::PublicKey(*wg::GenerateKey());
  const std::vector<std::string> good = {"-edge=edge.example:51820", "--edge-key", key, "-edge-ip", "10.88.0.1",
                                         "-ip=10.88.0.2"};
  struct Case {
    std::vector<std::string> extra;  // replace or add to the good flags
    std::string message;             // empty: accepted
  } cases[] = {
      {{}, ""},
      {{"-edge=nohost"}, "-edge nohost: want host:port"},
      {{"-edge-key=abc"}, "-edge-key: invalid WireGuard key"},
      {{"-edge-ip=10.88.0.1/24"}, "-edge-ip \"10.88.0.1/24\": not an IP address"},
      {{"-ip=10.88.0.1"}, "-ip: the site's tunnel address must differ from the edge's"},
      {{"-allow=db:5432,*:80,cache:*"}, ""},
      {{"-allow=db"}, "bad -allow pattern \"db\": want host:port, * for any"},
      {{"-allow=db:99999"}, "bad -allow pattern \"db:99999\": port must be 1-65535 or *"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-smtp=127.0.0.1:2525", "-mail-policy=pol"}, ""},
      {{"-smtp=127.0.0.1:2525"}, "-mail-policy: the mail egress policy for -smtp is needed"},
      {{"-smtp=2525", "-mail-policy=pol"}, "-smtp 2525: want host:port"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {"pellar-site"};
    argv.insert(argv.end(), good.begin(), good.end());
    // The extra flags come last, so a repeated one such as -edge=nohost replaces the good value.
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    std::ostringstream err;
    auto s = parseOptions(argv, err);
    if (c.message.empty()) {
      EXPECT_FALSE(s.exit) << err.str();
    } else {
      // Status 2 tells bad settings from help, which also sets exit but leaves status at 0.
      EXPECT_TRUE(s.exit && s.status == 2) << c.message;
      EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    }
  }
  // Missing settings come from the environment; printing the key needs no other setting.
  std::ostringstream err;
  EXPECT_TRUE(parseOptions({"pellar-site"}, err).exit);
  setenv("PELLAR_SITE_EDGE", "127.0.0.1:51820", 1);
  setenv("PELLAR_SITE_EDGE_KEY", key.c_str(), 1);
  setenv("PELLAR_SITE_EDGE_IP", "10.88.0.1", 1);
  setenv("PELLAR_SITE_IP", "10.88.0.7", 1);
  auto s = parseOptions({"pellar-site"}, err);
  // The variables belong to the whole process, so they are removed right after the call and can't
  // reach a later parseOptions.
  for (auto v : {"PELLAR_SITE_EDGE", "PELLAR_SITE_EDGE_KEY", "PELLAR_SITE_EDGE_IP", "PELLAR_SITE_IP"}) unsetenv(v);
  EXPECT_FALSE(s.exit) << err.str();
  EXPECT_EQ(s.opts.ip, "10.88.0.7");
  // /tmp/k is not opened here: parseOptions just passes the path on, and exit stays false so that
  // main would go on to the key.
  auto p = parseOptions({"pellar-site", "-print-public-key", "-key", "/tmp/k"}, err);
  EXPECT_FALSE(p.exit);
  EXPECT_TRUE(p.opts.printPublicKey);
}

TEST(SiteAllow, Patterns) {
  // DB.local is asked for below in other spellings, which match because both sides are lowered.
  // *:53 fixes the port alone and cache:* the host alone, so cache passes on port 1, while other
  // on port 80 fits no pattern.
  auto pats = *parseAllow("DB.local:5432,*:53,cache:*");
  struct Case {
    const char* host;
    int port;
    bool ok;
  } cases[] = {{"db.local", 5432, true}, {"db.LOCAL", 5432, true}, {"db.local", 5433, false},
               {"anything", 53, true}, {"cache", 1, true}, {"other", 80, false}};
  for (auto& c : cases) EXPECT_EQ(allowed(pats, c.host, c.port), c.ok) << c.host << ":" << c.port;
  EXPECT_TRUE(allowed({}, "x", 1));
}

namespace {

struct Fixture {
  asio::io_context io;
  std::shared_ptr<wg::testing::FakeNet> fnet = std::make_shared<wg::testing::FakeNet>();
  std::shared_ptr<wg::Device> edge, site;
  std::thread runner;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  explicit Fixture(std::string allow = "") {
    auto mk = [&](std::string ip) {
      return *wg::Device::Make(std::make_unique<wg::testing::FakeBackend>(io.get_executor(), fnet,
                                                                          std::make_shared<wg::testing::FakeLog>()),
                               *wg::GenerateKey(), ip, 0);
    };
    edge = mk("10.88.0.1");
    site = mk("10.88.0.2");
    auto pats = *parseAllow(allow);
    asio::co_spawn(io, serveStreams(std::shared_ptr<wg::Listener>(std::move(*site->ListenTCP(":9111"))), pats,
                                    [this]() -> asio::io_context& { return io; }),
                   asio::detached);
    asio::co_spawn(io, serveDatagrams(std::shared_ptr<wg::PacketConn>(std::move(*site->ListenUDP(":9112"))), pats),
                   asio::detached);
    // The guard keeps run() from returning while nothing is ready, since the tests hand in their
    // coroutines later.
    work.emplace(io.get_executor());
    runner = std::thread([this] { io.run(); });
  }
  ~Fixture() {
    // run() returns once the guard is gone and no work is left, so the devices are closed first to
    // end the serving loops. Joining before that would wait forever.
    site->Close();
    edge->Close();
    work.reset();
    runner.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the caller until the coroutine has finished on the runner thread, so calling it from
    // that thread would deadlock.
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

// A target that reads to the end, then answers with what it got and closes.
struct EchoAtEnd {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which port() reads back for the allow list and the
  // header.
  asio::ip::tcp::acceptor a{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  EchoAtEnd() {
    t = std::thread([this] {
      auto s = a.accept();
      std::string got;
      boost::system::error_code ec;
      // Returns when the sender's side is closed, so the answer can't come unless the half-close
      // got through the relay.
      asio::read(s, asio::dynamic_buffer(got), ec);
      asio::write(s, asio::buffer("got:" + got), ec);
    });
  }
  // The thread serves exactly one connection, so a test that never reaches the target would hang
  // here.
  ~EchoAtEnd() { t.join(); }
  int port() const { return a.local_endpoint().port(); }
};


}  // namespace

TEST(SiteStreams, RelayWithHalfCloseAndRefusals) {
  EchoAtEnd target;
  // Port 1 is on the list but is expected to have no listener, which gives the unreachable case
  // below. Port 2 is not on the list.
  Fixture f("127.0.0.1:" + std::to_string(target.port()) + ",127.0.0.1:1");
  // A stream that names an allowed target: the bytes behind the header (in the same write) reach
  // it; the edge half-closes and still gets the whole answer.
  auto got = f.run([&]() -> asio::awaitable<std::string> {
    auto c = co_await f.edge->DialContext(tamsel::net::Context::background(), "tcp", "10.88.0.2:9111");
    if (!c) co_return "dial: " + c.error().msg;
    // Header, newline and first bytes go out in one write, so the site has to hand "hello" on
    // itself; " world" follows in a write of its own.
    auto line = tamsel::tunnel::encodeHeader("tcp", "127.0.0.1", target.port()) + "\nhello";
    co_await (*c)->write(asio::buffer(line));
    co_await (*c)->write(asio::buffer(std::string(" world")));
    (*c)->closeWrite();
    std::string all;
    char buf[256];
    for (;;) {
      auto n = co_await (*c)->read(asio::buffer(buf));
      if (!n) break;
      all.append(buf, *n);
    }
    co_return all;
  }());
  EXPECT_EQ(got, "got:hello world");

  // Not allowed, unreachable, not a header: the stream ends at once (within the edge's 800 ms read).
  struct Case {
    std::string line;
  } cases[] = {{tamsel::tunnel::encodeHeader("tcp", "127.0.0.1", 2) + "\n"},
               {tamsel::tunnel::encodeHeader("tcp", "127.0.0.1", 1) + "\n"},
               {tamsel::tunnel::encodeHeader("udp", "127.0.0.1", 1) + "\n"},
               {"not json\n"}};
  for (auto& c : cases) {
    testing::internal::CaptureStderr();
    auto end = f.run([&]() -> asio::awaitable<std::string> {
      auto s = co_await f.edge->DialContext(tamsel::net::Context::background(), "tcp", "10.88.0.2:9111");
      if (!s) co_return "dial: " + s.error().msg;
      co_await (*s)->write(asio::buffer(c.line));
      char b;
      asio::steady_timer limit(co_await asio::this_coro::executor, 800ms);
      using namespace boost::asio::experimental::awaitable_operators;
      // If the timer finishes first, the site has left the stream open, and index 1 reports that.
      auto r = co_await ((*s)->read(asio::buffer(&b, 1)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return "still open";
      auto& n = std::get<0>(r);
      co_return n ? "data" : "closed";
    }());
    auto logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(end, "closed") << c.line;
    // The count relies on handleStream logging before it closes, so that the line is there when
    // the edge sees the end. It also catches a refusal logged twice.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << c.line << logged;  // one line per refusal
  }
}

TEST(SiteDatagrams, FramedUntilAnsweredOneFlowPerEdgeSource) {
  // A target that answers each datagram with its sender's port and the payload.
  asio::io_context tio;
  asio::ip::udp::socket target(tio, {asio::ip::make_address("127.0.0.1"), 0});
  const int tport = target.local_endpoint().port();
  std::thread echo([&] {
    char b[2048];
    // Three rounds match the three exchanges below, after which the thread ends and can be joined.
    for (int i = 0; i < 3; ++i) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t n = target.receive_from(asio::buffer(b), from, 0, ec);
      if (ec) return;
      // Each flow has its own socket, so the sender's port tells flows apart: 40001:one and
      // 40001:two came over the same one.
      target.send_to(asio::buffer(std::to_string(from.port()) + ":" + std::string(b, n)), from, 0, ec);
    }
  });
  Fixture f;
  auto hdr = tamsel::tunnel::encodeHeader("udp", "127.0.0.1", tport);
  // One zero byte, the header's length with the high byte first, then the header: a length of 300
  // gives 00 01 2C. The zero byte is made by count because the literal "\0" would give an empty
  // string.
  std::string framed = std::string(1, '\0') + char(hdr.size() >> 8) + char(hdr.size() & 0xff) + hdr;
  auto replies = f.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await f.edge->DialContext(tamsel::net::Context::background(), "udp", "10.88.0.2:9112");
    auto b = co_await f.edge->DialContext(tamsel::net::Context::background(), "udp", "10.88.0.2:9112");
    if (!a || !b) co_return out;
    char buf[2048];
    // Waits for the reply before returning, so the flow is connected by the time the bare frame is
    // sent, and the shared buf is free again.
    auto exchange = [&](tamsel::net::Conn& c, std::string d) -> asio::awaitable<void> {
      co_await c.write(asio::buffer(d));
      auto n = co_await c.read(asio::buffer(buf));
      out.push_back(n ? std::string(buf, *n) : "error");
    };
    co_await exchange(**a, framed + "one");
    // A bare frame is enough now that the first datagram has made this source known. The escape
    // stops before the t, which is no hex digit.
    co_await exchange(**a, "\x01two");
    // b has a source of its own that the site doesn't know yet, so it has to start with the
    // header.
    co_await exchange(**b, framed + "three");
    co_return out;
  }());
  echo.join();
  ASSERT_EQ(replies.size(), 3u);
  auto port = [](const std::string& r) { return r.substr(0, r.find(':')); };
  EXPECT_EQ(replies[0].substr(replies[0].find(':')), ":one");
  EXPECT_EQ(replies[1].substr(replies[1].find(':')), ":two");
  EXPECT_EQ(replies[2].substr(replies[2].find(':')), ":three");
  EXPECT_EQ(port(replies[0]), port(replies[1]));  // one flow for the first edge source
  EXPECT_NE(port(replies[0]), port(replies[2]));  // another for the second
}
