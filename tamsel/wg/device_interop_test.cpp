// The device against wireguard-go: two network namespaces joined by a veth pair; our device's UDP
// socket is opened in one, wireguard-go (a TUN device, with the kernel's TCP behind it) runs in
// the other as the site and connects first, as sites do. Then TCP crosses the tunnel both ways
// (our dial to a server in its namespace; its kernel's connect to our listener), a datagram goes
// to a UDP echo there and back, and a removed peer is no longer reached.
//
// Needs root, `ip netns`, wireguard-go, wg and socat; without them the test fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/wg/device.h"
#include "tamsel/wg/keys.h"

namespace tamsel::wg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

struct Lab {
  std::string id = std::to_string(getpid());
  std::string nsUs = "pdvu" + id, nsPeer = "pdvp" + id, ifname = "wgd" + id;
  std::string dir;
  std::vector<pid_t> pids;  // wireguard-go first, then helpers
  bool made = false;

  std::string inPeer(const std::string& cmd) const { return "ip netns exec " + nsPeer + " " + cmd; }

  ~Lab() {
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
      kill(*it, SIGTERM);
      for (int i = 0; i < 50 && waitpid(*it, nullptr, WNOHANG) == 0; ++i) usleep(20000);
      kill(*it, SIGKILL);
      waitpid(*it, nullptr, 0);
    }
    if (made) {
      sh("ip netns del " + nsUs);
      sh("ip netns del " + nsPeer);
      sh("rm -f /var/run/wireguard/" + ifname + ".sock");
    }
    if (!dir.empty()) {
      if (::testing::Test::HasFailure()) std::system(("cat " + dir + "/wireguard-go.log >&2").c_str());
      sh("rm -rf " + dir);
    }
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("WG_PROCESS_FOREGROUND", "1", 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    pids.push_back(pid);
    return pid;
  }

  void up() {
    ASSERT_EQ(geteuid(), 0u) << "the interop test needs root to create network namespaces";
    ASSERT_EQ(sh("command -v ip && command -v wireguard-go && command -v wg && command -v socat"), 0)
        << "ip, wireguard-go, wg and socat must be installed";
    char tmpl[] = "/tmp/wgdevXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    made = true;
    const std::string va = "pda" + id, vb = "pdb" + id;
    for (const std::string& c : {
             "ip netns add " + nsUs,
             "ip netns add " + nsPeer,
             "ip link add " + va + " netns " + nsUs + " type veth peer name " + vb + " netns " + nsPeer,
             "ip -n " + nsUs + " addr add 10.203.0.1/30 dev " + va,
             "ip -n " + nsPeer + " addr add 10.203.0.2/30 dev " + vb,
             "ip -n " + nsUs + " link set " + va + " up",
             "ip -n " + nsPeer + " link set " + vb + " up",
             "ip -n " + nsUs + " link set lo up",
             "ip -n " + nsPeer + " link set lo up",
         })
      ASSERT_EQ(sh(c), 0) << c;
    spawn({"ip", "netns", "exec", nsPeer, "wireguard-go", "-f", ifname}, dir + "/wireguard-go.log");
    const std::string sock = "/var/run/wireguard/" + ifname + ".sock";
    struct stat st;
    for (int i = 0; i < 250 && stat(sock.c_str(), &st) != 0; ++i) usleep(20000);
    ASSERT_EQ(stat(sock.c_str(), &st), 0) << "wireguard-go did not start";
    ASSERT_EQ(sh(inPeer("ip addr add 10.88.0.2/24 dev " + ifname)), 0);
    ASSERT_EQ(sh(inPeer("ip link set " + ifname + " up")), 0);
  }

  // Runs fn with the calling thread in our namespace (sockets it opens stay there).
  template <class F>
  auto inOurs(F fn) {
    int self = open("/proc/self/ns/net", O_RDONLY);
    int target = open(("/var/run/netns/" + nsUs).c_str(), O_RDONLY);
    EXPECT_EQ(setns(target, CLONE_NEWNET), 0);
    auto r = fn();
    EXPECT_EQ(setns(self, CLONE_NEWNET), 0);
    close(self);
    close(target);
    return r;
  }
};

