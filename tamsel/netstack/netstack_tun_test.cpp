// The stack against Linux's own TCP/IP: one stack is wired to a TUN device that the test moves
// into a network namespace of its own, where a small Python program echoes TCP and UDP and also
// connects to the stack. Needs root (network namespaces, TUN); fails, not skips, without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/netstack/netstack.h"

using namespace tamsel;
using namespace tamsel::netstack;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// In the namespace: echoes TCP on 7000 and UDP on 7001 (both families); with arguments
// "client HOST PORT", connects to HOST:PORT, sends a message, half-closes and prints the reply.
constexpr const char* kPeer = R"PY(
import socket, sys, threading
if len(sys.argv) > 1 and sys.argv[1] == "client":
    s = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=10)
    s.sendall(b"from linux " * 10000)
    s.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        b = s.recv(65536)
        if not b: break
        got += b
    print(len(got), got[:16].decode(), flush=True)
    if len(sys.argv) > 4:
        u = socket.socket(socket.AF_INET6 if ":" in sys.argv[2] else socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(5)
        u.sendto(b"datagram from linux", (sys.argv[2], int(sys.argv[4])))
        print(u.recvfrom(2048)[0].decode(), flush=True)
    sys.exit(0)
def serve(c):
    while True:
        b = c.recv(65536)
        if not b: break
        c.sendall(b)
    c.shutdown(socket.SHUT_WR)
    c.close()
t = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
t.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("::", 7000)); t.listen(64)
u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
u.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
u.bind(("::", 7001))
def udp():
    while True:
        b, a = u.recvfrom(65536)
        u.sendto(b, a)
threading.Thread(target=udp, daemon=True).start()
print("ready", flush=True)
while True:
    c, _ = t.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// The result is the raw status from system(), so 0 means the command ran and exited with 0; its
// output is discarded.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs argv, returns its pid and a pipe of its standard output.
std::pair<pid_t, FILE*> spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, nullptr};
  // A failed fork also takes the parent's path: the caller gets pid -1 and a stream that is at its
  // end, since no writer remains.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    // The pointers borrow from the child's own copy of argv, and execvp wants a null pointer after
    // the last one.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The caller owns both: it must close the stream and reap the pid. With the parent's write end
  // closed, reads end once the child's output does.
  return {pid, ::fdopen(fds[0], "r")};
}

