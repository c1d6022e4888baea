// connrate: short-connection rate. C concurrent loops, spread over T threads, each repeating
// connect / write 64 bytes / read the 64 echoed bytes / close for D seconds against an echo
// service. Prints "rate=<connections per second> ok=<count> errors=<count>".
// Each thread drives its loops as non-blocking state machines on one epoll set; a loop stuck for
// more than 2 s counts as an error and starts over.
#include <sys/epoll.h>

#include <atomic>
#include <vector>

#include "bench/benchutil.h"

namespace {

constexpr size_t kMsg = 64;
constexpr double kStuck = 2.0;

struct Slot {
  int fd = -1;
  bool connected = false;
  size_t got = 0;
  double started = 0;
};

std::atomic<long> gOK{0}, gErr{0};

void run(sockaddr_in addr, int loops, double until) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(static_cast<size_t>(loops));
  char msg[kMsg], buf[kMsg];
  std::memset(msg, 'x', kMsg);
  long ok = 0, err = 0;

  auto start = [&](size_t i) {
    Slot& s = slots[i];
    s = Slot{};
    s.started = bench::now();
    s.fd = bench::dialNonBlocking(addr);
    if (s.fd < 0) {
      ++err;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };
  auto finish = [&](size_t i, bool good) {
    Slot& s = slots[i];
    close(s.fd);  // also removes it from the epoll set
    s.fd = -1;
    (good ? ok : err)++;
  };

  // One step of loop i: the connect finished (send the message) or echo bytes arrived.
  auto onEvent = [&](uint64_t i) {
    Slot& s = slots[i];
    if (s.fd < 0) return;
    if (!s.connected) {
      if (bench::connectDone(s.fd) && write(s.fd, msg, kMsg) == static_cast<ssize_t>(kMsg)) {
        s.connected = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        return;
      }
      finish(i, false);
    } else {
      ssize_t r = read(s.fd, buf, kMsg - s.got);
      if (r < 0 && errno == EAGAIN) return;
      if (r > 0) s.got += static_cast<size_t>(r);
      if (r > 0 && s.got < kMsg) return;
      finish(i, r > 0);
    }
    if (bench::now() < until) start(i);
  };
  auto onSweep = [&](double t) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].fd >= 0 && t - slots[i].started > kStuck) finish(i, false);
      if (slots[i].fd < 0) start(i);
    }
  };
  for (size_t i = 0; i < slots.size(); ++i) start(i);
  bench::eventLoop(ep, until, onEvent, onSweep);
  for (auto& s : slots)
    if (s.fd >= 0) close(s.fd);
  close(ep);
  gOK += ok;
  gErr += err;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags f(argc, argv, "connrate -addr HOST:PORT [-c 64] [-d 3] [-threads N]");
  auto addr = bench::parseAddr(f.need("addr"));
  int c = static_cast<int>(f.num("c", 64));
  double d = f.num("d", 3);
  int threads = std::min(c, static_cast<int>(f.num("threads", bench::affinityCPUs())));
  double t0 = bench::now(), until = t0 + d;
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back(run, addr, c / threads + (i < c % threads ? 1 : 0), until);
  for (auto& t : ts) t.join();
  double el = bench::now() - t0;
  std::printf("rate=%.0f ok=%ld errors=%ld\n", static_cast<double>(gOK) / el, gOK.load(), gErr.load());
}
