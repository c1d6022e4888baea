// Stop signals, address helpers, dialing and listening errors, and the two-way relay with
// half-close over real loopback sockets (both the kernel path and the buffered path).
#include <fstream>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/net/conn.h"
#include "tamsel/net/context.h"
#include "tamsel/net/descriptors.h"
#include "tamsel/net/readiness.h"
#include "tamsel/net/relay.h"
#include "tamsel/net/runloop.h"
#include "tamsel/net/spawn.h"

using namespace tamsel::net;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {
template <class F>
void runCo(F f) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await f(); finished = true; }, asio::detached);
  io.run_for(20s);
  ASSERT_TRUE(finished);
}

// Runs fn in a child process (for changes to the process that must not outlive the test) and
// returns its exit status: fn's failures are printed there and make it exit 1.
template <class F>
int inChild(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = false;
    try {
      ok = fn();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

#define CHILD_CHECK(cond, msg)                                        \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, (msg)); \
      return false;                                                   \
    }                                                                 \
  } while (0)

// Makes this process a host without IPv6: socket(AF_INET6, ...) fails with EAFNOSUPPORT.
bool withoutIPv6() {
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(prog)), prog};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0 && ::socket(AF_INET6, SOCK_STREAM, 0) < 0 &&
         errno == EAFNOSUPPORT;
}
}  // namespace

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  int calls = 0;
  auto reg = child.onDone([&] { ++calls; });
  EXPECT_FALSE(child.done());
  cancelParent();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err(), "context canceled");
  EXPECT_EQ(calls, 1);
  cancelChild();  // no second call
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = withCancel(Context::background());
  int calls = 0;
  { auto reg = ctx.onDone([&] { ++calls; }); }
  cancel();
  EXPECT_EQ(calls, 0);
}

// What a callback touches may be freed as soon as its registration is gone: unregistering waits
// for a run under way on another thread, and a callback unregistered by an earlier one during
// the same cancel does not run.
TEST(Context, UnregisterWaitsForRunningCallbackAndSkipsPending) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.onDone([&] {
    entered = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();

  auto [ctx2, cancel2] = withCancel(Context::background());
  int later = 0;
  Context::Registration second;
  auto first = ctx2.onDone([&] { second.reset(); });  // registered first, so it runs first
  second = ctx2.onDone([&] { ++later; });
  cancel2();
  EXPECT_EQ(later, 0);
}

TEST(Context, TimeoutAndWait) {
  runCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ctx, cancel] = withTimeout(Context::background(), 50ms, ex);
    co_await ctx.wait();
    EXPECT_EQ(ctx.err(), "context deadline exceeded");
    // A wait raced against a shorter timer is cancelled cleanly.
    auto [ctx2, cancel2] = withCancel(Context::background());
    asio::steady_timer t(ex, 10ms);
    auto r = co_await (ctx2.wait() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(ctx2.done());
  });
}

// A member task spawned for an object whose last owner lets go before the task starts: held
// from the spawn, the task finds its object alive when it runs, and lets it go when it ends.
TEST(SpawnHeld, TaskKeepsItsObjectUntilItsFrameIsGone) {
  struct Obj : std::enable_shared_from_this<Obj> {
    std::vector<int>* ran;
    int id = 7;
    explicit Obj(std::vector<int>* r) : ran(r) {}
    asio::awaitable<void> task() {
      auto self = shared_from_this();  // only once started
      ran->push_back(id);
      co_return;
    }
  };
  asio::io_context io;
  std::vector<int> ran;
  std::weak_ptr<Obj> seen;
  {
    auto o = std::make_shared<Obj>(&ran);
    seen = o;
    spawnHeld(io, o, o->task());
  }  // the last owner is gone before the task starts
  EXPECT_FALSE(seen.expired());
  io.run();
  EXPECT_EQ(ran, std::vector<int>{7});
  EXPECT_TRUE(seen.expired());
}