// An empty result stands for a null stream, end of file or a blank line alike, so callers can
// treat it as the end.
std::string readLine(FILE* f) {
  char buf[512];
  if (!f || !::fgets(buf, sizeof buf, f)) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// One TUN descriptor joins the two sides: the stack's packetOut writes to it, and the pump thread
// reads from it into the stack. A failed assertion leaves SetUp early but TearDown still runs, so
// each resource has a member that tells whether it was made.
class Tun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test needs root (network namespace, TUN device)";
    ns_ = "pns" + std::to_string(::getpid());
    // The name must fit IFNAMSIZ, 16 bytes with the final null: "ptun" and a seven-digit pid take
    // 11 characters.
    dev_ = "ptun" + std::to_string(::getpid());
    // Without O_CLOEXEC the Python peer would inherit the descriptor, and closing it here would
    // not remove the device.
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << "open /dev/net/tun: " << std::strerror(errno);
    ifreq ifr{};
    // IFF_NO_PI drops the four-byte header before each packet, so reads and writes carry the bare
    // IP packet that the stack parses from its first byte.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev_.c_str());
    ASSERT_EQ(::ioctl(fd_, TUNSETIFF, &ifr), 0) << "TUNSETIFF: " << std::strerror(errno);
    ASSERT_EQ(sh("ip netns add " + ns_), 0) << "ip netns add";
    nsMade_ = true;
    // The move comes first because changing namespace clears a device's addresses and takes it
    // down. With nodad the IPv6 address is usable at once instead of waiting for duplicate
    // detection.
    for (const std::string& c : {"ip link set " + dev_ + " netns " + ns_, "ip -n " + ns_ + " link set lo up",
                                 "ip -n " + ns_ + " link set " + dev_ + " mtu 1420",
                                 "ip -n " + ns_ + " addr add 10.66.0.1/24 dev " + dev_,
                                 "ip -n " + ns_ + " addr add fd66::1/64 dev " + dev_ + " nodad",
                                 "ip -n " + ns_ + " link set " + dev_ + " up"})
      ASSERT_EQ(sh(c), 0) << c;

    Options o;
    o.addresses = {asio::ip::make_address("10.66.0.2"), asio::ip::make_address("fd66::2")};
    // Each write is one packet. A failed write is ignored and the packet is lost, as on a real
    // link.
    o.packetOut = [fd = fd_](std::span<const uint8_t> p) { (void)!::write(fd, p.data(), p.size()); };
    auto s = Stack::New(std::move(o));
    ASSERT_TRUE(s) << s.error().msg;
    stack_ = std::move(*s);
    // Starts only after stack_ is set, since the thread uses it without a check.
    pump_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long the pump takes to notice stop_ when no packet arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) stack_->input({buf.data(), static_cast<size_t>(n)});
      }
    });
    auto [pid, out] = spawn({"ip", "netns", "exec", ns_, "/usr/bin/python3", "-c", kPeer});
    // Stored before the assertion below, so TearDown can kill and reap a peer that never gets
    // ready.
    peer_ = pid;
    peerOut_ = out;
    ASSERT_EQ(readLine(peerOut_), "ready") << "the peer in the namespace did not start";
  }

  // The order matters: the pump uses both stack_ and fd_, so it is joined first; closing the stack
  // can still send resets through packetOut, so the descriptor is closed after it.
  void TearDown() override {
    // The guard matters because kill with -1 would signal every process we may signal.
    if (peer_ > 0) {
      ::kill(peer_, SIGKILL);
      ::waitpid(peer_, nullptr, 0);
    }
    if (peerOut_) ::fclose(peerOut_);
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (stack_) stack_->Close();
    if (fd_ >= 0) ::close(fd_);  // the device goes with its descriptor
    if (nsMade_) {
      EXPECT_EQ(sh("ip netns del " + ns_), 0);
    }
  }

  // Runs f on an I/O context while the blocking part (a peer client) runs on a thread.
  template <class F>
  void runCo(F f) {
    asio::io_context io;
    // Stays false if f outlasts the 30 seconds or throws, as the detached handler ignores the
    // exception. An early co_return in f still counts as finished.
    bool finished = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await f(); finished = true; }, asio::detached);
    io.run_for(30s);
    ASSERT_TRUE(finished);
  }

  std::string ns_, dev_;
  int fd_ = -1;
  bool nsMade_ = false;
  std::unique_ptr<Stack> stack_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  pid_t peer_ = -1;
  FILE* peerOut_ = nullptr;
};

// Any read error ends the loop, not just end of stream, so callers must check what they got.
asio::awaitable<std::string> readAll(net::Conn& c) {
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = co_await c.read(asio::buffer(buf));
    if (!n) co_return out;
    out.append(buf.data(), *n);
  }
}

