// The tunnel in the agent over fake devices that carry tunnel traffic on loopback: the device kept,
// replaced and closed by tunnel address, the peers it is given, the mail policies, dialing sites
// (stream header, datagram framing, the errors), the tunnel health probe, and devices replaced
// while dials run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "tamsel/tunnel/mail.h"
#include "tamsel/tunnel/header.h"
#include "tamsel/wg/device.h"
#include "tamsel/wg/keys.h"
#include "tamsel/wg/testing/fakebackend.h"

namespace asio = boost::asio;
using namespace pellar;
using namespace std::chrono_literals;
namespace wg = tamsel::wg;

namespace {

struct Site {
  std::string id, pub, ip;
};

Site newSite(std::string id, std::string ip) {
  auto k = wg::GenerateKey();
  return {std::move(id), *wg::PublicKey(*k), std::move(ip)};
}

struct Fixture {
  std::string dir;
  std::unique_ptr<Pellar> p;
  std::shared_ptr<wg::testing::FakeNet> fnet = std::make_shared<wg::testing::FakeNet>();
  std::mutex mu;  // guards made
  std::vector<std::pair<std::string, std::shared_ptr<wg::testing::FakeLog>>> made;  // tunnel address, log

  Fixture() {
    char t[] = "/tmp/pellar-tun-XXXXXX";
    dir = mkdtemp(t);
    Config c;
    c.Corvane = "http://127.0.0.1:1";
    c.Token = "t";
    c.DataDir = dir;
    c.TunnelAddr = ":51820";
    auto a = Pellar::New(c);
    EXPECT_TRUE(a) << a.error().msg;
    p = std::move(*a);
    p->setDeviceMaker([this](const std::string& key, const std::string& ip, int64_t port) {
      auto log = std::make_shared<wg::testing::FakeLog>();
      {
        std::lock_guard lk(mu);
        made.emplace_back(ip, log);
      }
      return wg::Device::Make(std::make_unique<wg::testing::FakeBackend>(p->io().get_executor(), fnet, log), key, ip,
                              port);
    });
  }
  ~Fixture() {
    p.reset();
    std::filesystem::remove_all(dir);
  }
  // Applies cfg and returns what it logged.
  std::string apply(const model::EdgeConfig& cfg) {
    testing::internal::CaptureStderr();
    p->apply(cfg);
    return testing::internal::GetCapturedStderr();
  }
  std::shared_ptr<wg::testing::FakeLog> device(size_t i) {
    std::lock_guard lk(mu);
    return i < made.size() ? made[i].second : nullptr;
  }
  size_t devices() {
    std::lock_guard lk(mu);
    return made.size();
  }
  // A device of the site's own on the same fake network.
  std::shared_ptr<wg::Device> siteDevice(const Site& s) {
    auto d = wg::Device::Make(std::make_unique<wg::testing::FakeBackend>(p->io().get_executor(), fnet,
                                                                         std::make_shared<wg::testing::FakeLog>()),
                              *wg::GenerateKey(), s.ip, 0);
    EXPECT_TRUE(d);
    return *d;
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(p->io(), std::move(a), asio::use_future).get();
  }
};

model::EdgeConfig tunnelConfig(std::string ip, const std::vector<Site>& sites) {
  model::EdgeConfig c;
  c.TunnelIP = std::move(ip);
  for (auto& s : sites) c.Peers.push_back({s.id, s.pub, s.ip});
  return c;
}

std::string peerText(const Site& s) {
  return "public_key=" + *wg::toHex(s.pub) + "\nreplace_allowed_ips=true\nallowed_ip=" + s.ip + "/32\n";
}

bool has(const std::string& logged, const std::string& line) { return logged.find(line) != std::string::npos; }

std::shared_ptr<mapState> siteMapping(Pellar& p, std::string site, std::string proto, int64_t port) {
  auto ms = std::make_shared<mapState>();
  ms->b = &p;
  ms->m.ID = "m";
  ms->m.Proto = proto;
  ms->m.Targets.push_back({std::move(site), "db.internal", port});
  ms->health.assign(1, {true, ""});
  return ms;
}

}  // namespace

