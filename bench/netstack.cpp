// Throughput of the user-space TCP/IP stack, with the CPU it spends per MB moved:
//
//   netstack pair [-mb 512] [-streams 1]   two stacks in this process, back to back in memory
//   netstack tun  [-mb 512]                one stack on a TUN device in a namespace made here,
//                                          against Linux's TCP (socat) both ways, beside the same
//                                          transfer between two kernels (a veth pair, MTU 1420)
//
// Run it pinned and under the benchmark lock, e.g.
//   flock /work/wt/bench.lock taskset -c 2-5 build/release/bin/netstack pair -streams 4
// tun needs root; it removes its namespaces and devices on the way out.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bench/benchutil.h"
#include "tamsel/netstack/netstack.h"
#include "tamsel/netstack/testlink.h"

namespace asio = boost::asio;
using namespace tamsel;
using namespace tamsel::netstack;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Adds user and system time, keeping the microseconds as a fraction: 1 s + 500000 us of user and
// 250000 us of system time give 1.75.
double cpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}
// RUSAGE_SELF covers every thread of the process, so in tun mode the pump thread's work is counted
// too.
double selfCPU() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpuSeconds(r);
}
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Reads until the first failed read, which is how the peer's end of stream shows up. An error ends
// it the same way, so the returned count is what tells a full transfer from a cut one.
asio::awaitable<uint64_t> sink(net::Conn& c) {
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t n = 0;
  for (;;) {
    auto r = co_await c.read(asio::buffer(buf));
    if (!r) co_return n;
    n += *r;
  }
}

asio::awaitable<void> source(net::Conn& c, uint64_t bytes) {
  std::vector<uint8_t> buf(256 * 1024, 'x');
  for (uint64_t sent = 0; sent < bytes;) {
    // The last chunk is cut to what remains: 1000000 bytes go as three chunks of 262144 and one of
    // 213568.
    const size_t k = std::min<uint64_t>(buf.size(), bytes - sent);
    if (!co_await c.write(asio::buffer(buf.data(), k))) break;
    sent += k;
  }
  // This lets the sink at the other end finish; without it that sink would wait for more data. It
  // also runs after a failed write.
  c.closeWrite();
}