TEST_F(Tun, DialLinuxOverTCPAndUDP) {
  for (const char* host : {"10.66.0.1", "fd66::1"}) {
    SCOPED_TRACE(host);
    // An IPv6 host needs brackets before a port is appended: "fd66::1" becomes "[fd66::1]:7000".
    const std::string h = std::string(host).find(':') != std::string::npos ? "[" + std::string(host) + "]" : host;
    runCo([&]() -> asio::awaitable<void> {
      auto c = co_await stack_->DialContext(net::Context::background(), "tcp", h + ":7000", 5s);
      EXPECT_TRUE(c) << c.error().msg;
      if (!c) co_return;
      std::string msg;
      for (int i = 0; i < 200000; ++i) msg += static_cast<char>('a' + i % 26);
      // Writing and reading run together because the peer echoes as it receives; reading only
      // after the whole write could stall both sides on full buffers. closeWrite ends the peer's
      // loop, which then closes its side and lets readAll return.
      auto [w, got] = co_await ([&]() -> asio::awaitable<Status> {
        auto st = co_await (*c)->write(asio::buffer(msg));
        (*c)->closeWrite();
        co_return st;
      }() && readAll(**c));
      EXPECT_TRUE(w);
      EXPECT_EQ(got.size(), msg.size());
      EXPECT_TRUE(got == msg);

      // Nothing listens on 7999, so Linux answers with a reset.
      auto refused = co_await stack_->DialContext(net::Context::background(), "tcp", h + ":7999", 5s);
      EXPECT_FALSE(refused);
      if (!refused) co_return;
      EXPECT_EQ(refused.error().msg, "dial tcp " + h + ":7999: connect: connection refused");

      auto u = co_await stack_->DialContext(net::Context::background(), "udp", h + ":7001", 5s);
      EXPECT_TRUE(u);
      if (!u) co_return;
      // The length 8 leaves out the literal's final null.
      EXPECT_TRUE((*u)->send(asio::buffer("datagram", 8)));
      char buf[64];
      asio::steady_timer t(co_await asio::this_coro::executor, 3s);
      // UDP may lose the datagram, so a timer races the read; index 0 means the read finished
      // first.
      auto r = co_await ((*u)->read(asio::buffer(buf)) || t.async_wait(asio::use_awaitable));
      EXPECT_EQ(r.index(), 0u) << "no UDP echo";
      if (r.index() == 0 && std::get<0>(r)) {
        EXPECT_EQ(std::string(buf, *std::get<0>(r)), "datagram");
      }
    });
  }
}

TEST_F(Tun, LinuxDialsTheStack) {
  for (const char* host : {"10.66.0.2", "fd66::2"}) {
    SCOPED_TRACE(host);
    auto l = stack_->ListenTCP(":8000");
    ASSERT_TRUE(l) << l.error().msg;
    auto u = stack_->ListenUDP(":8001");
    ASSERT_TRUE(u) << u.error().msg;
    std::vector<std::string> lines;
    std::thread client([&] {
      // The 20-second timeout is shorter than runCo's 30, so a stuck client is ended and the join
      // below returns.
      auto [pid, out] = spawn({"timeout", "20", "ip", "netns", "exec", ns_, "/usr/bin/python3", "-c", kPeer,
                               "client", host, "8000", "8001"});
      for (std::string line; !(line = readLine(out)).empty();) lines.push_back(line);
      if (out) ::fclose(out);
      ::waitpid(pid, nullptr, 0);
    });
    runCo([&]() -> asio::awaitable<void> {
      // TCP: an echo that prefixes the reply, to the end of the client's stream.
      auto c = co_await (*l)->accept();
      EXPECT_TRUE(c);
      if (!c) co_return;
      auto got = co_await readAll(**c);
      // The client sends the 11 bytes of "from linux " 10000 times.
      EXPECT_EQ(got.size(), 110000u);
      EXPECT_TRUE(co_await (*c)->write(asio::buffer("echo:" + got)));
      (*c)->closeWrite();
      std::vector<uint8_t> buf(2048);
      // The client sends its datagram only after its TCP read has ended, so this waits on the
      // closeWrite above.
      auto d = co_await (*u)->readFrom(asio::buffer(buf));
      EXPECT_TRUE(d);
      if (!d) co_return;
      EXPECT_TRUE((*u)->writeTo(asio::buffer(buf.data(), d->first), d->second));
    });
    // A fatal failure in runCo returns only from runCo, so the join is still reached. It must
    // precede any use of lines, which the thread fills without a lock.
    client.join();
    ASSERT_EQ(lines.size(), 2u);
    // 110000 bytes plus the 5 of "echo:"; the client prints the first 16 bytes, hence the trailing
    // space.
    EXPECT_EQ(lines[0], "110005 echo:from linux ");
    EXPECT_EQ(lines[1], "datagram from linux");
  }
}

}  // namespace