TEST(Tunnel, DeviceKeptReplacedAndClosedByAddress) {
  Fixture f;
  auto a = newSite("a", "10.88.0.2"), b = newSite("b", "10.88.0.3"), b2 = newSite("b", "10.88.0.3");

  auto logged = f.apply(tunnelConfig("10.88.0.1", {a, b}));
  EXPECT_TRUE(has(logged, "WireGuard up at 10.88.0.1\n")) << logged;
  ASSERT_EQ(f.devices(), 1u);
  auto first = f.device(0)->all();
  ASSERT_EQ(first.size(), 2u);  // creation, then the peers
  std::ifstream kf(f.dir + "/wg.key");
  std::string key;
  kf >> key;
  EXPECT_EQ(first[0], "private_key=" + *wg::toHex(key) + "\nlisten_port=51820\n");
  EXPECT_TRUE(has(first[1], peerText(a)) && has(first[1], peerText(b)));

  // Same address, one site's key changed: the device is kept; only that peer is written.
  logged = f.apply(tunnelConfig("10.88.0.1", {a, b2}));
  EXPECT_FALSE(has(logged, "WireGuard up")) << logged;
  EXPECT_EQ(f.devices(), 1u);
  auto kept = f.device(0)->all();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_FALSE(has(kept[2], peerText(a)));
  EXPECT_TRUE(has(kept[2], "public_key=" + *wg::toHex(b.pub) + "\nremove=true\n"));
  EXPECT_TRUE(has(kept[2], peerText(b2)));

  // A new address: the old device is closed and a new one gets every peer.
  logged = f.apply(tunnelConfig("10.88.0.9", {a, b2}));
  EXPECT_TRUE(has(logged, "WireGuard up at 10.88.0.9\n")) << logged;
  ASSERT_EQ(f.devices(), 2u);
  EXPECT_EQ(f.device(0)->closes.load(), 1);
  auto second = f.device(1)->all();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(has(second[1], peerText(a)) && has(second[1], peerText(b2)));

  // A prefix length: logged; the device is gone and the peers of this run are not taken.
  auto c = newSite("c", "10.88.0.4");
  logged = f.apply(tunnelConfig("10.88.0.9/24", {c}));
  EXPECT_TRUE(has(logged, "bad tunnel address \"10.88.0.9/24\": ")) << logged;
  EXPECT_EQ(f.device(1)->closes.load(), 1);
  EXPECT_EQ(f.p->peerIP.count("c"), 0u);
  EXPECT_EQ(f.p->peerIP.count("a"), 1u);

  // No address: no device, and a site target is not connected.
  f.apply(tunnelConfig("10.88.0.1", {a}));
  ASSERT_EQ(f.devices(), 3u);
  f.apply(tunnelConfig("", {a}));
  EXPECT_EQ(f.device(2)->closes.load(), 1);
  EXPECT_EQ(f.devices(), 3u);
  auto r = f.run(siteMapping(*f.p, "a", "tcp", 5432)->dialOff("tcp", -1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "site is not connected");
}

TEST(Tunnel, StartFailuresAndPeerNotes) {
  Fixture f;
  f.p->setDeviceMaker([](const std::string&, const std::string&, int64_t) -> tamsel::Result<std::shared_ptr<wg::Device>> {
    return tamsel::fail("listen udp :51820: bind: address already in use");
  });
  auto a = newSite("a", "10.88.0.2");
  auto logged = f.apply(tunnelConfig("10.88.0.1", {a}));
  EXPECT_TRUE(has(logged, "start WireGuard: listen udp :51820: bind: address already in use\n")) << logged;
  EXPECT_EQ(f.p->peerIP.count("a"), 0u);  // the run ended before the peers

  Fixture g;
  g.apply(tunnelConfig("10.88.0.1", {}));
  g.device(0)->failNext = "public_key: invalid";
  logged = g.apply(tunnelConfig("10.88.0.1", {a}));
  EXPECT_TRUE(has(logged, "peers: public_key: invalid\n")) << logged;
  // The mail listener on the device's port 9113 is taken: a second one cannot be opened there.
  auto dev = g.p->tun;
  ASSERT_TRUE(dev);
  auto again = dev->ListenTCP(":9113");
  EXPECT_FALSE(again);
}

TEST(Tunnel, MailPoliciesStartChecksOnlyWhenTheirSignatureChanges) {
  Fixture f;
  auto cfg = tunnelConfig("", {});
  model::MailPolicy pol;
  pol.ID = "p1";
  pol.HeloName = "mail.example.com";
  pol.RatePerMinute = 10;
  cfg.MailEgress.push_back(pol);
  struct Step {
    const char* what;
    std::function<void(model::EdgeConfig&)> change;
    int starts;
  } steps[] = {
      {"first policies", [](auto&) {}, 1},
      {"the same again", [](auto&) {}, 1},
      {"a rate is not in the signature", [](auto& c) { c.MailEgress[0].RatePerMinute = 99; }, 1},
      {"a HELO name is", [](auto& c) { c.MailEgress[0].HeloName = "mx.example.com"; }, 2},
      {"no policies: stored, no checks", [](auto& c) { c.MailEgress.clear(); }, 2},
  };
  for (auto& s : steps) {
    s.change(cfg);
    f.apply(cfg);
    EXPECT_EQ(f.p->mailCheckStarts(), s.starts) << s.what;
    std::lock_guard lk(f.p->mu);
    EXPECT_EQ(f.p->mailSig, mailPolicySig(f.p->mail)) << s.what;
    EXPECT_EQ(f.p->mail.size(), cfg.MailEgress.size()) << s.what;
  }
  EXPECT_EQ(f.p->mailSig, "");
}

TEST(Tunnel, DialsThroughTheSite) {
  Fixture f;
  auto a = newSite("a", "10.88.0.2");
  f.apply(tunnelConfig("10.88.0.1", {a}));
  auto site = f.siteDevice(a);

  // Nothing listens on the site's stream port yet.
  auto ms = siteMapping(*f.p, "a", "tcp", 5430);
  auto r = f.run(ms->dialOff("tcp", -1, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "site is not reachable through the tunnel");

  // Streams: the header line with the offset port comes before any other byte.
  auto streams = site->ListenTCP(":9111");
  ASSERT_TRUE(streams) << streams.error().msg;
  auto got = f.run([&]() -> asio::awaitable<std::string> {
    auto d = co_await ms->dialOff("tcp", -1, 2);
    if (!d) co_return "dial: " + d.error().msg;
    if (!d->tunnel) co_return "not a tunnel stream";
    co_await d->conn->write(asio::buffer(std::string("PING")));
    auto c = co_await (*streams)->accept();
    if (!c) co_return "accept: " + c.error().msg;
    std::string all;
    char buf[256];
    while (all.size() < 49) {
      auto n = co_await (*c)->read(asio::buffer(buf));
      if (!n) break;
      all.append(buf, *n);
    }
    co_return all;
  }());
  EXPECT_EQ(got, "{\"proto\":\"tcp\",\"host\":\"db.internal\",\"port\":5432}\nPING");

  // Datagrams: framed with the header until the first reply, then short.
  auto dgrams = site->ListenUDP(":9112");
  ASSERT_TRUE(dgrams) << dgrams.error().msg;
  auto frames = f.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto d = co_await siteMapping(*f.p, "a", "udp", 53)->dialOff("udp", -1, 0);
    if (!d) co_return std::vector<std::string>{"dial: " + d.error().msg};
    char buf[256];
    co_await d->conn->write(asio::buffer(std::string("q1")));
    auto got = co_await (*dgrams)->readFrom(asio::buffer(buf));
    if (!got) co_return std::vector<std::string>{"read: " + got.error().msg};
    out.emplace_back(buf, got->first);
    (void)(*dgrams)->writeTo(asio::buffer(std::string("answer")), got->second);
    auto n = co_await d->conn->read(asio::buffer(buf));
    out.emplace_back(buf, n ? *n : 0);
    co_await d->conn->write(asio::buffer(std::string("q2")));
    got = co_await (*dgrams)->readFrom(asio::buffer(buf));
    out.emplace_back(buf, got ? got->first : 0);
    d->conn->close();
    co_return out;
  }());
  auto hdr = tamsel::tunnel::encodeHeader("udp", "db.internal", 53);
  ASSERT_EQ(frames.size(), 3u) << frames[0];
  EXPECT_EQ(frames[0], std::string("\x00", 1) + char(0) + char(hdr.size()) + hdr + "q1");
  EXPECT_EQ(frames[1], "answer");
  EXPECT_EQ(frames[2], "\x01q2");

  // The edge's mail port speaks the mail egress protocol: a site asking for a policy it may not
  // use gets the refusal, and the connection ends.
  auto mailEnd = f.run([&]() -> asio::awaitable<std::string> {
    auto c = co_await site->DialContext(tamsel::net::Context::background(), "tcp", "10.88.0.1:9113");
    if (!c) co_return "dial: " + c.error().msg;
    co_await (*c)->write(asio::buffer(std::string("{\"op\":\"rcpt\",\"egress\":\"nope\",\"to\":\"b@example.net\"}\n")));
    std::string all;
    char b[512];
    for (;;) {
      auto n = co_await (*c)->read(asio::buffer(b));
      if (!n) co_return n.error().code == asio::error::eof ? all + "<eof>" : all + "<" + n.error().msg + ">";
      all.append(b, *n);
    }
  }());
  EXPECT_EQ(mailEnd, tamsel::tunnel::encodeMailReply(554, "5.7.1 not allowed: this site may not use that mail egress") + "<eof>");
}

