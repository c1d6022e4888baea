// The agent's own rules without a control plane: target order and dialing, host routing, listen
// keys, the key file, and what apply makes of configurations (listeners per key and port, kept and
// replaced states, status texts of ports that cannot be opened).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "tamsel/http/test_server.h"
#include "tamsel/testing/ports.h"
#include "tamsel/wg/keys.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace pellar;
using namespace std::chrono_literals;

namespace {
std::string tempDir() {
  char t[] = "/tmp/pellar-test-XXXXXX";
  return mkdtemp(t);
}

std::unique_ptr<Pellar> newAgent(const std::string& dir) {
  Config c;
  c.Corvane = "http://127.0.0.1:1";  // nothing listens: reports fail quietly
  c.Token = "t";
  c.DataDir = dir;
  auto p = Pellar::New(c);
  EXPECT_TRUE(p) << p.error().msg;
  return std::move(*p);
}

model::Target target(std::string site, std::string host, int64_t port) { return {std::move(site), std::move(host), port}; }

model::Mapping mapping(std::string id, std::string proto, int64_t port, int64_t portEnd = 0,
                       std::vector<model::Target> targets = {}) {
  model::Mapping m;
  m.ID = std::move(id);
  m.Proto = std::move(proto);
  m.BindIP = "127.0.0.1";
  m.Port = port;
  m.PortEnd = portEnd;
  m.HealthSeconds = -1;
  for (auto& t : targets) m.Targets.push_back(t);
  return m;
}

// A base port below the ephemeral range where base+o is free (TCP and UDP) for every o, taken
// from a block that no other test process picks from.
int64_t freeBase(const std::vector<int>& offsets) {
  int span = 1;
  for (int o : offsets) span = std::max(span, o + 1);
  return tamsel::testing::reservePorts(span);
}

// freeBase for the n ports base..base+n-1.
int64_t freeRun(int n) { return freeBase({n - 1}); }

// Keeps every I/O thread of p busy for d, from the time this returns.
void holdIoThreads(Pellar& p, std::chrono::milliseconds d) {
  std::atomic<size_t> held{0};
  for (size_t i = 0; i < p.ioCount(); ++i)
    asio::post(p.ioAt(i), [&held, d] {
      ++held;
      std::this_thread::sleep_for(d);
    });
  while (held < p.ioCount()) std::this_thread::yield();
}


template <class T>
T runOn(Pellar& p, asio::awaitable<T> a) {
  return asio::co_spawn(p.io(), std::move(a), asio::use_future).get();
}

// A port nothing listens on.
int64_t closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}
}  // namespace

TEST(Order, RotationAndHealth) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  auto ms = std::make_shared<mapState>();
  ms->m = mapping("m", "tcp", 1, 0, {target("a", "h", 1), target("a", "h", 2), target("a", "h", 3)});
  ms->health.assign(3, {true, ""});
  using V = std::vector<size_t>;
  EXPECT_EQ(ms->order(), (V{0, 1, 2}));
  EXPECT_EQ(ms->order(), (V{1, 2, 0}));
  EXPECT_EQ(ms->order(), (V{2, 0, 1}));
  EXPECT_EQ(ms->order(), (V{0, 1, 2}));

  ms->rr = 1;
  ms->health[1].Healthy = false;
  EXPECT_EQ(ms->order(), (V{2, 0, 1}));
  ms->health.assign(3, {false, "down"});
  ms->rr = 2;
  EXPECT_EQ(ms->order(), (V{2, 0, 1}));

  // first() is the head of the order the same turn would give, without the rest.
  for (auto healthy : {std::vector<bool>{true, false, true}, std::vector<bool>{false, false, false}}) {
    for (uint64_t turn = 0; turn < 3; ++turn) {
      for (size_t i = 0; i < 3; ++i) ms->health[i].Healthy = healthy[i];
      ms->rr = turn;
      const auto head = ms->order().front();
      ms->rr = turn;
      EXPECT_EQ(ms->first(), static_cast<int64_t>(head)) << turn;
    }
  }

  auto empty = std::make_shared<mapState>();
  EXPECT_TRUE(empty->order().empty());
  EXPECT_EQ(empty->first(), -1);
}

