// echosrv: TCP echo target. Each of T threads owns a SO_REUSEPORT listening socket and an epoll
// set; every byte read from a connection is written back, and a connection ends when the client
// closes it. Unsent bytes (a full socket buffer) wait for EPOLLOUT before the next read.
// With -close-after N the server closes a connection itself once it has echoed N bytes, so that
// short request/response connections leave their TIME_WAIT on the server side, as HTTP servers
// do, instead of making every client connect() search the port range past TIME_WAIT entries.
#include <sys/epoll.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/benchutil.h"

namespace {

struct Conn {
  std::string pending;  // echo bytes the socket did not take yet
  size_t echoed = 0;
};

void serve(sockaddr_in addr, size_t closeAfter) {
  auto [lfd, ep] = bench::epollListener(addr);
  std::unordered_map<int, Conn> conns;
  std::vector<char> buf(64 * 1024);
  epoll_event evs[256];
  auto drop = [&](int fd) {
    close(fd);
    conns.erase(fd);
  };
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        bench::acceptAll(lfd, [&](int c) {
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c];
        });
        continue;
      }
      auto& cn = conns[fd];
      if (!cn.pending.empty()) {
        ssize_t w = write(fd, cn.pending.data(), cn.pending.size());
        if (w < 0 && errno != EAGAIN) {
          drop(fd);
          continue;
        }
        if (w > 0) cn.pending.erase(0, static_cast<size_t>(w));
        if (!cn.pending.empty()) continue;
        epoll_event cev{};
        cev.events = EPOLLIN | EPOLLRDHUP;
        cev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      }
      for (;;) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          drop(fd);
          break;
        }
        if (r < 0) break;
        ssize_t w = write(fd, buf.data(), static_cast<size_t>(r));
        if (w < 0 && errno != EAGAIN) {
          drop(fd);
          break;
        }
        cn.echoed += static_cast<size_t>(std::max<ssize_t>(w, 0));
        if (w == r && closeAfter && cn.echoed >= closeAfter) {
          drop(fd);
          break;
        }
        if (w < r) {
          cn.pending.assign(buf.data() + std::max<ssize_t>(w, 0), buf.data() + r);
          epoll_event cev{};
          cev.events = EPOLLOUT;
          cev.data.fd = fd;
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
          break;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags f(argc, argv, "echosrv -listen HOST:PORT [-threads N] [-close-after BYTES]");
  auto addr = bench::parseAddr(f.need("listen"));
  int threads = static_cast<int>(f.num("threads", bench::affinityCPUs()));
  std::vector<std::thread> ts;
  auto closeAfter = static_cast<size_t>(f.num("close-after", 0));
  for (int i = 0; i < threads; ++i) ts.emplace_back(serve, addr, closeAfter);
  for (auto& t : ts) t.join();
}