TEST(Addr, JoinSplitFormat) {
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(joinHostPort("", 443), ":443");
  EXPECT_EQ(joinHostPort("a.b", "1"), "a.b:1");
  struct { const char* in; bool ok; const char* host; const char* port; } cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4", "80"}, {"[::1]:53", true, "::1", "53"}, {":51820", true, "", "51820"},
      {"nohost", false, "", ""}, {"::1:80", false, "", ""}, {"[::1:80", false, "", ""},
  };
  for (auto& c : cases) {
    auto r = splitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  auto mapped = asio::ip::make_address("::ffff:10.0.0.1");
  EXPECT_EQ(formatEndpoint(mapped, 5), "10.0.0.1:5");
  EXPECT_EQ(formatEndpoint(asio::ip::make_address("255.255.255.255"), 65535), "255.255.255.255:65535");
  EXPECT_EQ(formatEndpoint(asio::ip::make_address("0.0.0.0"), 0), "0.0.0.0:0");
  EXPECT_EQ(formatEndpoint(asio::ip::make_address("127.0.10.1"), 8080), "127.0.10.1:8080");
  EXPECT_EQ(formatEndpoint(asio::ip::make_address("fe80::1"), 5), "[fe80::1]:5");
}

// Connections accepted from our listening sockets (one socket or a group) have Nagle's delay off
// without setting it on each: makeAcceptedTCPConn relies on it.
TEST(Listen, AcceptedSocketsHaveNoDelay) {
  asio::io_context io;
  auto one = listenTCP(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(one) << one.error().msg;
  auto group = listenTCPGroup({io.get_executor(), io.get_executor()}, "127.0.0.1:0");
  ASSERT_TRUE(group) << group.error().msg;
  std::vector<std::vector<tcp::acceptor*>> cases{{&*one}, {&group->front(), &group->back()}};
  for (auto& socks : cases) {
    tcp::socket c(io);
    c.connect(socks.front()->local_endpoint());
    tcp::socket s(io);
    // A group's program hands the connection to either of its sockets.
    for (int k = 0; k < 400 && !s.is_open(); ++k) {
      for (auto* a : socks) {
        boost::system::error_code ec;
        a->non_blocking(true);
        a->accept(s, ec);
        if (!ec) break;
      }
      if (!s.is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(s.is_open()) << socks.size() << " socket(s)";
    tcp::no_delay nd;
    s.get_option(nd);
    EXPECT_TRUE(nd.value()) << socks.size() << " socket(s)";
  }
}

// A wait queued without re-arming (after EAGAIN) still wakes for what arrives later, and ends
// when cancelled: for a stream socket, an acceptor and, through a coroutine whose race cancels it,
// a datagram socket.
TEST(Readiness, DrainedWaitWakesOnArrivalAndEndsOnCancel) {
  asio::io_context io;
  auto l = listenTCP(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  l->non_blocking(true);
  char buf[64];
  boost::system::error_code ec;
  tcp::socket s(io);
  l->accept(s, ec);
  ASSERT_EQ(ec, asio::error::would_block);
  std::optional<boost::system::error_code> got;
  auto note = [&](boost::system::error_code e) { got = e; };
  waitDrained(*l, tcp::acceptor::wait_read, note);
  io.poll();
  EXPECT_FALSE(got);
  tcp::socket c(io);
  c.connect(l->local_endpoint());
  io.run_for(5s);  // ends when nothing is left to wait for
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  l->accept(s, ec);
  ASSERT_FALSE(ec);
  s.non_blocking(true);

  for (bool cancel : {false, true}) {
    s.read_some(asio::buffer(buf), ec);
    ASSERT_EQ(ec, asio::error::would_block);
    got.reset();
    waitDrained(s, tcp::socket::wait_read, note);
    io.restart();
    io.poll();
    EXPECT_FALSE(got);
    if (cancel) {
      s.cancel();
    } else {
      asio::write(c, asio::buffer("x", 1));
    }
    io.run_for(5s);
    ASSERT_TRUE(got) << cancel;
    EXPECT_EQ(*got, cancel ? boost::system::error_code(asio::error::operation_aborted) : boost::system::error_code()) << cancel;
    if (!cancel) EXPECT_EQ(s.read_some(asio::buffer(buf)), 1u);
  }

  udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), v(io, udp::v4());
  u.non_blocking(true);
  io.restart();
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto nothrow = asio::as_tuple(asio::use_awaitable);
    for (bool datagram : {true, false}) {
      boost::system::error_code e;
      u.receive(asio::buffer(buf), 0, e);
      EXPECT_EQ(e, asio::error::would_block);
      if (datagram) v.send_to(asio::buffer("y", 1), u.local_endpoint());
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      auto r = co_await (waitDrained(u, udp::socket::wait_read, nothrow) || t.async_wait(nothrow));
      EXPECT_EQ(r.index(), datagram ? 0u : 1u) << datagram;  // nothing arrives: the timer wins
      if (datagram) EXPECT_EQ(u.receive(asio::buffer(buf)), 1u);
    }
    finished = true;
  }, asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(finished);
}

TEST(Listen, PortInUseAndBadAddress) {
  asio::io_context io;
  auto a = listenTCP(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(a) << a.error().msg;
  auto port = a->local_endpoint().port();
  auto b = listenTCP(io.get_executor(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().msg, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_FALSE(listenTCP(io.get_executor(), "nonsense:80"));
  EXPECT_FALSE(listenTCP(io.get_executor(), "127.0.0.1:99999"));
  auto u = listenUDP(io.get_executor(), ":0");
  ASSERT_TRUE(u) << u.error().msg;
}

// Without IPv6, "every address" is the IPv4 one, for TCP and UDP; a bind address of IPv6 still
// fails with the platform's text.
TEST(Listen, EveryAddressFallsBackToIPv4WithoutIPv6) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the seccomp filter of this test is written for x86-64";
#endif
  const int status = inChild([] {
              CHILD_CHECK(withoutIPv6(), "cannot install the seccomp filter");
              asio::io_context io;
              auto a = listenTCP(io.get_executor(), ":0");
              CHILD_CHECK(a, a ? "" : a.error().msg.c_str());
              auto ep = a->local_endpoint();
              CHILD_CHECK(ep.address() == asio::ip::address_v4::any(), "tcp not bound to 0.0.0.0");
              tcp::socket c(io);
              boost::system::error_code ec;
              c.connect({asio::ip::make_address("127.0.0.1"), ep.port()}, ec);
              CHILD_CHECK(!ec, "connect to the IPv4 fallback failed");
              auto u = listenUDP(io.get_executor(), ":0", true);
              CHILD_CHECK(u, u ? "" : u.error().msg.c_str());
              CHILD_CHECK(u->local_endpoint().address() == asio::ip::address_v4::any(), "udp not bound to 0.0.0.0");
              auto six = listenTCP(io.get_executor(), "[::1]:0");
              CHILD_CHECK(!six && six.error().msg == "listen tcp [::1]:0: socket: address family not supported by protocol",
                          six ? "[::1] bound" : six.error().msg.c_str());
              return true;
            });
  EXPECT_EQ(status, 0) << "see the child's message above";
}

// Listening sockets stop below the descriptors kept for connections; a listener whose accept
// finds the table full refuses its waiting client at once (the client reads end of stream), and
// the spare is taken again afterwards.
TEST(Descriptors, ListenersLeaveTheReserveAndFullTableRefusesClients) {
  const int status = inChild([] {
              rlimit rl{100, 100};
              CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &rl) == 0, "setrlimit");
              CHILD_CHECK(listenCeiling() == 100 - kConnectionReserve, "ceiling");
              asio::io_context io;
              auto l = listenTCP(io.get_executor(), "127.0.0.1:0");
              CHILD_CHECK(l, "first listener");
              int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
              auto ep = l->local_endpoint();
              CHILD_CHECK(::connect(c, ep.data(), ep.size()) == 0, "connect");
              std::vector<int> filler;
              while (true) {  // up to the ceiling: the next listener does not fit
                int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd >= listenCeiling()) {
                  ::close(fd);
                  break;
                }
                filler.push_back(fd);
              }
              auto more = listenTCP(io.get_executor(), "127.0.0.1:0");
              CHILD_CHECK(!more && more.error().msg == "listen tcp 127.0.0.1:0: socket: too many open files",
                          more ? "listener above the ceiling" : more.error().msg.c_str());
              for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
              CHILD_CHECK(::accept4(l->native_handle(), nullptr, nullptr, SOCK_NONBLOCK) < 0 && tableFull(errno),
                          "accept should find the table full");
              CHILD_CHECK(refuseWaiting(l->native_handle()) == 1, "one client refused");
              char b;
              CHILD_CHECK(::recv(c, &b, 1, 0) == 0, "the refused client reads end of stream");
              CHILD_CHECK(::open("/dev/null", O_RDONLY) < 0, "the spare is taken again");
              for (int fd : filler) ::close(fd);  // the sanitizers need descriptors for what follows
              return true;
            });
  EXPECT_EQ(status, 0) << "see the child's message above";
}

// The table is sized for a batch in one step, within the limit, and nothing stays open.
TEST(Descriptors, TableGrownForABatchAtOnce) {
  const int status = inChild([] {
              auto fdSize = [] {
                std::ifstream in("/proc/self/status");
                for (std::string line; std::getline(in, line);)
                  if (line.rfind("FDSize:", 0) == 0) return std::stoi(line.substr(7));
                return -1;
              };
              rlimit rl{};
              CHILD_CHECK(::getrlimit(RLIMIT_NOFILE, &rl) == 0, "getrlimit");
              rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 5000);
              CHILD_CHECK(rl.rlim_cur == 5000 && ::setrlimit(RLIMIT_NOFILE, &rl) == 0, "setrlimit 5000");
              const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
              ::close(lowest);
              CHILD_CHECK(fdSize() < 3000, "table already large");
              growDescriptorTable(3000);
              CHILD_CHECK(fdSize() >= lowest + 3000, "table not grown for the batch");
              growDescriptorTable(1 << 20);  // beyond the limit: up to the limit, no error
              CHILD_CHECK(fdSize() >= 4096, "table not grown up to the limit");
              const int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
              CHILD_CHECK(after == lowest, "a descriptor was left open");
              ::close(after);
              return true;
            });
  EXPECT_EQ(status, 0) << "see the child's message above";
}