TEST(Dial, OrderPreferredOffsetAndErrors) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  model::EdgeConfig cfg;
  cfg.Local.push_back("home");
  p->apply(cfg);

  int64_t ports[3] = {closedPort(), closedPort(), closedPort()};
  auto ms = std::make_shared<mapState>();
  ms->b = p.get();
  ms->m = mapping("m", "tcp", 1, 0,
                  {target("home", "127.0.0.1", ports[0]), target("home", "127.0.0.1", ports[1]),
                   target("home", "127.0.0.1", ports[2])});
  ms->health.assign(3, {true, ""});
  // Preferred 2 over the order [0,1,2]: 2, 0, 1 are tried; the error is the last one's (1).
  auto r = runOn(*p, ms->dialOff("tcp", 2, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "dial tcp 127.0.0.1:" + std::to_string(ports[1]) + ": connect: connection refused");

  // The port offset is added to the target's port.
  auto one = std::make_shared<mapState>();
  one->b = p.get();
  one->m = mapping("o", "tcp", 1, 0, {target("home", "127.0.0.1", ports[0] - 3)});
  one->health.assign(1, {true, ""});
  r = runOn(*p, one->dialOff("tcp", -1, 3));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find(":" + std::to_string(ports[0]) + ":"), std::string::npos) << r.error().msg;

  // A site that is neither local nor in the tunnel; a mapping without targets.
  auto remote = std::make_shared<mapState>();
  remote->b = p.get();
  remote->m = mapping("r", "tcp", 1, 0, {target("far", "10.0.0.1", 80)});
  remote->health.assign(1, {true, ""});
  r = runOn(*p, remote->dialOff("tcp", -1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "site is not connected");
  auto none = std::make_shared<mapState>();
  none->b = p.get();
  r = runOn(*p, none->dialOff("tcp", -1, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "mapping has no targets");
}

TEST(Names, RouteHostOnlyListenKeyTunnelPort) {
  auto mk = [](std::string host) {
    auto ms = std::make_shared<mapState>();
    ms->m.Hostname = std::move(host);
    return ms;
  };
  MapSet set{mk("*.y.z"), mk("a.y.z"), mk("*.b.y.z"), mk("")};
  struct { const char* name; int want; } routes[] = {
      {"A.Y.Z.", 1}, {"a.y.z", 1}, {"b.y.z", 0}, {"x.b.y.z", 0}, {"y.z", -1}, {".y.z", -1}, {"", 3}, {"other", -1},
  };
  for (auto& c : routes) {
    auto got = route(set, c.name);
    if (c.want < 0) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      EXPECT_EQ(got, set[c.want]) << c.name;
    }
  }
  struct { const char* in; const char* out; } hosts[] = {
      {"Example.COM:8080", "example.com"}, {"[::1]:443", "::1"}, {"[::1]", "::1"}, {"a.b", "a.b"}, {"::1:80", "::1:80"},
  };
  for (auto& c : hosts) EXPECT_EQ(hostOnly(c.in), c.out) << c.in;

  auto m = mapping("m", "tls", 443);
  EXPECT_EQ(listenKey(m, 443), "tcp|127.0.0.1:443");
  m.BindIP = "::1";
  EXPECT_EQ(listenKey(m, 8443), "tcp|[::1]:8443");
  m.Proto = "udp";
  m.BindIP = "";
  EXPECT_EQ(listenKey(m, 53), "udp|:53");

  struct { const char* in; int64_t port; } tp[] = {{":51820", 51820}, {"0.0.0.0:7", 7}, {"[::]:9", 9}, {"51820", 0}, {":x", 0}, {":", 0}};
  for (auto& c : tp) EXPECT_EQ(tunnelPort(c.in), c.port) << c.in;
}

