// udpload: datagram rate and idle round trip against a UDP echo service.
// First the idle round trip: one socket with one datagram in flight for -lat seconds (after a
// warm-up that lets a relay set its session up), giving p50 and p99. Then the rate: K client
// sockets, one thread each, keep W 64-byte datagrams in flight for D seconds; every reply sends
// the next datagram. A socket that hears nothing for 20 ms takes its window as lost and sends a
// fresh one. Afterwards the sockets drain for 200 ms and everything sent but never answered is
// counted as lost.
// Prints "rate=<replies/s> sent=<n> lost=<n> p50us=<us> p99us=<us>".
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "bench/benchutil.h"

namespace {

constexpr size_t kSize = 64;
constexpr int kBatch = 64;

std::atomic<long> gSent{0}, gGot{0}, gGotInRun{0};

int dial(const sockaddr_in& addr, int timeoutMs) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) bench::die("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) bench::die("connect");
  timeval tv{0, timeoutMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends n datagrams in as few calls as possible; returns how many the socket took.
long sendSome(int fd, int n, char* payload) {
  mmsghdr msgs[kBatch];
  iovec iov{payload, kSize};
  long sent = 0;
  while (n > 0) {
    int k = std::min(n, kBatch);
    for (int i = 0; i < k; ++i) {
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int s = sendmmsg(fd, msgs, static_cast<unsigned>(k), 0);
    if (s <= 0) break;
    sent += s;
    n -= s;
  }
  return sent;
}

void load(sockaddr_in addr, int window, double until) {
  int fd = dial(addr, 20);
  char payload[kSize];
  std::memset(payload, 'u', kSize);
  std::vector<char> bufs(kBatch * 2048);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  long sent = sendSome(fd, window, payload), got = 0, gotInRun = 0;
  bool running = true;
  double drainUntil = until + 0.2;
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs.data() + i * 2048, 2048};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    double t = bench::now();
    if (running && t >= until) running = false;
    if (!running && t >= drainUntil) break;
    if (n > 0) {
      got += n;
      if (running) {
        gotInRun += n;
        sent += sendSome(fd, n, payload);
      }
    } else if (running) {
      sent += sendSome(fd, window, payload);  // the window went quiet: take it as lost
    } else if (sent == got) {
      break;
    }
  }
  close(fd);
  gSent += sent;
  gGot += got;
  gGotInRun += gotInRun;
}

// Idle round trips with one datagram in flight; returns the samples in microseconds.
std::vector<double> roundTrips(const sockaddr_in& addr, double seconds) {
  int fd = dial(addr, 100);
  char payload[kSize], buf[2048];
  std::memset(payload, 'l', kSize);
  std::vector<double> us;
  double until = bench::now() + seconds;
  for (int i = 0; bench::now() < until; ++i) {
    double t0 = bench::now();
    if (send(fd, payload, kSize, 0) != static_cast<ssize_t>(kSize)) continue;
    if (recv(fd, buf, sizeof buf, 0) <= 0) continue;  // lost: not a sample
    if (i >= 100) us.push_back((bench::now() - t0) * 1e6);  // the first ones set the session up
  }
  close(fd);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags f(argc, argv, "udpload -addr HOST:PORT [-sockets 1] [-inflight 32] [-d 3] [-lat 1]");
  auto addr = bench::parseAddr(f.need("addr"));
  int k = static_cast<int>(f.num("sockets", 1));
  int w = static_cast<int>(f.num("inflight", 32));
  double d = f.num("d", 3), lat = f.num("lat", 1);
  std::vector<double> rtt;
  if (lat > 0) rtt = roundTrips(addr, lat);
  double t0 = bench::now(), until = t0 + d;
  std::vector<std::thread> ts;
  for (int i = 0; i < k; ++i) ts.emplace_back(load, addr, w, until);
  for (auto& t : ts) t.join();
  double p50 = bench::percentile(rtt, 0.50), p99 = bench::percentile(rtt, 0.99);
  std::printf("rate=%.0f sent=%ld lost=%ld p50us=%.1f p99us=%.1f\n", static_cast<double>(gGotInRun) / d,
              gSent.load(), gSent.load() - gGot.load(), p50, p99);
}