TEST(DeviceInterop, WireguardGoSiteConnectsAndTCPCrossesBothWays) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(lab.up());
  const std::string ourKey = *GenerateKey(), theirKey = *GenerateKey();
  auto dev = lab.inOurs([&] { return Device::New(ourKey, "10.88.0.1", 51820); });
  ASSERT_TRUE(dev) << dev.error().msg;
  // The site is expected to connect first: no endpoint on our side.
  ASSERT_TRUE((*dev)->SetPeers({{*PublicKey(theirKey), "10.88.0.2", ""}}));
  {
    std::ofstream(lab.dir + "/peer.key") << theirKey << "\n";
  }
  ASSERT_EQ(sh(lab.inPeer("wg set " + lab.ifname + " private-key " + lab.dir + "/peer.key listen-port 51821 peer " +
                          *PublicKey(ourKey) + " allowed-ips 10.88.0.1/32 endpoint 10.203.0.1:51820 "
                          "persistent-keepalive 25")),
            0);
  // A server behind wireguard-go's TUN device: the kernel's TCP, echoing.
  lab.spawn({"ip", "netns", "exec", lab.nsPeer, "socat", "TCP-LISTEN:7000,bind=10.88.0.2,fork,reuseaddr", "EXEC:cat"},
            lab.dir + "/socat.log");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto run = [&](auto a) { return asio::co_spawn(io, std::move(a), asio::use_future).get(); };

  // Our dial to the server in the namespace, with a megabyte each way.
  auto echoed = run([&]() -> asio::awaitable<std::string> {
    Result<net::ConnPtr> c = fail("not tried");
    for (int i = 0; i < 20 && !c; ++i) {  // until socat listens and the session is up
      auto [ctx, cancel] = net::withTimeout(net::Context::background(), 2s, co_await asio::this_coro::executor);
      c = co_await (*dev)->DialContext(ctx, "tcp", "10.88.0.2:7000");
      cancel();
      if (!c) {
        asio::steady_timer t(co_await asio::this_coro::executor, 250ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    if (!c) co_return "dial: " + c.error().msg;
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 509);
    asio::co_spawn(co_await asio::this_coro::executor, [](net::Conn& c, const std::string& d) -> asio::awaitable<void> {
      co_await c.write(asio::buffer(d));
      c.closeWrite();
    }(**c, data), asio::detached);
    std::string back;
    std::vector<char> buf(16384);
    for (;;) {
      auto n = co_await (*c)->read(asio::buffer(buf));
      if (!n) break;
      back.append(buf.data(), *n);
    }
    (*c)->close();
    co_return back == data ? "ok" : "got " + std::to_string(back.size()) + " bytes";
  }());
  EXPECT_EQ(echoed, "ok");

  // A datagram to a UDP echo in the namespace and its answer.
  lab.spawn({"ip", "netns", "exec", lab.nsPeer, "socat", "UDP-RECVFROM:7001,bind=10.88.0.2,fork", "EXEC:cat"},
            lab.dir + "/socat-udp.log");
  auto udpBack = run([&]() -> asio::awaitable<std::string> {
    auto c = co_await (*dev)->DialContext(net::Context::background(), "udp", "10.88.0.2:7001");
    if (!c) co_return "dial: " + c.error().msg;
    char b[64];
    for (int i = 0; i < 20; ++i) {  // until socat listens
      co_await (*c)->write(asio::buffer(std::string("datagram")));
      asio::steady_timer t(co_await asio::this_coro::executor, 250ms);
      using namespace boost::asio::experimental::awaitable_operators;
      auto r = co_await ((*c)->read(asio::buffer(b)) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 0 && std::get<0>(r)) co_return std::string(b, *std::get<0>(r));
    }
    co_return "no answer";
  }());
  EXPECT_EQ(udpBack, "datagram");

  // The namespace's kernel connects to our listener.
  auto l = (*dev)->ListenTCP(":9111");
  ASSERT_TRUE(l) << l.error().msg;
  std::shared_ptr<Listener> ls(std::move(*l));
  asio::co_spawn(io, [](std::shared_ptr<Listener> ls) -> asio::awaitable<void> {
    auto c = co_await ls->accept();
    if (!c) co_return;
    char b[64];
    auto n = co_await (*c)->read(asio::buffer(b));
    if (n) co_await (*c)->write(asio::buffer("edge got " + std::string(b, *n)));
    (*c)->close();
  }(ls), asio::detached);
  std::string out;
  {
    FILE* f = popen(lab.inPeer("sh -c 'printf hello | socat -t 3 - TCP:10.88.0.1:9111,connect-timeout=5'").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char b[128];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    pclose(f);
  }
  EXPECT_EQ(out, "edge got hello");

  // A removed peer is no longer reached.
  ASSERT_TRUE((*dev)->SetPeers({}));
  auto gone = run([&]() -> asio::awaitable<std::string> {
    auto [ctx, cancel] = net::withTimeout(net::Context::background(), 2s, co_await asio::this_coro::executor);
    auto c = co_await (*dev)->DialContext(ctx, "tcp", "10.88.0.2:7000");
    cancel();
    co_return c ? "connected" : c.error().msg;
  }());
  EXPECT_NE(gone, "connected");

  ls->close();
  (*dev)->Close();
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace tamsel::wg