TEST(KeyFile, CreateReplaceKeepAndReject) {
  auto dir = tempDir();
  auto path = dir + "/sub/wg.key";
  auto k = loadOrCreateKey(path);
  ASSERT_TRUE(k) << k.error().msg;
  EXPECT_EQ(k->size(), 44u);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ofstream(path) << "\n";  // only a line feed: replaced
  auto k2 = loadOrCreateKey(path);
  ASSERT_TRUE(k2);
  EXPECT_EQ(k2->size(), 44u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, *k2 + "\n");

  std::ofstream(path) << "  " << *k2 << " \n\n";  // blanks around a key: used, not rewritten
  auto k3 = loadOrCreateKey(path);
  ASSERT_TRUE(k3);
  EXPECT_EQ(*k3, *k2);
  std::ifstream in2(path);
  std::string text2((std::istreambuf_iterator<char>(in2)), {});
  EXPECT_EQ(text2, "  " + *k2 + " \n\n");

  std::ofstream(dir + "/bad/wg.key") << "x";
  fs::create_directories(dir + "/bad");
  std::ofstream(dir + "/bad/wg.key") << "not-a-key\n";
  Config c;
  c.DataDir = dir + "/bad";
  auto p = Pellar::New(c);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().msg, "invalid WireGuard private key");
  fs::remove_all(dir);
}

// What the key file may be: a FIFO, a device or an over-long file is refused at once (never waited
// on or read whole); a key others can read is used, with a warning, its mode untouched; failures
// name the key file in lower-case texts.
TEST(KeyFile, RefusedKindsWarningAndTexts) {
  auto dir = tempDir();
  auto key = tamsel::wg::GenerateKey().value();
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the key path
    std::string want;                   // error text; empty: the key is used
  } cases[] = {
      {"fifo", [&] { auto p = dir + "/fifo/wg.key"; fs::create_directories(dir + "/fifo"); mkfifo(p.c_str(), 0600); return p; },
       "read " + dir + "/fifo/wg.key: not a regular file"},
      {"device", [&] { auto p = dir + "/dev/wg.key"; fs::create_directories(dir + "/dev"); fs::create_symlink("/dev/zero", p); return p; },
       "read " + dir + "/dev/wg.key: not a regular file"},
      {"over 4 KiB", [&] { auto p = dir + "/long/wg.key"; fs::create_directories(dir + "/long"); std::ofstream(p) << key << std::string(5000, ' '); return p; },
       "invalid WireGuard private key"},
      {"temporary file blocked", [&] { auto p = dir + "/tmp/wg.key"; fs::create_directories(p + ".tmp"); return p; },
       "write " + dir + "/tmp/wg.key: is a directory"},
      {"directory through a file", [&] { std::ofstream(dir + "/plain") << ""; return dir + "/plain/sub/wg.key"; },
       "mkdir " + dir + "/plain/sub: not a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = loadOrCreateKey(c.make());
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().msg, c.want);
  }

  auto open = dir + "/open/wg.key";
  fs::create_directories(dir + "/open");
  std::ofstream(open) << key << "\n";
  ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  testing::internal::CaptureStderr();
  auto k = loadOrCreateKey(open);
  auto logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(k) << k.error().msg;
  EXPECT_EQ(*k, key);
  EXPECT_NE(logged.find("key file " + open + " is readable by group or others (mode 0644)"), std::string::npos) << logged;
  struct stat st{};
  ASSERT_EQ(stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  fs::remove_all(dir);
}

