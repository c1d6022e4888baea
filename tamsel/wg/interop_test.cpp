// Interoperability with wireguard-go: the test makes two network namespaces joined by a veth pair,
// runs wireguard-go (a TUN device) in one and our engine over a UDP socket opened in the other,
// and pings wireguard-go's tunnel address: the kernel behind its TUN device answers the ICMP echo,
// so a reply that decrypts to the right echo proves both directions. Handshakes are run in each
// direction, and a rekey by moving our engine's clock two minutes ahead.
//
// Needs root and `ip netns`; without them the test fails (it never passes silently).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tamsel/wg/engine.h"
#include "tamsel/wg/keys.h"

namespace tamsel::wg {
namespace {

using namespace std::chrono_literals;

int sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

// The system clocks, optionally moved ahead (both together, so timestamps keep growing).
class ShiftedClock final : public Clock {
 public:
  std::atomic<std::int64_t> shift{0};
  Time now() override { return systemClock().now() + Time(shift.load()); }
  std::chrono::nanoseconds wallNow() override { return systemClock().wallNow() + Time(shift.load()); }
};

// The namespaces, the veth pair and the wireguard-go process; the destructor removes them all.
struct Lab {
  std::string id = std::to_string(getpid());
  std::string nsUs = "pwgu" + id, nsPeer = "pwgp" + id, ifname = "wgp" + id;
  std::string dir;
  pid_t wgPid = -1;
  bool made = false;

  std::string inPeer(const std::string& cmd) const { return "ip netns exec " + nsPeer + " " + cmd; }

  ~Lab() {
    if (wgPid > 0) {
      kill(wgPid, SIGTERM);
      for (int i = 0; i < 50 && waitpid(wgPid, nullptr, WNOHANG) == 0; ++i) usleep(20000);
      kill(wgPid, SIGKILL);
      waitpid(wgPid, nullptr, 0);
    }
    if (made) {
      sh("ip netns del " + nsUs);
      sh("ip netns del " + nsPeer);
      sh("rm -f /var/run/wireguard/" + ifname + ".sock");
    }
    if (!dir.empty()) {
      if (::testing::Test::HasFailure() || getenv("WG_INTEROP_LOG")) std::system(("cat " + dir + "/wireguard-go.log >&2").c_str());
      sh("rm -rf " + dir);
    }
  }