// f stays alive until io.run() returns, which matters because a lambda coroutine reaches its
// captures through the lambda object. An exception is rethrown from the completion handler and so
// leaves through io.run().
template <class F>
void run(F f) {
  asio::io_context io(1);
  asio::co_spawn(io, f(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// MB means 1e6 bytes. 512 MB in 4 s using 2 s of CPU prints 128.0 MB/s and 3.91 ms CPU/MB.
void report(const char* what, uint64_t bytes, double secs, double cpu, const char* cpuWho = "us") {
  const double mb = bytes / 1e6;
  std::printf("%-34s %8.1f MB/s   %6.2f ms CPU/MB (%s)\n", what, mb / secs, cpu * 1e3 / mb, cpuWho);
}

int pair(const bench::Flags& f) {
  const uint64_t bytes = static_cast<uint64_t>(f.num("mb", 512) * 1e6);
  const int streams = static_cast<int>(f.num("streams", 1));
  testing::Link link({asio::ip::make_address("10.9.0.1")}, {asio::ip::make_address("10.9.0.2")});
  double t0 = 0, c0 = 0;
  uint64_t got = 0;
  run([&]() -> asio::awaitable<void> {
    auto l = link.b().ListenTCP(":5000");
    if (!l) bench::die(l.error().msg);
    std::vector<net::ConnPtr> out, in;
    for (int i = 0; i < streams; ++i) {
      // Accept and dial must run together, since the accept completes only once the dial is under
      // way. Results come in operand order: s is the accepted end, d the dialled one.
      auto [s, d] = co_await ((*l)->accept() && link.a().DialContext(net::Context::background(), "tcp", "10.9.0.2:5000"));
      if (!s || !d) bench::die("connect");
      in.push_back(std::move(*s));
      out.push_back(std::move(*d));
    }
    // The clocks start once all streams are connected, so handshakes are not measured.
    t0 = now();
    c0 = selfCPU();
    auto ex = co_await asio::this_coro::executor;
    // One count for each source and each sink: 4 streams start at 8.
    std::atomic<int> left{2 * streams};
    for (int i = 0; i < streams; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> { co_await source(*out[i], bytes / streams); --left; }, asio::detached);
      // got needs no lock, as all these coroutines run on the one thread inside io.run(). The
      // right side is evaluated first, so got is read after the await, not before it.
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> { got += co_await sink(*in[i]); --left; }, asio::detached);
    }
    asio::steady_timer t(ex);
    // The coroutines hold references to out, in and left in this frame, so it must not return
    // before they finish. Waiting on a timer gives them the thread.
    while (left > 0) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  const double secs = now() - t0, cpu = selfCPU() - c0;
  // Integer division drops the remainder, so the expected total does too: 512000000 bytes over 3
  // streams is 170666666 each, 511999998 in all.
  if (got != bytes / streams * streams) bench::die("short transfer");
  char what[64];
  std::snprintf(what, sizeof what, "two stacks, %d stream%s", streams, streams > 1 ? "s" : "");
  report(what, got, secs, cpu, "both ends");
  return 0;
}

// ---- tun ----

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The exec in front of cmd replaces the shell, so the returned pid becomes the command itself and
// waitCPU measures that process.
pid_t spawnIn(const std::string& ns, const std::string& cmd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "sh", "-c", ("exec " + cmd).c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}
// Blocks until the child exits, and reaps it.
double waitCPU(pid_t pid) {
  int st = 0;
  rusage r{};
  ::wait4(pid, &st, 0, &r);
  return cpuSeconds(r);
}

struct Namespaces {
  std::string ns, ns2, tun, va, vb;
  int fd = -1;
  // Closing the descriptor removes the TUN device, which is not persistent; deleting the
  // namespaces takes the veth pair with them.
  ~Namespaces() {
    if (fd >= 0) ::close(fd);
    sh("ip netns del " + ns);
    sh("ip netns del " + ns2);
  }
};

int tun(const bench::Flags& f) {
  const uint64_t bytes = static_cast<uint64_t>(f.num("mb", 512) * 1e6);
  // Declared first so that it is destroyed last, after the stack whose packetOut writes to this
  // descriptor.
  Namespaces n;
  const std::string id = std::to_string(::getpid());
  n.ns = "pnb" + id;
  n.ns2 = "pnc" + id;
  n.tun = "pnt" + id;
  n.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (n.fd < 0) bench::die("open /dev/net/tun");
  ifreq ifr{};
  // With IFF_NO_PI each read or write carries a bare IP packet, with no header in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", n.tun.c_str());
  if (::ioctl(n.fd, TUNSETIFF, &ifr) != 0) bench::die("TUNSETIFF");
  // The descriptor stays attached when the device changes namespace, so this process need not
  // enter it. Addresses and link state are set after the move because moving an interface clears
  // them.
  for (const std::string& c :
       {"ip netns add " + n.ns, "ip netns add " + n.ns2, "ip link set " + n.tun + " netns " + n.ns,
        "ip -n " + n.ns + " link set lo up", "ip -n " + n.ns + " link set " + n.tun + " mtu 1420",
        "ip -n " + n.ns + " addr add 10.66.0.1/24 dev " + n.tun, "ip -n " + n.ns + " link set " + n.tun + " up",
        // The kernels' yardstick: ns2 <-> ns over a veth pair with the tunnel's MTU.
        "ip -n " + n.ns + " link add pva" + id + " type veth peer name pvb" + id + " netns " + n.ns2,
        "ip -n " + n.ns + " link set pva" + id + " mtu 1420 up", "ip -n " + n.ns2 + " link set pvb" + id + " mtu 1420 up",
        "ip -n " + n.ns + " addr add 10.67.0.1/24 dev pva" + id, "ip -n " + n.ns2 + " addr add 10.67.0.2/24 dev pvb" + id,
        "ip -n " + n.ns2 + " link set lo up"})
    if (sh(c) != 0) bench::die(c);

  Options o;
  o.addresses = {asio::ip::make_address("10.66.0.2")};
  const int fd = n.fd;
  // A failed write just loses the packet, which TCP then retransmits.
  o.packetOut = [fd](std::span<const uint8_t> p) { (void)!::write(fd, p.data(), p.size()); };
  auto stack = Stack::New(std::move(o));
  if (!stack) bench::die(stack.error().msg);
  std::atomic<bool> stop{false};
  // Feeds packets from the device to the stack, up to 64 per wakeup. The 50 ms poll timeout bounds
  // how long an idle pump takes to notice stop.
  std::thread pump([&] {
    std::vector<uint8_t> buf(65536);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (int i = 0; i < 64; ++i) {
        ssize_t k = ::read(fd, buf.data(), buf.size());
        if (k <= 0) break;
        (*stack)->input({buf.data(), static_cast<size_t>(k)});
      }
    }
  });
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string mb = std::to_string(bytes);

  // Us -> Linux.
  {
    // The pause after this gives socat time to start listening before the dial.
    pid_t peer = spawnIn(n.ns, "socat -u TCP-LISTEN:7000,reuseaddr OPEN:/dev/null");
    ::usleep(300000);
    double t0 = now(), c0 = selfCPU();
    run([&]() -> asio::awaitable<void> {
      auto c = co_await (*stack)->DialContext(net::Context::background(), "tcp", "10.66.0.1:7000", 5s);
      if (!c) bench::die(c.error().msg);
      co_await source(**c, bytes);
      co_await sink(**c);  // the peer's FIN: it has read everything
    });
    const double secs = now() - t0, cpu = selfCPU() - c0;
    const double peerCPU = waitCPU(peer);
    report("stack -> Linux over TUN", bytes, secs, cpu);
    report("", bytes, secs, peerCPU, "socat receiving");
  }
  // Linux -> us.
  {
    // Listening starts before socat is spawned, so no pause is needed here.
    auto l = (*stack)->ListenTCP(":8000");
    if (!l) bench::die(l.error().msg);
    double t0 = 0, c0 = 0, peerCPU = 0;
    uint64_t got = 0;
    run([&]() -> asio::awaitable<void> {
      // readbytes makes socat close after that many bytes, which ends the sink below.
      pid_t peer = spawnIn(n.ns, "socat -u OPEN:/dev/zero,readbytes=" + mb + " TCP:10.66.0.2:8000");
      auto c = co_await (*l)->accept();
      if (!c) bench::die(c.error().msg);
      t0 = now();
      c0 = selfCPU();
      got = co_await sink(**c);
      peerCPU = waitCPU(peer);
    });
    const double secs = now() - t0, cpu = selfCPU() - c0;
    report("Linux -> stack over TUN", got, secs, cpu);
    report("", got, secs, peerCPU, "socat sending");
  }
  // Linux -> Linux over veth, the same socat on both ends.
  {
    pid_t recv = spawnIn(n.ns, "socat -u TCP-LISTEN:7001,reuseaddr OPEN:/dev/null");
    ::usleep(300000);
    // Timed from before the sender starts until both processes have exited, so process startup is
    // included.
    const double t0 = now();
    pid_t send = spawnIn(n.ns2, "socat -u OPEN:/dev/zero,readbytes=" + mb + " TCP:10.67.0.1:7001");
    const double sendCPU = waitCPU(send);
    const double recvCPU = waitCPU(recv);
    const double secs = now() - t0;
    report("Linux -> Linux over veth", bytes, secs, recvCPU, "socat receiving");
    report("", bytes, secs, sendCPU, "socat sending");
  }
  // The pump calls into the stack, so it is joined before the stack is closed.
  stop = true;
  pump.join();
  (*stack)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: netstack pair|tun [-mb N] [-streams N]\n");
    return 2;
  }
  const std::string mode = argv[1];
  // Shifted by one so that the mode takes the program name's place and the flags follow it.
  bench::Flags f(argc - 1, argv + 1, "netstack pair|tun [-mb N] [-streams N]");
  if (mode == "pair") return pair(f);
  if (mode == "tun") return tun(f);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
