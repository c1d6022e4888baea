// Handshakes per second of a WireGuard responder, measured at the packet level: this tool is the
// initiator (our own handshake code, one static key per simulated peer and a fresh ephemeral key
// per initiation), the responder is a pellar device or any other WireGuard implementation
// configured with the same keys. bench/handshake.sh runs it against both.
//
//   wghandshake keys -peers N [-seed S]
//       the responder's private key, then the N initiators' public keys (key text, one a line)
//   wghandshake respond -port P -peers N [-seed S]
//       a pellar device on UDP port P with those N peers; "ready" once configured, ends on SIGTERM
//   wghandshake initiate -to HOST:PORT -peers N [-seed S] [-secs 3] (-rate R | -window W)
//       sends initiations for `secs` seconds, either paced at R per second or keeping W of them
//       unanswered at a time (as fast as the responder answers). Answers are kept and checked
//       afterwards (the whole response: its keys must agree with the initiation's), so the
//       initiator's own key work stays out of the measured window: the initiations are made
//       before it. Cookie replies are opened and their cookie sent with the next initiations
//       (MAC2), as an initiator under load does.
//
// Each peer initiates at most every 25 ms (a responder ignores faster ones from one peer), so
// N peers allow at most 40 N initiations a second.
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include "bench/benchutil.h"
#include "tamsel/wg/crypto.h"
#include "tamsel/wg/device.h"
#include "tamsel/wg/noise.h"

using namespace tamsel::wg;
namespace noise = tamsel::wg::noise;
namespace crypto = tamsel::wg::crypto;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Key i of the run (i = -1: the responder's), the same in every process given the same seed.
KeyBytes keyOf(long seed, long i) {
  const std::string label = "wghandshake " + std::to_string(seed) + " " + std::to_string(i);
  crypto::Hash h = crypto::hash({crypto::str(label.c_str())});
  KeyBytes k;
  std::memcpy(k.data(), h.data(), kKeyLen);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}
std::string text(const KeyBytes& k) {
  char b[kKeyTextLen + 1];
  sodium_bin2base64(b, sizeof b, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return b;
}
KeyBytes publicOf(const KeyBytes& priv) {
  KeyBytes pub;
  crypto::publicOf(pub, priv);
  return pub;
}
std::string tunnelIP(long i) { return "10.92." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250); }

// Runs fn(i) for i in [0, n) on every CPU the process may use.
template <class Fn>
void parallel(size_t n, Fn fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < bench::affinityCPUs(); ++t)
    ts.emplace_back([&] {
      for (size_t i; (i = next++) < n;) fn(i);
    });
  for (auto& t : ts) t.join();
}

int keys(const bench::Flags& f) {
  const long n = long(f.num("peers", 1000)), seed = long(f.num("seed", 1));
  std::printf("%s\n", text(keyOf(seed, -1)).c_str());
  for (long i = 0; i < n; ++i) std::printf("%s\n", text(publicOf(keyOf(seed, i))).c_str());
  return 0;
}

