// The log shipper against a control plane that answers, fails, drops the request or holds it:
// the send at 200 records, the tick, the batch kept after a POST without answer and re-sent whole
// at the next tick (never in a loop), the 20,000 cap, the 5,000-record queue, and traffic that
// keeps flowing while a POST is held.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "pellar/agent.h"
#include "tamsel/http/test_server.h"
#include "tamsel/testing/ports.h"

using namespace pellar;
using namespace std::chrono_literals;
using tamsel::http::testserver::Reply;
using tamsel::http::testserver::SeenRequest;
using tamsel::http::testserver::TempDir;
using tamsel::http::testserver::TestServer;

namespace {

// Each record carries its number in bytesIn, so every POST reads back as the list of numbers sent.
model::LogEntry rec(int64_t n, std::string mapping = "m") {
  model::LogEntry e;
  e.Mapping = std::move(mapping);
  e.Remote = "127.0.0.1:1";
  e.BytesIn = n;
  return e;
}

class Plane {
 public:
  enum Mode { answer, fail, drop, stall };

  Plane() {
    srv_ = TestServer::tcp([this](const SeenRequest& r) { return handle(r); });
  }
  ~Plane() {
    release();
    srv_.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_->port()); }

  void set(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
  }
  // Lets every held POST go (without an answer); later ones in stall mode are dropped at once.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::vector<int64_t>> posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }
  std::vector<std::string> mappingsSeen() {
    std::lock_guard lk(mu_);
    return mappings_;
  }
  // Waits (at most 20 s) until n log POSTs have arrived, and, with held, until one is being held.
  bool waitPosts(size_t n, bool held = false) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return posts_.size() >= n && (!held || held_ > 0); });
  }

 private:
  Reply handle(const SeenRequest& r) {
    // Every answer closes its connection: a request dropped on a reused connection would be sent
    // again by the client, which would blur the count of attempts.
    const tamsel::http::Headers closing = {{"Connection", "close"}};
    if (r.target.starts_with("/edge/config")) return Reply{.status = 204, .headers = closing, .hold = 300ms};
    if (r.target != "/edge/logs") return Reply{.status = 200, .headers = closing};
    std::vector<int64_t> nums;
    std::vector<std::string> maps;
    auto body = boost::json::parse(r.body);
    for (auto& v : body.as_array()) {
      nums.push_back(v.at("bytesIn").as_int64());
      maps.emplace_back(v.at("mapping").as_string());
    }
    std::unique_lock lk(mu_);
    posts_.push_back(std::move(nums));
    mappings_.insert(mappings_.end(), maps.begin(), maps.end());
    cv_.notify_all();
    switch (mode_) {
      case answer: return Reply{.status = 200, .headers = closing};
      case fail: return Reply{.status = 500, .headers = closing};
      case drop: return Reply{.drop = true};
      case stall: break;
    }
    held_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    held_--;
    return Reply{.drop = true};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = answer;
  bool released_ = false;
  int held_ = 0;
  std::vector<std::vector<int64_t>> posts_;
  std::vector<std::string> mappings_;
  std::unique_ptr<TestServer> srv_;
};

// An agent running against the plane; the plane's holds are let go before the agent stops.
struct Running {
  Running(Plane& plane, std::chrono::milliseconds tick) : plane(plane) {
    Config c;
    c.Corvane = plane.url();
    c.Token = "t";
    c.DataDir = dir.path();
    auto made = Pellar::New(c);
    EXPECT_TRUE(made) << made.error().msg;
    p = std::move(*made);
    p->setShipTick(tick);
    auto [ctx, cancel] = tamsel::net::withCancel(tamsel::net::Context::background());
    stop = cancel;
    runner = std::thread([this, ctx] { (void)p->Run(ctx); });
  }
  ~Running() {
    plane.release();
    stop();
    runner.join();
    p.reset();
  }
  void log(int64_t from, int64_t to) {
    for (int64_t n = from; n < to; ++n) p->logAccess(rec(n));
  }

  Plane& plane;
  TempDir dir;
  std::unique_ptr<Pellar> p;
  tamsel::net::CancelFunc stop;
  std::thread runner;
};

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t n = from; n < to; ++n) v.push_back(n);
  return v;
}

// A loopback echo server on its own thread, for one connection at a time.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("echo: listen");
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(c, buf, static_cast<size_t>(n));
        ::close(c);
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread t_;
};

// A port below the ephemeral range, in a block no other test process picks from.
int freePort() { return tamsel::testing::reservePorts(1); }