TEST(Tunnel, HealthProbeReadsTheSiteStream) {
  Fixture f;
  auto a = newSite("a", "10.88.0.2");
  f.apply(tunnelConfig("10.88.0.1", {a}));
  auto site = f.siteDevice(a);
  auto streams = site->ListenTCP(":9111");
  ASSERT_TRUE(streams);
  auto ms = siteMapping(*f.p, "a", "tcp", 5432);
  // closeAtOnce: the site could not reach the target; otherwise it keeps the stream open.
  for (bool closeAtOnce : {true, false}) {
    std::vector<tamsel::net::ConnPtr> held;
    asio::co_spawn(f.p->io(), [&]() -> asio::awaitable<void> {
      auto c = co_await (*streams)->accept();
      if (!c) co_return;
      if (closeAtOnce) {
        (*c)->close();
      } else {
        held.push_back(std::move(*c));
      }
    }, asio::detached);
    auto [ok, detail] = f.run(ms->check(f.p->ctx(), 0));
    EXPECT_EQ(ok, !closeAtOnce);
    EXPECT_EQ(detail, closeAtOnce ? "the site couldn't connect to the target" : "");
    f.run([&]() -> asio::awaitable<int> { held.clear(); co_return 0; }());
  }
}

// Dials run on every I/O thread while applies flip the tunnel address: each dial ends with a
// connection or a clean error, and no device is freed under a dial (ASan watches).
TEST(Tunnel, DevicesReplacedWhileDialsRun) {
  Fixture f;
  auto a = newSite("a", "10.88.0.2");
  f.apply(tunnelConfig("10.88.0.1", {a}));
  auto site = f.siteDevice(a);
  auto l = site->ListenTCP(":9111");
  ASSERT_TRUE(l);
  std::shared_ptr<wg::Listener> streams(std::move(*l));  // held by the accept loop to its end
  std::atomic<bool> stop{false};
  asio::co_spawn(f.p->io(), [](std::shared_ptr<wg::Listener> streams) -> asio::awaitable<void> {
    for (;;) {
      auto c = co_await streams->accept();
      if (!c) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, [](tamsel::net::ConnPtr c) -> asio::awaitable<void> {
        char buf[256];
        while (co_await c->read(asio::buffer(buf))) {
        }
        c->close();
      }(std::move(*c)), asio::detached);
    }
  }(streams), asio::detached);

  std::mutex otherMu;
  std::string otherText;
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> dialers;
  for (int t = 0; t < 3; ++t)
    dialers.emplace_back([&] {
      auto ms = siteMapping(*f.p, "a", "tcp", 5432);
      while (!stop) {
        auto r = f.run(ms->dialOff("tcp", -1, 0));
        if (r) {
          ++ok;
          r->conn->close();
        } else if (r.error().msg == "site is not connected" || r.error().msg == "site is not reachable through the tunnel") {
          ++refused;
        } else if (r.error().msg.find("broken pipe") == std::string::npos) {
          ++other;  // a header write cut by the device's close reads "broken pipe"
          std::lock_guard lk(otherMu);
          otherText = r.error().msg;
        }
      }
    });
  const char* ips[] = {"10.88.0.1", "10.88.0.5", ""};
  for (int i = 0; i < 60; ++i) {
    f.apply(tunnelConfig(ips[i % 3], {a}));
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  for (auto& t : dialers) t.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(other.load(), 0) << otherText;
  streams->close();
}