TEST(Apply, RangesSharedKeysKeptAndReplaced) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  const int64_t base = freeBase({0, 1, 2, 10, 20});
  ASSERT_NE(base, 0);
  model::EdgeConfig cfg;
  cfg.Local.push_back("home");
  cfg.Mappings.push_back(mapping("range", "tcp", base, base + 2, {target("home", "127.0.0.1", 9)}));
  cfg.Mappings.push_back(mapping("u", "udp", base + 10, 0, {target("home", "127.0.0.1", 9)}));
  auto web1 = mapping("w1", "http", base + 20);
  web1.Hostname = "a.example";
  auto web2 = mapping("w2", "http", base + 20);
  web2.Hostname = "b.example";
  cfg.Mappings.push_back(web1);
  cfg.Mappings.push_back(web2);
  p->apply(cfg);

  decltype(p->listeners) ls;
  std::shared_ptr<mapState> rangeState, udpState;
  {
    std::lock_guard lk(p->mu);
    ls = p->listeners;
    rangeState = p->maps["range"];
    udpState = p->maps["u"];
    for (auto& [id, st] : p->status) EXPECT_EQ(st, "") << id;
  }
  auto key = [&](int64_t port, const char* proto = "tcp") { return std::string(proto) + "|127.0.0.1:" + std::to_string(port); };
  ASSERT_EQ(ls.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ls.count(key(base + i)));
    EXPECT_EQ(ls[key(base + i)]->off(), i);
  }
  ASSERT_TRUE(ls.count(key(base + 10, "udp")));
  ASSERT_TRUE(ls.count(key(base + 20)));
  EXPECT_EQ(ls[key(base + 20)]->snapshot()->size(), 2u);

  // Only the epoch changes: every state and listener is kept.
  cfg.Mappings[0].AuthEpoch = 5;
  p->apply(cfg);
  {
    std::lock_guard lk(p->mu);
    EXPECT_EQ(p->maps["range"], rangeState);
    EXPECT_EQ(p->maps["range"]->epoch.load(), 5);
    EXPECT_EQ(p->listeners[key(base)], ls[key(base)]);
  }

  // A changed name makes a new state on the kept listener; a new UDP first target replaces the
  // UDP listener; tcp -> tls on the same port replaces the raw relay.
  cfg.Mappings[0].Name = "renamed";
  cfg.Mappings[1].Targets[0].Port = 10;
  cfg.Mappings[0].Proto = "tls";
  p->apply(cfg);
  {
    std::lock_guard lk(p->mu);
    EXPECT_NE(p->maps["range"], rangeState);
    EXPECT_NE(p->maps["u"], udpState);
    EXPECT_NE(p->listeners[key(base + 10, "udp")], ls[key(base + 10, "udp")]);
    EXPECT_NE(p->listeners[key(base)], ls[key(base)]);
    EXPECT_EQ(p->listeners[key(base)]->kind(), "tls");
    EXPECT_TRUE(ls[key(base)]->closed());
  }
  cfg.Mappings[0].Name = "again";  // same kind, offset and key: the listener takes the new set
  p->apply(cfg);
  std::shared_ptr<listener> tlsListener;
  {
    std::lock_guard lk(p->mu);
    tlsListener = p->listeners[key(base)];
  }
  cfg.Mappings.erase(cfg.Mappings.begin());
  p->apply(cfg);
  {
    std::lock_guard lk(p->mu);
    EXPECT_FALSE(p->maps.count("range"));
    EXPECT_FALSE(p->listeners.count(key(base)));
    EXPECT_TRUE(tlsListener->closed());
  }
  fs::remove_all(dir);
}

TEST(Apply, PortInUseStatusTexts) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  asio::io_context io;
  const int64_t base = freeBase({0, 10, 11, 12, 20});
  ASSERT_NE(base, 0);
  auto hold = [&](int64_t port) {
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    return a;
  };
  auto holder1 = hold(base), holder2 = hold(base + 10);
  const auto p1 = static_cast<unsigned short>(base), p2 = static_cast<unsigned short>(base + 10);
  model::EdgeConfig cfg;
  cfg.Mappings.push_back(mapping("a", "tcp", p1));
  cfg.Mappings.push_back(mapping("b", "tcp", p1));
  auto multi = mapping("c", "tcp", p2);
  cfg.Mappings.push_back(multi);
  auto other = mapping("d", "tcp", base + 20);
  cfg.Mappings.push_back(other);
  p->apply(cfg);
  const std::string inUse = ": bind: address already in use";
  {
    std::lock_guard lk(p->mu);
    auto want1 = "port " + std::to_string(p1) + ": listen tcp 127.0.0.1:" + std::to_string(p1) + inUse;
    EXPECT_EQ(p->status["a"], want1);
    EXPECT_EQ(p->status["b"], want1);
    EXPECT_EQ(p->status["d"], "");
    EXPECT_EQ(p->listeners.size(), 1u);
  }
  // A range over two held ports: the second failure appends " (and others)" once.
  cfg.Mappings.clear();
  holder1.close();
  auto h3 = hold(p2 + 1), h4 = hold(p2 + 2);
  cfg.Mappings.push_back(mapping("r", "tcp", p2, p2 + 2));
  p->apply(cfg);
  {
    std::lock_guard lk(p->mu);
    auto st = p->status["r"];
    EXPECT_EQ(st, "port " + std::to_string(p2) + ": listen tcp 127.0.0.1:" + std::to_string(p2) + inUse + " (and others)");
  }
  // Freed: the next apply (the retry loop's) takes the port.
  holder2.close();
  h3.close();
  h4.close();
  p->apply(cfg);
  {
    std::lock_guard lk(p->mu);
    EXPECT_EQ(p->status["r"], "");
    EXPECT_EQ(p->listeners.size(), 3u);
  }
  fs::remove_all(dir);
}