  void up() {
    ASSERT_EQ(geteuid(), 0u) << "the interop test needs root to create network namespaces";
    ASSERT_EQ(sh("command -v ip && ip netns list"), 0) << "`ip netns` is not available";
    ASSERT_EQ(sh("command -v wireguard-go && command -v wg"), 0) << "wireguard-go and wg must be installed";
    char tmpl[] = "/tmp/wginteropXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    made = true;
    const std::string va = "pwa" + id, vb = "pwb" + id;
    for (const std::string& c : {
             "ip netns add " + nsUs,
             "ip netns add " + nsPeer,
             "ip link add " + va + " netns " + nsUs + " type veth peer name " + vb + " netns " + nsPeer,
             "ip -n " + nsUs + " addr add 10.201.0.1/30 dev " + va,
             "ip -n " + nsPeer + " addr add 10.201.0.2/30 dev " + vb,
             "ip -n " + nsUs + " link set " + va + " up",
             "ip -n " + nsPeer + " link set " + vb + " up",
             "ip -n " + nsUs + " link set lo up",
             "ip -n " + nsPeer + " link set lo up",
         })
      ASSERT_EQ(sh(c), 0) << c;

    wgPid = fork();
    ASSERT_GE(wgPid, 0);
    if (wgPid == 0) {
      int log = open((dir + "/wireguard-go.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      setenv("WG_PROCESS_FOREGROUND", "1", 1);
      setenv("LOG_LEVEL", "verbose", 1);
      execlp("ip", "ip", "netns", "exec", nsPeer.c_str(), "wireguard-go", "-f", ifname.c_str(), (char*)nullptr);
      _exit(127);
    }
    const std::string sock = "/var/run/wireguard/" + ifname + ".sock";
    struct stat st;
    for (int i = 0; i < 250 && stat(sock.c_str(), &st) != 0; ++i) usleep(20000);
    ASSERT_EQ(stat(sock.c_str(), &st), 0) << "wireguard-go did not start";
    ASSERT_EQ(sh(inPeer("ip addr add 10.88.0.2/24 dev " + ifname)), 0);
    ASSERT_EQ(sh(inPeer("ip link set " + ifname + " up")), 0);
  }

  // A UDP socket that lives in our namespace.
  int udpSocket() {
    int self = open("/proc/self/ns/net", O_RDONLY);
    int target = open(("/var/run/netns/" + nsUs).c_str(), O_RDONLY);
    EXPECT_GE(self, 0);
    EXPECT_GE(target, 0);
    EXPECT_EQ(setns(target, CLONE_NEWNET), 0);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(setns(self, CLONE_NEWNET), 0);
    close(self);
    close(target);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    inet_pton(AF_INET, "10.201.0.1", &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  std::string writeKey(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text << "\n";
    chmod(path.c_str(), 0600);
    return path;
  }

  std::string wgShow(const std::string& what) {
    std::string cmd = inPeer("wg show " + ifname + " " + what) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
};

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from 10.88.0.1 to 10.88.0.2.
std::vector<std::uint8_t> echoRequest(std::uint16_t seq, std::size_t payload) {
  std::vector<std::uint8_t> p(28 + payload);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;  // ICMP
  const std::uint8_t src[4] = {10, 88, 0, 1}, dst[4] = {10, 88, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  auto c = checksum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xff;
  p[20] = 8;  // echo request
  p[24] = 0x12;
  p[25] = 0x34;
  p[26] = seq >> 8;
  p[27] = seq & 0xff;
  for (std::size_t i = 0; i < payload; ++i) p[28 + i] = static_cast<std::uint8_t>(i * 7 + seq);
  c = checksum(p.data() + 20, p.size() - 20);
  p[22] = c >> 8;
  p[23] = c & 0xff;
  return p;
}

bool isEchoReply(std::span<const std::uint8_t> p, std::uint16_t seq, std::size_t payload) {
  if (p.size() != 28 + payload || p[9] != 1 || p[20] != 0) return false;
  if (p[24] != 0x12 || p[25] != 0x34 || p[26] != (seq >> 8) || p[27] != (seq & 0xff)) return false;
  for (std::size_t i = 0; i < payload; ++i)
    if (p[28 + i] != static_cast<std::uint8_t>(i * 7 + seq)) return false;
  return p[12] == 10 && p[13] == 88 && p[14] == 0 && p[15] == 2;
}

// Our side: the engine on the socket.
struct Side {
  int fd;
  Engine& engine;
  std::size_t handshakes = 0;

  void send(Output& out) {
    for (const auto& it : out.items()) {
      if (it.kind != Output::Kind::datagram) continue;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(it.to.port);
      std::memcpy(&to.sin_addr, it.to.addr.bytes.data(), 4);
      auto b = out.bytes(it);
      sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  // Runs the engine for up to `limit`, until `done` holds for a packet it delivers.
  bool until(std::chrono::milliseconds limit, const std::function<bool(std::span<const std::uint8_t>)>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[2048];
    while (std::chrono::steady_clock::now() < end) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) > 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        Endpoint src;
        std::memcpy(src.addr.bytes.data(), &from.sin_addr, 4);
        src.port = ntohs(from.sin_port);
        Output out;
        Verdict v = engine.decrypt({buf, std::size_t(n)}, src, out);
        handshakes += v == Verdict::handshake;
        send(out);
        for (const auto& it : out.items())
          if (it.kind == Output::Kind::packet && done(out.bytes(it))) return true;
      }
      Output out;
      engine.tick(out);
      send(out);
    }
    return false;
  }
  bool ping(std::uint16_t seq, std::size_t payload, std::chrono::milliseconds limit = 5000ms) {
    Output out;
    engine.encrypt(echoRequest(seq, payload), out);
    send(out);
    return until(limit, [&](std::span<const std::uint8_t> p) { return isEchoReply(p, seq, payload); });
  }
};

TEST(Interop, WireguardGo) {
  Lab lab;
  ASSERT_NO_FATAL_FAILURE(lab.up());
  const std::string ourKey = GenerateKey().value(), peerKey = GenerateKey().value();
  const std::string ourPub = PublicKey(ourKey).value(), peerPub = PublicKey(peerKey).value();
  const std::string peerKeyFile = lab.writeKey("peer.key", peerKey);

  int fd = lab.udpSocket();
  ASSERT_GE(fd, 0);
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  const std::string ourEndpoint = "10.201.0.1:" + std::to_string(ntohs(bound.sin_port));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  ASSERT_EQ(sh(lab.inPeer("wg set " + lab.ifname + " private-key " + peerKeyFile + " listen-port 51821 peer " +
                          ourPub + " allowed-ips 10.88.0.1/32 endpoint " + ourEndpoint)),
            0);

  ShiftedClock clock;
  const std::string config = "private_key=" + toHex(ourKey).value() + "\npublic_key=" + toHex(peerPub).value() +
                             "\nreplace_allowed_ips=true\nallowed_ip=10.88.0.2/32\n";
  {
    SCOPED_TRACE("we initiate");
    Engine engine(EngineOptions{&clock, nullptr, 1420});
    ASSERT_TRUE(engine.set(config + "endpoint=10.201.0.2:51821\n"));
    Side us{fd, engine};
    ASSERT_TRUE(us.ping(1, 56)) << "no echo reply through wireguard-go";
    EXPECT_EQ(us.handshakes, 1u);
    for (std::uint16_t seq = 2; seq < 12; ++seq) ASSERT_TRUE(us.ping(seq, 1 + 139 * (seq - 2))) << seq;  // up to 1392 bytes: no fragments at MTU 1420
    const auto before = engine.peer(*keyFromHex(toHex(peerPub).value()));
    ASSERT_TRUE(before && before->hasCurrent);
    EXPECT_NE(lab.wgShow("latest-handshakes").find(ourPub), std::string::npos);

    // Two minutes later (on our clock) the next packet starts a rekey; traffic goes on across it.
    // (wireguard-go refuses initiations that follow each other within 20 ms of its own clock.)
    std::this_thread::sleep_for(100ms);
    clock.shift += std::chrono::nanoseconds(121s).count();
    for (std::uint16_t seq = 20; seq < 25; ++seq) ASSERT_TRUE(us.ping(seq, 100)) << seq;
    EXPECT_EQ(us.handshakes, 2u);
    EXPECT_TRUE(engine.peer(before->publicKey)->hasPrevious);
  }
  {
    SCOPED_TRACE("wireguard-go initiates");
    // A fresh engine knows nothing of the old sessions; wireguard-go is told to keep the link alive
    // and so opens a new session towards us at once.
    Engine engine(EngineOptions{&clock, nullptr, 1420});
    ASSERT_TRUE(engine.set(config));
    Side us{fd, engine};
    ASSERT_EQ(sh(lab.inPeer("wg set " + lab.ifname + " peer " + ourPub + " remove")), 0);
    ASSERT_EQ(sh(lab.inPeer("wg set " + lab.ifname + " peer " + ourPub + " allowed-ips 10.88.0.1/32 endpoint " +
                            ourEndpoint + " persistent-keepalive 1")),
              0);
    auto peerBytes = *keyFromHex(toHex(peerPub).value());
    // Its first keepalive arrives on the session it made; we learn its endpoint from it.
    for (int i = 0; i < 30 && !engine.peer(peerBytes)->hasCurrent; ++i) us.until(100ms, [](auto) { return false; });
    auto st = engine.peer(peerBytes);
    ASSERT_TRUE(st->hasCurrent) << "wireguard-go did not complete a handshake with us";
    EXPECT_EQ(st->endpoint->text(), "10.201.0.2:51821");
    EXPECT_EQ(us.handshakes, 1u);
    for (std::uint16_t seq = 30; seq < 35; ++seq) ASSERT_TRUE(us.ping(seq, 1000)) << seq;
    EXPECT_EQ(us.handshakes, 1u);  // on wireguard-go's session, no second handshake
    std::string transfer = lab.wgShow("transfer");
    EXPECT_NE(transfer.find(ourPub), std::string::npos) << transfer;
  }
}

}  // namespace
}  // namespace tamsel::wg
