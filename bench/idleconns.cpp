// idleconns: holds N idle TCP connections through an address. Each connection sends one byte (or
// the -send text, "\r\n" written as such: an HTTP request) and waits for the target's first
// answer bytes, so a relay on the way has really set up its target side; at most 256 connections
// are being set up at a time. When every connection is either echoed or failed (or -timeout
// passes) it prints "ready=<echoed> failed=<n>" and holds the connections open for -hold seconds
// or until it is terminated.
#include <sys/epoll.h>

#include <vector>

#include "bench/benchutil.h"

namespace {
constexpr int kPending = 256;
}

int main(int argc, char** argv) {
  bench::Flags f(argc, argv, "idleconns -addr HOST:PORT -n N [-timeout 20] [-hold 60] [-send TEXT]");
  auto addr = bench::parseAddr(f.need("addr"));
  int n = static_cast<int>(f.num("n", 1000));
  double timeout = f.num("timeout", 20), hold = f.num("hold", 60);
  std::string send = f.str("send", "x");
  for (size_t at; (at = send.find("\\r\\n")) != std::string::npos;) send.replace(at, 4, "\r\n");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;  // every connection, held until the end
  std::vector<int> state(static_cast<size_t>(n), 0);  // 0 connecting, 1 sent, 2 echoed, 3 failed
  int started = 0, pending = 0, echoed = 0;
  double deadline = bench::now() + timeout;

  auto startOne = [&] {
    int i = started++;
    int fd = bench::dialNonBlocking(addr);
    if (fd < 0) {
      state[static_cast<size_t>(i)] = 3;
      return;
    }
    fds.push_back(fd);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = (static_cast<uint64_t>(i) << 32) | static_cast<uint32_t>(fd);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ++pending;
  };

  epoll_event evs[256];
  while ((started < n || pending > 0) && bench::now() < deadline) {
    while (started < n && pending < kPending) startOne();
    int k = epoll_wait(ep, evs, 256, 50);
    for (int j = 0; j < k; ++j) {
      auto i = static_cast<size_t>(evs[j].data.u64 >> 32);
      int fd = static_cast<int>(evs[j].data.u64 & 0xffffffffu);
      if (state[i] == 0) {
        if (bench::connectDone(fd) && write(fd, send.data(), send.size()) == static_cast<ssize_t>(send.size())) {
          state[i] = 1;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = evs[j].data.u64;
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
          continue;
        }
      } else if (state[i] == 1) {
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EAGAIN) continue;
        if (r > 0) {
          state[i] = 2;
          ++echoed;
          --pending;
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          continue;
        }
      } else {
        continue;
      }
      state[i] = 3;
      --pending;
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
  std::printf("ready=%d failed=%d\n", echoed, n - echoed);
  std::fflush(stdout);
  double until = bench::now() + hold;
  while (bench::now() < until) usleep(100 * 1000);
  for (int fd : fds) close(fd);
}