TEST(Dial, RefusedNamesTheAddress) {
  runCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = listenTCP(ex, "127.0.0.1:0");
    auto port = a->local_endpoint().port();
    a->close();
    auto c = co_await dialTCP("127.0.0.1", port, 2s);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().msg, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
    }
  });
}

// Both ways a dial can go past the first call: a handshake left waiting (a listener whose queue is
// full drops the SYN) ends at the limit, and a listener that answers later connects.
TEST(Dial, PendingHandshakeTimesOutOrConnects) {
  runCo([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor full(ex, {asio::ip::make_address("127.0.0.1"), 0});
    full.listen(0);
    auto port = full.local_endpoint().port();
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    for (int i = 0; i < 3; ++i) {  // the queue holds one or two; the rest wait in SYN-SENT
      fillers.push_back(std::make_unique<tcp::socket>(ex));
      fillers.back()->open(tcp::v4());
      fillers.back()->non_blocking(true);
      tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
      (void)::connect(fillers.back()->native_handle(), to.data(), to.size());  // not waited for
    }
    auto c = co_await dialTCP("127.0.0.1", port, 300ms);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().msg, "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
    }
    auto ok = listenTCP(ex, "[::1]:0");
    if (!ok) co_return;  // no IPv6 loopback here
    auto c6 = co_await dialTCP("::1", ok->local_endpoint().port(), 2s);
    EXPECT_TRUE(c6) << c6.error().msg;
    if (c6) {
      EXPECT_EQ((*c6)->remoteAddr(), "[::1]:" + std::to_string(ok->local_endpoint().port()));
      auto s = co_await ok->async_accept(asio::use_awaitable);
      EXPECT_TRUE((co_await (*c6)->write(asio::buffer("hi", 2))));
      char b[2];
      co_await asio::async_read(s, asio::buffer(b), asio::use_awaitable);
      EXPECT_EQ(std::string(b, 2), "hi");
    }
  });
}