TEST(Apply, PortsOutOfBoundsOpenNothing) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  const int64_t base = freeBase({0, 1});
  ASSERT_NE(base, 0);
  const int64_t top = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* proto;
    int64_t port, portEnd;
    std::string text;
  };
  const Case cases[] = {
      {"tcp", 0, 0, "port 0 is out of bounds"},
      {"udp", 0, 0, "port 0 is out of bounds"},
      {"tcp", -1, 0, "port -1 is out of bounds"},
      {"tcp", 70000, 0, "port 70000 is out of bounds"},
      {"tcp", 70000, 5, "port 70000 is out of bounds"},  // an end below the port: a single port
      {"tcp", 1000, 2000000, "port range 1000-2000000 is out of bounds"},
      {"udp", -5, 10, "port range -5-10 is out of bounds"},
      {"tcp", top, 0, "port 9223372036854775807 is out of bounds"},
      {"tcp", top - 1, top, "port range 9223372036854775806-9223372036854775807 is out of bounds"},
      {"tcp", 65535, top, "port range 65535-9223372036854775807 is out of bounds"},
  };
  model::EdgeConfig cfg;
  for (size_t i = 0; i < std::size(cases); ++i)
    cfg.Mappings.push_back(mapping("bad" + std::to_string(i), cases[i].proto, cases[i].port, cases[i].portEnd));
  auto good = mapping("good", "tcp", base, base + 1);
  cfg.Mappings.push_back(good);
  p->apply(cfg);
  {
    std::lock_guard lk(p->mu);
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(p->status["bad" + std::to_string(i)], cases[i].text) << i;
      EXPECT_TRUE(p->maps.count("bad" + std::to_string(i))) << i;  // still reported
    }
    EXPECT_EQ(p->status["good"], "");
    std::set<std::string> keys;
    for (auto& [k, l] : p->listeners) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"tcp|127.0.0.1:" + std::to_string(base),
                                           "tcp|127.0.0.1:" + std::to_string(base + 1)}));
  }
  fs::remove_all(dir);
}

TEST(Apply, DuplicateIDsTheLaterEntryWins) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  const int64_t base = freeBase({0, 1});
  ASSERT_NE(base, 0);
  const int64_t echo = closedPort();
  model::EdgeConfig cfg;
  cfg.Local.push_back("home");
  cfg.Mappings.push_back(mapping("x", "tcp", base, 0, {target("home", "127.0.0.1", echo)}));
  cfg.Mappings.push_back(mapping("x", "tcp", base + 1, 0, {target("home", "127.0.0.1", echo)}));
  auto key = [&](int64_t port) { return "tcp|127.0.0.1:" + std::to_string(port); };
  std::shared_ptr<mapState> first;
  for (int round = 0; round < 2; ++round) {  // the second apply is the retry loop's: nothing changes
    p->apply(cfg);
    std::lock_guard lk(p->mu);
    ASSERT_EQ(p->maps.size(), 1u);
    EXPECT_EQ(p->maps["x"]->m.Port, base + 1);
    if (round == 0) first = p->maps["x"];
    EXPECT_EQ(p->maps["x"], first) << "state kept across applies";
    EXPECT_EQ(p->status["x"], "");
    ASSERT_EQ(p->listeners.size(), 1u);
    ASSERT_TRUE(p->listeners.count(key(base + 1)));
    EXPECT_EQ(p->listeners[key(base + 1)]->snapshot()->front(), first);
  }
  // The later entry's port is the one served; the earlier one's is not open.
  asio::io_context io;
  auto connect = [&](int64_t port) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
  };
  EXPECT_TRUE(connect(base + 1));
  EXPECT_FALSE(connect(base));
  fs::remove_all(dir);
}