// One round trip through the mapping on port: connect, send, read the echo; with a 5 s limit on
// each step, so a blocked relay fails the test instead of hanging it.
std::string roundTrip(int port, const std::string& msg) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
    char buf[512];
    ssize_t n;
    while (got.size() < msg.size() && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace

// What goes out, and when, while the plane answers (200 or 500): 200 records at once, fewer at the
// tick; an error status still counts as delivered.
TEST(LogShipper, SendsAtTwoHundredAndAtTheTick) {
  struct Case {
    const char* name;
    Plane::Mode mode;
  } cases[] = {{"answers", Plane::answer}, {"answers 500", Plane::fail}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plane plane;
    plane.set(c.mode);
    {
      Running a(plane, 1h);  // no tick within the test: only the count sends
      a.log(0, 199);
      a.log(199, 200);
      ASSERT_TRUE(plane.waitPosts(1));
      a.log(200, 399);  // 199 more wait for the tick...
      a.log(399, 400);  // ...until the 200th
      ASSERT_TRUE(plane.waitPosts(2));
      auto posts = plane.posts();
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_EQ(posts[0], range(0, 200));
      EXPECT_EQ(posts[1], range(200, 400));  // an answer of any status empties the batch
    }
    Plane ticked;
    ticked.set(c.mode);
    Running a(ticked, 100ms);
    a.log(0, 5);
    ASSERT_TRUE(ticked.waitPosts(1));
    EXPECT_EQ(ticked.posts()[0], range(0, 5));
  }
}

// A POST without answer keeps the batch whole; it is sent again with the records added meanwhile
// at the next tick, never in a loop, and dropped as a whole once it holds more than 20,000.
TEST(LogShipper, KeepsTheBatchWithoutAnswerUpToTheCap) {
  Plane plane;
  plane.set(Plane::drop);
  Running a(plane, 100ms);
  a.log(0, 250);
  ASSERT_TRUE(plane.waitPosts(2));  // 200 at once, then 250 at the tick
  auto posts = plane.posts();
  EXPECT_EQ(posts[0], range(0, 200));
  EXPECT_EQ(posts[1], range(0, 250));

  // With a kept batch and nothing new, the shipper wakes for the ticks only.
  const auto wakes = a.p->shipperWakes();
  const auto sent = plane.posts().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(a.p->shipperWakes() - wakes, 20u);
  EXPECT_LE(plane.posts().size() - sent, 10u);

  // Grow the kept batch past 20,000 in steps the queue can hold; each attempt carries the whole
  // kept batch, until one over the cap drops it. The client may send a dropped request once more
  // on a fresh connection, so a repeat of an earlier attempt can arrive after a later one: the
  // attempts are looked at as a set, not only the last.
  int64_t next = 250;
  size_t seen = plane.posts().size();
  auto largestSince = [&](size_t from) {
    std::vector<int64_t> best;
    auto posts = plane.posts();
    for (size_t i = from; i < posts.size(); ++i)
      if (posts[i].size() > best.size()) best = posts[i];
    return best;
  };
  std::vector<int64_t> largest;
  while (largest.size() <= kShipKeepMax) {
    a.log(next, next + 4000);
    next += 4000;
    // Wait until an attempt carried the last record.
    ASSERT_TRUE(plane.waitPosts(seen + 1));
    for (int spins = 0; largestSince(seen).back() != next - 1 && spins < 100; ++spins) {
      ASSERT_TRUE(plane.waitPosts(plane.posts().size() + 1));
    }
    largest = largestSince(seen);
    seen = plane.posts().size();
    ASSERT_LT(next, 40000);
  }
  // The attempt over the cap carried the kept batch whole, from the first record on. Records
  // still being queued while it went out (a busy machine) start the next batch.
  const auto dropped = static_cast<int64_t>(largest.size());
  EXPECT_EQ(largest, range(0, dropped));
  plane.set(Plane::answer);
  a.log(next, next + 3);
  std::vector<int64_t> last;
  for (int spins = 0; last.empty() && spins < 100; ++spins) {
    ASSERT_TRUE(plane.waitPosts(seen + 1));
    auto posts = plane.posts();
    for (size_t i = seen; i < posts.size(); ++i)
      if (!posts[i].empty() && posts[i].back() == next + 2) last = posts[i];
    seen = posts.size();
  }
  ASSERT_FALSE(last.empty());
  EXPECT_GE(last.front(), dropped);  // the dropped records do not come back
  EXPECT_EQ(last, range(last.front(), next + 3));
}

// While a POST is held the queue takes 5,000 records and drops the rest, and relayed traffic goes
// on: a connection through a mapping completes its round trip and its record is shipped later.
TEST(LogShipper, HeldPostDoesNotStallTraffic) {
  Plane plane;
  plane.set(Plane::stall);
  Echo echo;
  const int port = freePort();
  ASSERT_NE(port, 0);
  Running a(plane, 100ms);
  model::EdgeConfig cfg;
  model::Mapping m;
  m.ID = "relay";
  m.Proto = "tcp";
  m.BindIP = "127.0.0.1";
  m.Port = port;
  m.HealthSeconds = -1;
  m.Targets.push_back({"home", "127.0.0.1", echo.port()});
  cfg.Local.push_back("home");
  cfg.Mappings.push_back(m);
  a.p->apply(cfg);

  auto ping = [&](int i) { return roundTrip(port, "ping " + std::to_string(i)) == "ping " + std::to_string(i); };
  a.log(0, 200);
  ASSERT_TRUE(plane.waitPosts(1, /*held=*/true));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ping(i));
  a.log(200, 200 + 6000);  // the queue is full now: the rest is dropped
  for (int i = 10; i < 20; ++i) EXPECT_TRUE(ping(i));
  EXPECT_EQ(plane.posts().size(), 1u);  // still the one held POST

  plane.set(Plane::answer);
  plane.release();  // the held POST ends without an answer; the next tick sends everything kept
  ASSERT_TRUE(plane.waitPosts(2));
  auto posts = plane.posts();
  auto maps = plane.mappingsSeen();
  ASSERT_EQ(posts[1].size(), 200 + kLogQueue);
  // The relayed connections' records share the queue with the numbered ones.
  std::vector<int64_t> numbered;
  for (size_t i = 0; i < posts[1].size(); ++i)
    if (maps[posts[0].size() + i] == "m") numbered.push_back(posts[1][i]);
  EXPECT_EQ(numbered, range(0, static_cast<int64_t>(numbered.size())));
  EXPECT_GE(numbered.size(), 200 + kLogQueue - 20);

  // With the plane answering again, a relayed connection's record goes out at the next tick.
  EXPECT_TRUE(ping(20));
  auto shipped = [&] {
    auto seen = plane.mappingsSeen();
    return std::count(seen.begin() + static_cast<std::ptrdiff_t>(maps.size()), seen.end(), "relay") > 0;
  };
  for (int i = 0; i < 100 && !shipped(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(shipped());
}