// Fills the descriptor table (a lowered soft limit) until destroyed.
struct FullTable {
  rlimit old{};
  std::vector<int> fds;
  FullTable() {
    ::getrlimit(RLIMIT_NOFILE, &old);
    fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    rlimit low{static_cast<rlim_t>(fds.back() + 16), old.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  }
  ~FullTable() {
    for (int fd : fds) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
};

enum class Path { kernel, buffered, callbacks, noPipes };
class RelayTest : public ::testing::TestWithParam<Path> {};
// The idle limit runs without the full-table case: with no descriptor left the sanitizers
// cannot check the idle timer's allocations, and the limit does not depend on pipes.
class RelayIdleTest : public ::testing::TestWithParam<Path> {};

// Relays one client and one target over the path under test.
asio::awaitable<Copied> relayVia(Path path, Conn& client, Conn& target,
                                 std::chrono::steady_clock::duration halfClosedIdle = kHalfClosedIdle) {
  if (path == Path::callbacks || path == Path::noPipes) {
    Copied copied;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
    // noPipes: the descriptor table is full for the relay itself (the sanitizers need descriptors
    // for the code around it), so no splice pipe can be had.
    auto* cs = client.osTCP();
    auto* ts = target.osTCP();
    std::optional<FullTable> full;
    if (path == Path::noPipes) {
      asio::steady_timer settle(ex, 20ms);  // the target accepts its connection first
      co_await settle.async_wait(asio::use_awaitable);
      full.emplace();
    }
    relaySockets(
        std::move(*cs), std::move(*ts),
        [&](Copied c) {
          full.reset();
          copied = c;
          finished.cancel();
        },
        halfClosedIdle);
    co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return copied;
  }
  if (path == Path::buffered) {
    // Hide the OS socket so the buffered path runs.
    struct Wrap final : Conn {
      Conn& c;
      explicit Wrap(Conn& x) : c(x) {}
      asio::awaitable<tamsel::Result<size_t>> read(asio::mutable_buffer b) override { return c.read(b); }
      asio::awaitable<tamsel::Status> write(asio::const_buffer b) override { return c.write(b); }
      void closeWrite() override { c.closeWrite(); }
      void close() override { c.close(); }
      std::string localAddr() const override { return c.localAddr(); }
      std::string remoteAddr() const override { return c.remoteAddr(); }
    } w(target);
    co_return co_await Proxy(client, w, halfClosedIdle);
  }
  co_return co_await Proxy(client, target, halfClosedIdle);
}

// A target that reads everything until the client half-closes, then answers with the byte count
// and a long tail; the client must get the whole answer after its own half-close. noPipes: the
// kernel path with the descriptor table full once both connections are up, so that no splice
// pipe can be had (run on a thread of its own, whose pipe pool is empty).
TEST_P(RelayTest, HalfCloseBothWaysAndCounts) {
  auto body = [](Path path) {
  runCo([path]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto targetLn = listenTCP(ex, "127.0.0.1:0");
    auto relayLn = listenTCP(ex, "127.0.0.1:0");
    auto tport = targetLn->local_endpoint().port();
    auto rport = relayLn->local_endpoint().port();
    const std::string tail(300000, 'x');

    auto target = [&]() -> asio::awaitable<void> {
      auto s = co_await targetLn->async_accept(asio::use_awaitable);
      std::string got;
      co_await asio::async_read(s, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));  // to end of stream
      std::string reply = std::to_string(got.size()) + "\n" + tail;
      co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      char b;
      co_await s.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
    };
    Copied copied;
    auto relay = [&]() -> asio::awaitable<void> {
      auto cs = co_await relayLn->async_accept(asio::use_awaitable);
      auto client = makeTCPConn(std::move(cs));
      auto t = co_await dialTCP("127.0.0.1", tport, 2s);
      EXPECT_TRUE(t);
      if (!t) co_return;
      copied = co_await relayVia(path, *client, **t);
    };
    std::string answer;
    auto client = [&]() -> asio::awaitable<void> {
      tcp::socket s(ex);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), rport}, asio::use_awaitable);
      std::string req(100000, 'r');
      co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      co_await asio::async_read(s, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    };
    co_await (target() && relay() && client());
    EXPECT_EQ(answer, "100000\n" + tail);
    EXPECT_EQ(copied.aToB, 100000u);
    EXPECT_EQ(copied.bToA, answer.size());
  });
  };
  if (GetParam() == Path::noPipes) {
    // The sanitizers check each type they meet first with a pipe of their own: they meet the
    // relay's types here, with descriptors to spare, before the table is filled.
    body(Path::callbacks);
    std::thread(body, Path::noPipes).join();
  } else {
    body(GetParam());
  }
}

