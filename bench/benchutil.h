// Small helpers shared by the load tools and targets: "-name value" flags, host:port parsing,
// socket set-up, the CPU count of the affinity mask, a monotonic clock and fatal errors.
// Header-only: every tool is one file plus this.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <thread>

namespace bench {

// Every tool writes to sockets whose peer may have gone: take EPIPE as an error, not a signal.
inline const bool kSigpipeIgnored = (signal(SIGPIPE, SIG_IGN), true);

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), errno ? std::strerror(errno) : "error");
  std::exit(2);
}

// Flags as "-name value"; lookups with a default.
class Flags {
 public:
  Flags(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a.size() < 2 || a[0] != '-' || i + 1 >= argc) {
        std::fprintf(stderr, "usage: %s\n", usage);
        std::exit(2);
      }
      kv_[a.substr(a[1] == '-' ? 2 : 1)] = argv[++i];
    }
  }
  std::string str(const std::string& k, const std::string& def = "") const {
    auto it = kv_.find(k);
    return it == kv_.end() ? def : it->second;
  }
  double num(const std::string& k, double def) const {
    auto it = kv_.find(k);
    return it == kv_.end() ? def : std::atof(it->second.c_str());
  }
  std::string need(const std::string& k) const {
    auto it = kv_.find(k);
    if (it == kv_.end()) {
      errno = 0;
      die("missing -" + k);
    }
    return it->second;
  }

 private:
  std::map<std::string, std::string> kv_;
};

inline sockaddr_in parseAddr(const std::string& hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) {
    errno = 0;
    die("want host:port, got " + hp);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hp.c_str() + colon + 1)));
  if (inet_pton(AF_INET, hp.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    errno = 0;
    die("bad IPv4 address in " + hp);
  }
  return sa;
}

inline int affinityCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The p-quantile (0..1) of the samples, which are reordered; -1 without samples.
inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

inline void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

inline void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listening or bound socket with SO_REUSEPORT, so that each server thread owns one and the
// kernel spreads connections (or datagram flows) across them.
inline int reusePortSocket(int type, const sockaddr_in& sa) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) die("bind");
  if (type == SOCK_STREAM && listen(fd, 4096) != 0) die("listen");
  return fd;
}

// Starts a non-blocking connect (TCP_NODELAY set); returns the socket, or -1 when the connect
// failed at once.
inline int dialNonBlocking(const sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  setNoDelay(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the non-blocking connect of a writable socket succeeded.
inline bool connectDone(int fd) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
}

// Accepts every pending connection of a non-blocking listener and hands each (non-blocking,
// TCP_NODELAY) to onConn.
template <class Fn>
void acceptAll(int lfd, Fn onConn) {
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    setNoDelay(c);
    onConn(c);
  }
}

// A non-blocking SO_REUSEPORT listener registered (EPOLLIN, data.fd) in a new epoll set.
struct EpollListener {
  int fd, ep;
};
inline EpollListener epollListener(const sockaddr_in& addr) {
  int lfd = reusePortSocket(SOCK_STREAM, addr);
  setNonBlocking(lfd);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  return {lfd, ep};
}

// The event loop of the load tools: until the deadline, hands each event's data.u64 to onEvent
// and calls onSweep(now) every half second (for loops that are stuck or need restarting).
template <class OnEvent, class OnSweep>
void eventLoop(int ep, double until, OnEvent onEvent, OnSweep onSweep) {
  epoll_event evs[512];
  double lastSweep = now();
  for (;;) {
    double t = now();
    if (t >= until) return;
    int n = epoll_wait(ep, evs, 512, 10);
    for (int k = 0; k < n; ++k) onEvent(evs[k].data.u64);
    if (t - lastSweep > 0.5) {
      lastSweep = t;
      onSweep(t);
    }
  }
}

// Runs fn in n forked worker processes (each ends with its parent) and waits for them all.
// OpenSSL 3.0 serialises concurrent handshakes of one process on shared locks, so the TLS tools
// scale with processes rather than threads. fn gets the worker index and a pipe to report on.
template <class Fn>
void forEachProcess(int n, Fn fn, int reportFd) {
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      fn(i, reportFd);
      _exit(0);
    }
  }
  while (wait(nullptr) > 0) {
  }
}

}  // namespace bench