TEST(Poll, AnswerBodiesAreBounded) {
  tamsel::http::testserver::TempDir dir;
  const std::string noise(10 << 20, 'n');
  std::string errBody = "  \n" + std::string(600, 'a') + noise;
  std::atomic<int> calls{0};
  auto cp = tamsel::http::testserver::TestServer::tcp([&](const tamsel::http::testserver::SeenRequest&) {
    int n = calls++;
    if (n == 0) return tamsel::http::testserver::Reply{403, errBody};
    if (n == 1) return tamsel::http::testserver::Reply{204};
    return tamsel::http::testserver::Reply{200, "[" + std::string(kConfigMax, ' ') + "]"};
  });
  Config c;
  c.Corvane = cp->url("");
  c.Token = "t";
  c.DataDir = dir.path();
  auto p = Pellar::New(c);
  ASSERT_TRUE(p) << p.error().msg;
  auto err = (*p)->fetchConfig(net::Context::background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().msg, "corvane said 403: " + std::string(512 - 3, 'a'));
  // The rest of that body was left unread, so its connection was dropped rather than kept.
  auto none = (*p)->fetchConfig(net::Context::background());
  ASSERT_TRUE(none) << none.error().msg;
  EXPECT_FALSE(*none);
  EXPECT_EQ(cp->connections(), 2);
  auto big = (*p)->fetchConfig(net::Context::background());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().msg.find("response body larger than " + std::to_string(kConfigMax) + " bytes"),
            std::string::npos)
      << big.error().msg;
}

TEST(Apply, StatesFollowTheirIDAcrossReorders) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  const int64_t base = freeBase({0, 1, 2, 5});
  ASSERT_NE(base, 0);
  model::EdgeConfig cfg;
  for (int i = 0; i < 3; ++i) cfg.Mappings.push_back(mapping("m" + std::to_string(i), "tcp", base + i));
  auto statesNow = [&] {
    std::lock_guard lk(p->mu);
    std::map<std::string, std::shared_ptr<mapState>> out(p->maps.begin(), p->maps.end());
    for (auto& [k, l] : p->listeners) EXPECT_EQ(l->snapshot()->front()->m.Port + l->off(), std::stoll(k.substr(k.rfind(':') + 1))) << k;
    return out;
  };
  p->apply(cfg);
  auto before = statesNow();
  std::swap(cfg.Mappings[0], cfg.Mappings[2]);  // reordered: every state kept
  cfg.Mappings[1].AuthEpoch = 3;               // an epoch alone keeps its state too
  p->apply(cfg);
  auto after = statesNow();
  EXPECT_EQ(after, before);
  EXPECT_EQ(after["m1"]->epoch.load(), 3);
  // Same place, same ID, another port: a new state on the new port.
  cfg.Mappings[1].Port = base + 5;
  cfg.Mappings[1].PortEnd = 0;
  cfg.Mappings.pop_back();  // m0 goes
  p->apply(cfg);
  after = statesNow();
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after["m2"], before["m2"]);
  EXPECT_NE(after["m1"], before["m1"]);
  EXPECT_EQ(after["m1"]->m.Port, base + 5);
  fs::remove_all(dir);
}