int respond(const bench::Flags& f) {
  sigset_t stop;  // blocked before the device's threads start, so that they inherit the mask
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const long n = long(f.num("peers", 1000)), seed = long(f.num("seed", 1));
  auto dev = Device::New(text(keyOf(seed, -1)), "10.92.0.1", long(f.num("port", 0)));
  if (!dev) {
    std::fprintf(stderr, "device: %s\n", dev.error().msg.c_str());
    return 1;
  }
  std::vector<Peer> peers;
  for (long i = 0; i < n; ++i) peers.push_back({text(publicOf(keyOf(seed, i))), tunnelIP(i), ""});
  if (auto st = (*dev)->SetPeers(peers); !st) {
    std::fprintf(stderr, "peers: %s\n", st.error().msg.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*dev)->Close();
  return 0;
}

// One initiation made ahead, and what came back for it.
struct Attempt {
  noise::Handshake hs;
  noise::Initiation msg{};
  std::uint32_t peer = 0;
  std::array<std::uint8_t, kResponseLen> response{};
  bool answered = false;
};

int initiate(const bench::Flags& f) {
  const long n = long(f.num("peers", 1000)), seed = long(f.num("seed", 1));
  const double secs = f.num("secs", 3), rate = f.num("rate", 0);
  const size_t window = size_t(f.num("window", 0));
  if ((rate > 0) == (window > 0)) {
    std::fprintf(stderr, "initiate: give one of -rate and -window\n");
    return 2;
  }
  const sockaddr_in to = bench::parseAddr(f.need("to"));
  const KeyBytes responder = publicOf(keyOf(seed, -1));

  // The peers: identity, keys towards the responder (with the static-static DH), and the
  // initiations, in round-robin order of the peers.
  std::vector<noise::Identity> ids(static_cast<size_t>(n));
  std::vector<noise::PeerKeys> keys(static_cast<size_t>(n));
  parallel(size_t(n), [&](size_t i) {
    ids[i].set(keyOf(seed, long(i)));
    keys[i].set(responder);
    keys[i].ensureShared(ids[i]);
  });
  const double maxRate = std::min(rate > 0 ? rate : f.num("max", 30000), 40.0 * double(n));
  const size_t pool = size_t(maxRate * secs * 1.05) + 64;
  std::vector<Attempt> at(pool);
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  parallel(pool, [&](size_t k) {
    Attempt& a = at[k];
    a.peer = std::uint32_t(k % size_t(n));
    noise::Ephemeral eph;
    eph.generate(tamsel::wg::systemRandom());
    // Timestamps rise with each peer's rounds.
    a.msg = noise::createInitiation(ids[a.peer], keys[a.peer], a.hs, std::uint32_t(k + 1), eph,
                                    wall + std::chrono::milliseconds(k / size_t(n)));
  });

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) bench::die("connect");

  noise::CookieJar jar;  // the cookie for our address, from the latest cookie reply
  std::vector<SteadyClock::time_point> sentAt(pool), lastOfPeer(static_cast<size_t>(n));
  size_t sent = 0, answered = 0, cookies = 0, unknown = 0, expired = 0;
  std::vector<size_t> open;  // window mode: sent, not yet answered
  const auto t0 = SteadyClock::now();
  const auto end = t0 + std::chrono::duration<double>(secs);
  std::uint8_t buf[256];
  auto receive = [&](SteadyClock::time_point now) {
    for (;;) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      std::uint32_t idx = 0;
      if (got == ssize_t(kResponseLen) && buf[0] == kTypeResponse) {
        idx = noise::readLe32(buf + 8);
      } else if (got == ssize_t(kCookieReplyLen) && buf[0] == kTypeCookieReply) {
        idx = noise::readLe32(buf + 4);
      }
      if (idx == 0 || idx > sent) {
        ++unknown;
        continue;
      }
      Attempt& a = at[idx - 1];
      if (buf[0] == kTypeResponse) {
        if (a.answered) continue;
        std::memcpy(a.response.data(), buf, kResponseLen);
        a.answered = true;
        ++answered;
      } else {
        noise::CookieJar reply;
        std::memcpy(reply.lastMac1.data(), a.msg.data() + noise::kInitMac1, kMacLen);
        reply.haveLastMac1 = true;
        if (noise::consumeCookieReply({buf, kCookieReplyLen}, keys[a.peer], reply,
                                      std::chrono::nanoseconds(now.time_since_epoch()))) {
          jar.cookie = reply.cookie;
          jar.received = reply.received;
          jar.haveCookie = true;
          ++cookies;
        } else {
          ++unknown;
        }
      }
      if (window) std::erase(open, idx - 1);
    }
  };

  for (auto now = t0; now < end && sent < pool; now = SteadyClock::now()) {
    receive(now);
    if (window) {  // answers that never came (dropped under load) free their place after 100 ms
      const size_t before = open.size();
      std::erase_if(open, [&](size_t k) { return now - sentAt[k] > std::chrono::milliseconds(100); });
      expired += before - open.size();
    }
    const size_t due = window ? (open.size() < window ? sent + window - open.size() : sent)
                              : std::min(pool, size_t(std::chrono::duration<double>(now - t0).count() * rate) + 1);
    while (sent < due) {
      Attempt& a = at[sent];
      if (lastOfPeer[a.peer] != SteadyClock::time_point{} && now - lastOfPeer[a.peer] < std::chrono::milliseconds(25))
        break;  // this peer's turn has not come again yet
      noise::addMacs(a.msg, keys[a.peer], jar, std::chrono::nanoseconds(now.time_since_epoch()));
      if (::send(fd, a.msg.data(), a.msg.size(), 0) != ssize_t(a.msg.size())) break;  // socket full: later
      sentAt[sent] = lastOfPeer[a.peer] = now;
      if (window) open.push_back(sent);
      ++sent;
    }
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const auto grace = SteadyClock::now() + std::chrono::milliseconds(200);  // answers on their way
  for (auto now = SteadyClock::now(); now < grace; now = SteadyClock::now()) receive(now);
  ::close(fd);

  // The answers, checked whole: a response counts when it completes the initiation's handshake.
  std::atomic<size_t> valid{0};
  parallel(sent, [&](size_t k) {
    Attempt& a = at[k];
    if (!a.answered) return;
    noise::SessionKeys sk;
    if (noise::consumeResponse(ids[a.peer], keys[a.peer], a.hs, a.response, sk)) ++valid;
  });
  std::printf("sent %zu  answered %zu  valid %zu  cookie replies %zu  unanswered-after-100ms %zu  other %zu  "
              "secs %.3f  handshakes/s %.0f\n",
              sent, answered, valid.load(), cookies, expired, unknown, elapsed, double(valid.load()) / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "wghandshake keys|respond|initiate [-peers N] [-seed S] [-port P] [-to HOST:PORT -secs S (-rate R | -window W)]";
  if (argc < 2 || !crypto::ready()) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return 2;
  }
  const std::string mode = argv[1];
  bench::Flags f(argc - 1, argv + 1, usage);
  if (mode == "keys") return keys(f);
  if (mode == "respond") return respond(f);
  if (mode == "initiate") return initiate(f);
  std::fprintf(stderr, "usage: %s\n", usage);
  return 2;
}
