// UDP listeners under traffic: replacing a listener while its sessions carry datagrams both ways,
// the session counts that the caps rely on, and a port that another program holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "pellar/agent.h"
#include "pellar/listener.h"

#include <boost/asio/post.hpp>

using namespace pellar;
using namespace std::chrono_literals;

namespace {

// A blocking UDP socket on 127.0.0.1 with a receive time limit.
struct Sock {
  int fd = -1;
  uint16_t port = 0;
  explicit Sock(uint16_t bindPort = 0, bool reusePort = false) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(bindPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  void sendTo(uint16_t to, std::string_view data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    (void)::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::string> receive() const {
    char buf[2048];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // One datagram out and its answer, a few tries.
  std::optional<std::string> ask(uint16_t to, std::string_view data) const {
    for (int i = 0; i < 10; ++i) {
      sendTo(to, data);
      if (auto r = receive()) return r;
    }
    return std::nullopt;
  }
};

// Answers each datagram with a prefix and the datagram, until stopped.
struct Echo {
  Sock s;
  std::string prefix;
  std::atomic<bool> stop{false};
  std::thread t;
  explicit Echo(std::string p) : prefix(std::move(p)) {
    t = std::thread([this] {
      char buf[2048];
      while (!stop) {
        sockaddr_storage from;
        socklen_t len = sizeof from;
        auto n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::string out = prefix + std::string(buf, static_cast<size_t>(n));
        (void)::sendto(s.fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    stop = true;
    t.join();
  }
};

// A port where a UDP bind on 127.0.0.1 succeeds now.
uint16_t freeUDPPort() {
  Sock s;
  return s.port;
}

struct Agent {
  std::string dir;
  std::unique_ptr<Pellar> p;
  explicit Agent(Config c = {}) {
    char t[] = "/tmp/pellar-udp-test-XXXXXX";
    dir = mkdtemp(t);
    c.Corvane = "http://127.0.0.1:1";  // nothing listens: reports fail quietly
    c.Token = "t";
    c.DataDir = dir;
    auto r = Pellar::New(c);
    EXPECT_TRUE(r) << r.error().msg;
    p = std::move(*r);
  }
  ~Agent() {
    p.reset();
    std::filesystem::remove_all(dir);
  }
  void serve(int64_t port, std::vector<uint16_t> targets) {
    model::EdgeConfig cfg;
    cfg.Local.push_back("home");
    if (port) {
      model::Mapping m;
      m.ID = "u";
      m.Proto = "udp";
      m.BindIP = "127.0.0.1";
      m.Port = port;
      m.HealthSeconds = -1;
      for (auto t : targets) m.Targets.push_back({"home", "127.0.0.1", t});
      cfg.Mappings.push_back(m);
    }
    p->apply(cfg);
  }
  std::string status() {
    std::lock_guard lk(p->mu);
    return p->status["u"];
  }
  std::shared_ptr<listener> only() {
    std::lock_guard lk(p->mu);
    return p->listeners.empty() ? nullptr : p->listeners.begin()->second;
  }
};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// This process's descriptors of the UDP sockets bound to port: a socket duplicated and not
// closed again counts twice.
size_t descriptorsOnPort(uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

}  // namespace

// The listener is replaced (its first target changes) over and over while clients keep sessions
// busy both ways: closes posted for its sessions by close() and the reaper must not outlive them.
TEST(UDPListener, ReplacedUnderTrafficAndSessionsCounted) {
  Echo a("a:"), b("b:");
  const uint16_t port = freeUDPPort();
  ASSERT_NE(port, 0);
  Agent ag;
  ag.serve(port, {a.s.port});
  ASSERT_EQ(ag.status(), "");

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::unique_ptr<Sock>> socks;
      for (int k = 0; k < 8; ++k) socks.push_back(std::make_unique<Sock>());
      const auto end = std::chrono::steady_clock::now() + 20s;  // bounded even if the test stalls
      while (!stop && std::chrono::steady_clock::now() < end) {
        for (auto& s : socks) {
          for (int k = 0; k < 4; ++k) s->sendTo(port, "client " + std::to_string(c));
          char buf[2048];
          while (::recv(s->fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
          }
        }
        std::this_thread::sleep_for(100us);
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    ag.serve(port, {i % 2 ? a.s.port : b.s.port});
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i % 3) * 15));
  }
  ag.serve(port, {b.s.port});
  stop = true;
  for (auto& t : clients) t.join();

  // The last listener serves, on the last target.
  Sock probe;
  EXPECT_EQ(probe.ask(port, "x"), std::optional<std::string>("b:x"));
  EXPECT_GE(ag.p->udpSessions.load(), 1);
  // Every session of every replaced listener, and then of the last one, leaves the count.
  ag.serve(0, {});
  EXPECT_TRUE(eventually([&] { return ag.p->udpSessions.load() == 0; })) << ag.p->udpSessions.load();
}

// Whether an apply keeps the UDP listener, by the first targets before and after.
TEST(UDPListener, KeptOnlyForTheSameFirstTarget) {
  Echo a("a:"), b("b:");
  const uint16_t port = freeUDPPort();
  ASSERT_NE(port, 0);
  struct Case {
    const char* what;
    std::vector<uint16_t> before, after;
    bool kept;
  } cases[] = {
      {"no targets, unchanged", {}, {}, true},
      {"same first, one more", {a.s.port}, {a.s.port, b.s.port}, true},
      {"first changed", {a.s.port}, {b.s.port}, false},
      {"first added", {}, {a.s.port}, false},
      {"all removed", {a.s.port}, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent ag;
    ag.serve(port, c.before);
    auto l = ag.only();
    ASSERT_TRUE(l);
    ag.serve(port, c.before);  // the same configuration again
    EXPECT_EQ(ag.only().get(), l.get());
    ag.serve(port, c.after);
    EXPECT_EQ(ag.only().get() == l.get(), c.kept);
    EXPECT_EQ(l->closed(), !c.kept);
    EXPECT_EQ(ag.status(), "");
  }
}

// The first target changes while every I/O thread is busy (as when they wait for the agent's
// lock, which the apply holds), so the old sockets cannot be closed on their threads yet: the
// replacing listener still takes the port (no "address already in use" for the retry loop to
// mend), and the old sessions end, so the client's next datagram goes to the new target.
TEST(UDPListener, ReplacedWhileItsThreadsAreBusy) {
  Echo a("a:"), b("b:");
  const uint16_t port = freeUDPPort();
  ASSERT_NE(port, 0);
  Agent ag;
  ag.serve(port, {a.s.port});
  Sock c;
  ASSERT_EQ(c.ask(port, "x"), std::optional<std::string>("a:x"));
  const size_t before = descriptorsOnPort(port);
  ASSERT_GE(before, 1u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let = false;
  auto letGo = [&] {
    if (!std::exchange(let, true)) release.set_value();
  };
  struct AtEnd {
    std::function<void()> f;
    ~AtEnd() { f(); }
  } atEnd{letGo};  // the threads go on however the test ends
  for (size_t i = 0; i < ag.p->ioCount(); ++i)
    boost::asio::post(ag.p->ioAt(i), [released] { released.wait_for(20s); });
  ag.serve(port, {b.s.port});
  EXPECT_EQ(ag.status(), "");
  letGo();
  EXPECT_EQ(c.ask(port, "y"), std::optional<std::string>("b:y"));
  // Once its threads have run, the replaced listener has closed its descriptors of the sockets
  // it handed on: as many refer to the port as before the change.
  EXPECT_TRUE(eventually([&] { return descriptorsOnPort(port) == before; })) << descriptorsOnPort(port) << " vs " << before;
}

// A port that another program holds, even one that allows sharing it, is not shared: the
// mapping says so, and the next apply takes the port once it is free.
TEST(UDPListener, PortHeldElsewhereIsRefusedThenTaken) {
  Echo a("a:");
  for (bool holderShares : {true, false}) {
    SCOPED_TRACE(holderShares ? "holder with SO_REUSEPORT" : "plain holder");
    auto holder = std::make_unique<Sock>(0, holderShares);
    const uint16_t port = holder->port;
    Agent ag;
    ag.serve(port, {a.s.port});
    const auto p = std::to_string(port);
    EXPECT_EQ(ag.status(), "port " + p + ": listen udp 127.0.0.1:" + p + ": bind: address already in use");
    EXPECT_FALSE(ag.only());
    holder.reset();
    ag.serve(port, {a.s.port});
    EXPECT_EQ(ag.status(), "");
    Sock c;
    EXPECT_EQ(c.ask(port, "x"), std::optional<std::string>("a:x"));
  }
}

// New clients beyond the sessions allowed per port, or in all, are refused and counted; the
// sessions already there keep working.
TEST(UDPListener, SessionCapsPerPortAndInAll) {
  Echo a("a:");
  Config cfg;
  cfg.UDPSessionsPerPort = 2;
  cfg.UDPSessions = 3;
  Agent ag(cfg);
  const uint16_t p1 = freeUDPPort(), p2 = freeUDPPort();
  model::EdgeConfig ec;
  ec.Local.push_back("home");
  for (auto [id, port] : {std::pair{"one", p1}, std::pair{"two", p2}}) {
    model::Mapping m;
    m.ID = id;
    m.Proto = "udp";
    m.BindIP = "127.0.0.1";
    m.Port = port;
    m.HealthSeconds = -1;
    m.Targets.push_back({"home", "127.0.0.1", a.s.port});
    ec.Mappings.push_back(m);
  }
  ag.p->apply(ec);
  const auto answer = std::optional<std::string>("a:x");
  Sock c1, c2, c3, c4, c5;
  EXPECT_EQ(c1.ask(p1, "x"), answer);
  EXPECT_EQ(c2.ask(p1, "x"), answer);
  EXPECT_EQ(c3.ask(p1, "x"), std::nullopt);  // the port's two are taken
  const int64_t refusedPerPort = ag.p->udpRefused.load();
  EXPECT_GE(refusedPerPort, 1);
  EXPECT_EQ(c4.ask(p2, "x"), answer);
  EXPECT_EQ(c5.ask(p2, "x"), std::nullopt);  // three in all
  EXPECT_GT(ag.p->udpRefused.load(), refusedPerPort);
  EXPECT_EQ(c1.ask(p1, "y"), std::optional<std::string>("a:y"));
  EXPECT_EQ(ag.p->udpSessions.load(), 3);
}

// A new client's first burst (sent before its session is dialed) reaches the target whole.
TEST(UDPListener, FirstBurstOfANewClientKept) {
  Echo a("a:");
  const uint16_t port = freeUDPPort();
  Agent ag;
  ag.serve(port, {a.s.port});
  for (int round = 0; round < 3; ++round) {
    Sock c;
    constexpr int kBurst = 32;
    for (int i = 0; i < kBurst; ++i) c.sendTo(port, "d" + std::to_string(i));
    std::set<std::string> got;
    while (auto r = c.receive()) got.insert(*r);
    EXPECT_EQ(got.size(), static_cast<size_t>(kBurst)) << "round " << round;
  }
}

// Several UDP ports: each one's sockets sit on distinct I/O threads, and every thread reads for as
// many ports as any other, within one.
TEST(UDPListener, ReadersSpreadOverEveryThread) {
  Echo a("a:");
  Agent ag;
  model::EdgeConfig ec;
  ec.Local.push_back("home");
  std::vector<Sock> held(5);  // keeps five free ports apart until the agent binds them
  std::vector<uint16_t> ports;
  for (auto& h : held) ports.push_back(h.port);
  held.clear();
  for (size_t k = 0; k < ports.size(); ++k) {
    model::Mapping m;
    m.ID = "u" + std::to_string(k);
    m.Proto = "udp";
    m.BindIP = "127.0.0.1";
    m.Port = ports[k];
    m.HealthSeconds = -1;
    m.Targets.push_back({"home", "127.0.0.1", a.s.port});
    ec.Mappings.push_back(m);
  }
  ag.p->apply(ec);
  std::vector<int> perThread(ag.p->ioCount());
  {
    std::lock_guard lk(ag.p->mu);
    ASSERT_EQ(ag.p->listeners.size(), ports.size());
    for (auto& [key, l] : ag.p->listeners) {
      auto ts = l->udpThreads();
      EXPECT_EQ(ts.size(), std::min(ag.p->ioCount(), kUDPSocketsPerPort)) << key;
      EXPECT_EQ(std::set<size_t>(ts.begin(), ts.end()).size(), ts.size()) << key << ": two sockets on one thread";
      for (auto t : ts) ++perThread[t];
    }
  }
  auto [lo, hi] = std::minmax_element(perThread.begin(), perThread.end());
  EXPECT_LE(*hi - *lo, 1);
}

// The thread serving a session's replies evens out the threads: with every client read on one
// thread, the replies go round the others, never to the reader while another is lighter; ended
// sessions leave no weight behind.
TEST(UDPListener, RepliesGoToTheLightestOtherThread) {
  Agent ag;
  const size_t n = ag.p->ioCount();
  if (n < 2) GTEST_SKIP() << "one I/O thread";
  for (size_t reader : {size_t{0}, n - 1}) {
    std::vector<int> replies(n);
    std::vector<size_t> got;
    for (size_t k = 0; k < 3 * (n - 1); ++k) got.push_back(ag.p->udpSessionStarted(reader));
    for (auto t : got) ++replies[t];
    EXPECT_EQ(replies[reader], 0) << "reader " << reader;
    for (size_t t = 0; t < n; ++t)
      if (t != reader) EXPECT_EQ(replies[t], 3) << "reader " << reader << ", thread " << t;
    EXPECT_EQ(got.front(), (reader + 1) % n) << "a tie goes to the reader's next thread";
    for (auto t : got) ag.p->udpSessionEnded(reader, t);
  }
  // Readers on two threads: the second's sessions avoid the threads the first already loads.
  const size_t a = ag.p->udpSessionStarted(0), b = ag.p->udpSessionStarted(0);
  const size_t c = ag.p->udpSessionStarted(1);
  if (n >= 4) {
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
  }
  for (auto [r, t] : {std::pair{size_t{0}, a}, {size_t{0}, b}, {size_t{1}, c}}) ag.p->udpSessionEnded(r, t);
}