// A configuration with many new listeners opens them side by side; what failed is still told in
// key order.
TEST(Apply, ManyNewListenersOpenTogether) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  const int64_t base = freeRun(120);
  ASSERT_NE(base, 0);
  asio::io_context io;
  auto hold = [&](int64_t port) {
    return asio::ip::tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  };
  auto h1 = hold(base + 50), h2 = hold(base + 70);
  model::EdgeConfig cfg;
  cfg.Mappings.push_back(mapping("r", "tcp", base, base + 99));
  cfg.Mappings.push_back(mapping("s", "tcp", base + 100, base + 119));
  p->apply(cfg);
  std::lock_guard lk(p->mu);
  EXPECT_EQ(p->listeners.size(), 118u);
  for (int o = 0; o < 120; ++o) {
    auto it = p->listeners.find("tcp|127.0.0.1:" + std::to_string(base + o));
    if (o == 50 || o == 70) {
      EXPECT_EQ(it, p->listeners.end()) << o;
      continue;
    }
    ASSERT_NE(it, p->listeners.end()) << o;
    EXPECT_EQ(it->second->off(), o < 100 ? o : o - 100);
  }
  EXPECT_EQ(p->status["r"], "port " + std::to_string(base + 50) + ": listen tcp 127.0.0.1:" + std::to_string(base + 50) +
                                ": bind: address already in use (and others)");
  EXPECT_EQ(p->status["s"], "");
  fs::remove_all(dir);
}

// A batch's listeners join their threads after the apply: each one serves (a client without a
// target is accepted and closed), and one closed before its accept task could start still frees
// its port.
TEST(Apply, BatchListenersServeAndFreeTheirPortsWhenClosedFirst) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  const int64_t base = freeRun(160);
  ASSERT_NE(base, 0);
  asio::io_context io;
  auto port = [&](int o) { return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(base + o)); };
  model::EdgeConfig cfg;
  cfg.Mappings.push_back(mapping("a", "tcp", base, base + 79));
  p->apply(cfg);
  for (int o : {0, 41, 79}) {
    asio::ip::tcp::socket c(io);
    c.connect(port(o));
    timeval limit{10, 0};  // a listener that never starts leaves the read waiting
    ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    boost::system::error_code ec;
    c.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << o << ": " << ec.message();
  }
  // Every I/O thread busy: the next batch's accept tasks are queued behind, and the configuration
  // after it closes those listeners before the tasks run.
  holdIoThreads(*p, 300ms);
  cfg.Mappings = {mapping("b", "tcp", base + 80, base + 159)};
  p->apply(cfg);
  cfg.Mappings.clear();
  p->apply(cfg);
  for (size_t i = 0; i < p->ioCount(); ++i) asio::post(p->ioAt(i), asio::use_future).get();
  for (int o = 0; o < 160; ++o) {
    asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);  // past the served ports' TIME_WAIT, not a listener
    a.bind(port(o), ec);
    EXPECT_FALSE(ec) << o << ": " << ec.message();
  }
  fs::remove_all(dir);
}

// A task is started through its thread's queue; a mapping dropped before its health loop has
// started (every I/O thread busy meanwhile) must not leave the loop to start on a freed state,
// which ASan reports. (No weak_ptr is kept here: it would keep the freed block from ASan's eyes.)
TEST(Apply, MappingDroppedBeforeItsHealthLoopStarts) {
  auto dir = tempDir();
  auto p = newAgent(dir);
  asio::io_context io;
  const int64_t port = freeBase({0});
  ASSERT_NE(port, 0);
  // No listener holds the mapping: its port is taken.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  holdIoThreads(*p, 300ms);
  model::EdgeConfig cfg;
  cfg.Local.push_back("home");
  auto m = mapping("h", "tcp", port, 0, {target("home", "127.0.0.1", closedPort())});
  m.HealthSeconds = 0;
  cfg.Mappings.push_back(m);
  p->apply(cfg);
  {
    std::lock_guard lk(p->mu);
    ASSERT_EQ(p->maps.count("h"), 1u);
    EXPECT_NE(p->status["h"], "");  // no listener
  }
  cfg.Mappings.clear();
  p->apply(cfg);  // stopped and dropped while its loop still waits to start
  // Once the threads are free, everything queued before this barrier has run, the loop's start
  // included, and then its first round.
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < p->ioCount(); ++i) asio::post(p->ioAt(i), asio::use_future).get();
  std::lock_guard lk(p->mu);
  EXPECT_EQ(p->maps.count("h"), 0u);
  fs::remove_all(dir);
}