// The client half-closes and the target never closes: the relay ends (both its connections
// closed) once the target has sent nothing for the idle limit, counted from its last byte, not
// from the half-close (the target trickles bytes for longer than the limit first).
TEST_P(RelayIdleTest, HalfClosedIdleClosesBoth) {
  const Path path = GetParam();
  runCo([path]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto targetLn = listenTCP(ex, "127.0.0.1:0");
    auto relayLn = listenTCP(ex, "127.0.0.1:0");
    const auto tport = targetLn->local_endpoint().port();
    const auto rport = relayLn->local_endpoint().port();
    constexpr auto limit = 250ms;
    constexpr int trickled = 5;  // one byte each 80 ms: 400 ms of traffic

    asio::steady_timer relayEnded(ex, asio::steady_timer::time_point::max());
    auto target = [&]() -> asio::awaitable<void> {
      auto s = co_await targetLn->async_accept(asio::use_awaitable);
      char req[2];
      co_await asio::async_read(s, asio::buffer(req), asio::use_awaitable);
      asio::steady_timer pause(ex);
      for (int i = 0; i < trickled; ++i) {
        pause.expires_after(80ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer("t", 1), asio::use_awaitable);
      }
      co_await relayEnded.async_wait(asio::as_tuple(asio::use_awaitable));  // keeps its end open
    };
    Copied copied;
    auto relay = [&]() -> asio::awaitable<void> {
      auto client = makeTCPConn(co_await relayLn->async_accept(asio::use_awaitable));
      auto t = co_await dialTCP("127.0.0.1", tport, 2s);
      EXPECT_TRUE(t);
      if (t) copied = co_await relayVia(path, *client, **t, limit);
      relayEnded.cancel();
    };
    std::string answer;
    auto client = [&]() -> asio::awaitable<void> {
      tcp::socket s(ex);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), rport}, asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer("hi", 2), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      co_await asio::async_read(s, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    };
    co_await (target() && relay() && client());
    EXPECT_EQ(answer, std::string(trickled, 't'));
    EXPECT_EQ(copied.aToB, 2u);
    EXPECT_EQ(copied.bToA, static_cast<uint64_t>(trickled));
  });
}
// A relay whose first read ran before the client's socket was registered: whatever the client
// had sent by then (nothing, a request and its half-close, more than one read takes), the target
// gets all of it and the end, and the counts include the primed bytes.
TEST(Relay, PrimedFirstReadLosesNothing) {
  struct Case {
    const char* name;
    size_t before;  // bytes sent before the relay starts, then a half-close; 0: sent after it
  };
  for (const Case& c : {Case{"nothing yet", 0}, Case{"request and end", 5}, Case{"more than a read", 100000}}) {
    SCOPED_TRACE(c.name);
    runCo([c]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto targetLn = listenTCP(ex, "127.0.0.1:0");
      auto relayLn = listenTCP(ex, "127.0.0.1:0");
      const std::string req(c.before > 0 ? c.before : 4, 'q');
      auto target = [&]() -> asio::awaitable<void> {
        auto s = co_await targetLn->async_accept(asio::use_awaitable);
        std::string got;
        co_await asio::async_read(s, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
        const std::string reply = std::to_string(got.size());
        co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
      };
      tcp::socket client(ex);
      client.connect({asio::ip::make_address("127.0.0.1"), relayLn->local_endpoint().port()});
      if (c.before > 0) {
        asio::write(client, asio::buffer(req));
        client.shutdown(tcp::socket::shutdown_send);
      }
      const int fd = ::accept4(relayLn->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      EXPECT_GE(fd, 0);
      Copied copied;
      auto relay = [&]() -> asio::awaitable<void> {
        auto t = co_await dialTCP("127.0.0.1", targetLn->local_endpoint().port(), 2s);
        EXPECT_TRUE(t);
        if (!t) co_return;
        auto sent = sendFirst(readFirst(fd), *(*t)->osTCP());
        EXPECT_TRUE(sent);
        if (!sent) co_return;
        auto primed = std::move(*sent);
        EXPECT_EQ(primed.aDrained, c.before < 16384);
        tcp::socket cs(ex);
        EXPECT_FALSE(adoptSocket(cs, tcp::v4(), fd));
        asio::steady_timer finished(ex, asio::steady_timer::time_point::max());
        relaySockets(std::move(cs), std::move(*(*t)->osTCP()), [&](Copied got) {
          copied = got;
          finished.cancel();
        }, kHalfClosedIdle, std::move(primed));
        if (c.before == 0) {
          asio::write(client, asio::buffer(req));
          client.shutdown(tcp::socket::shutdown_send);
        }
        co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
      };
      std::string answer;
      auto reader = [&]() -> asio::awaitable<void> {
        co_await asio::async_read(client, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
      };
      co_await (target() && relay() && reader());
      EXPECT_EQ(answer, std::to_string(req.size()));
      EXPECT_EQ(copied.aToB, req.size());
      EXPECT_EQ(copied.bToA, answer.size());
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTest, ::testing::Values(Path::kernel, Path::buffered, Path::callbacks, Path::noPipes));
INSTANTIATE_TEST_SUITE_P(Paths, RelayIdleTest, ::testing::Values(Path::kernel, Path::buffered, Path::callbacks));

// The busy-polling loop runs what other threads post, whether it is polling or asleep, and ends
// when the context is stopped in either state.
TEST(BusyPolling, RunsPostedWorkAndStops) {
  for (auto window : {0us, 200us, 5000us}) {
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::atomic<int> ran{0};
    std::thread t([&] { runBusyPolling(io, window); });
    for (int i = 0; i < 200; ++i) {
      asio::post(io, [&] { ran.fetch_add(1); });
      if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // let the loop fall asleep now and then
    }
    asio::steady_timer tm(io, 1ms);
    std::atomic<bool> fired{false};
    tm.async_wait([&](boost::system::error_code) { fired = true; });
    while (ran.load() < 200 || !fired) std::this_thread::sleep_for(1ms);
    io.stop();
    t.join();
    EXPECT_EQ(ran.load(), 200) << window.count();
  }
}

namespace {
// Resident pages of [a, z), both page-aligned.
size_t residentPages(uintptr_t a, uintptr_t z) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((z - a) / page);
  if (z <= a || mincore(reinterpret_cast<void*>(a), z - a, v.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

// Touches `n` bytes of stack below the caller's frame.
__attribute__((noinline)) void touchStack(size_t n) {
  auto* p = static_cast<volatile char*>(__builtin_alloca(n));
  for (size_t i = 0; i < n; i += 512) p[i] = 1;
}
}  // namespace

// After a deep call, a thread's stack pages below its depth go back and read as zeros next time,
// while what lies above (the live frames) is untouched; a buffer's whole pages go back and read as
// zeros, its partial pages at either end keep their bytes.
TEST(HandBack, StackBelowTheCallerAndTheWholePagesOfABuffer) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::thread([&] {
    pthread_attr_t a;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &a), 0);
    void* base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&a, &base, &size);
    pthread_attr_destroy(&a);
    const uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
    char live[2048];
    std::memset(live, 7, sizeof live);
    touchStack(512 << 10);
    const uintptr_t below = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - (64 << 10)) & ~(page - 1);
    EXPECT_GE(residentPages(below - (256 << 10), below), 60u);
    releaseThreadStack();
    EXPECT_EQ(residentPages(low, below), 0u);
    for (char c : live) ASSERT_EQ(c, 7);
    touchStack(512 << 10);  // the stack is whole again
  }).join();

  const size_t n = 16 * page;
  auto* buf = static_cast<unsigned char*>(std::aligned_alloc(page, n));
  ASSERT_NE(buf, nullptr);
  std::memset(buf, 1, n);
  dropPages(buf + 100, n - 200);  // whole pages 1 to 14
  const auto at = reinterpret_cast<uintptr_t>(buf);
  EXPECT_EQ(residentPages(at + page, at + 15 * page), 0u);
  EXPECT_EQ(buf[99], 1);
  EXPECT_EQ(buf[100], 1);  // on the partial first page
  EXPECT_EQ(buf[page], 0);
  EXPECT_EQ(buf[15 * page - 1], 0);
  EXPECT_EQ(buf[n - 101], 1);
  std::free(buf);
}

// Datagram boundaries and order survive the segmented sends: runs of equal sizes, a shorter last
// one, a longer one that must start a new run, an empty datagram, more than one message's worth;
// to a connected socket and to an address, over IPv4 and IPv6.
TEST(SendDatagrams, BoundariesAndOrder) {
  std::vector<size_t> sizes = {64, 64, 64, 10, 100, 100, 5, 0, 7, 7, 1200, 1200, 1200};
  for (int i = 0; i < 70; ++i) sizes.push_back(48);  // longer than one segmented send takes
  std::vector<std::string> want;
  for (size_t i = 0; i < sizes.size(); ++i) want.emplace_back(sizes[i], static_cast<char>('a' + i % 26));
  std::vector<iovec> iov;
  for (auto& w : want) iov.push_back({w.data(), w.size()});
  for (const char* host : {"127.0.0.1", "::1"}) {
    for (bool connected : {true, false}) {
      SCOPED_TRACE(std::string(host) + (connected ? " connected" : " addressed"));
      asio::io_context io;
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(host);
      udp::socket rx(io), tx(io);
      rx.open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
      rx.bind({addr, 0}, ec);
      if (ec) continue;  // no IPv6 loopback here
      growReceiveBuffer(rx);
      tx.open(addr.is_v6() ? udp::v6() : udp::v4());
      auto to = rx.local_endpoint();
      if (connected) tx.connect(to);
      int err = connected ? sendDatagrams(tx.native_handle(), nullptr, 0, iov)
                          : sendDatagrams(tx.native_handle(), to.data(), static_cast<socklen_t>(to.size()), iov);
      ASSERT_EQ(err, 0);
      rx.non_blocking(true);
      std::vector<std::string> got;
      char buf[2048];
      for (;;) {
        size_t n = rx.receive(asio::buffer(buf), 0, ec);
        if (ec) break;
        got.emplace_back(buf, n);
      }
      EXPECT_EQ(got, want);
    }
  }
}

// A run whose datagrams exceed the path's MTU cannot be segmented (EINVAL); it is sent again one
// datagram per message, and later runs are still segmented. Runs in a network namespace of its
// own whose loopback has a 1280-byte MTU (skipped without the privilege to make one).
TEST(SendDatagrams, RunAboveMTUFallsBack) {
  std::string skip;
  std::vector<std::string> got, want;
  std::thread([&] {  // the namespace is the thread's; its sockets keep it
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "no network namespace: " + std::string(strerror(errno));
      return;
    }
    int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_mtu = 1280;
    ::ioctl(ctl, SIOCSIFMTU, &ifr);
    ::ioctl(ctl, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(ctl, SIOCSIFFLAGS, &ifr);
    ::close(ctl);
    asio::io_context io;
    udp::socket rx(io, {asio::ip::make_address("127.0.0.1"), 0}), tx(io, udp::v4());
    growReceiveBuffer(rx);
    tx.connect(rx.local_endpoint());
    for (size_t size : {1400, 1400, 1400, 200, 200, 200}) want.emplace_back(size, static_cast<char>('a' + want.size()));
    std::vector<iovec> iov;
    for (auto& w : want) iov.push_back({w.data(), w.size()});
    if (sendDatagrams(tx.native_handle(), nullptr, 0, iov) != 0) return;
    rx.non_blocking(true);
    char buf[2048];
    boost::system::error_code ec;
    for (;;) {
      size_t n = rx.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      got.emplace_back(buf, n);
    }
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(got, want);
}
