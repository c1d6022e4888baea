// tlsrate: new TLS connections per second. C concurrent loops, spread over T worker processes,
// each
// repeating connect / full TLS handshake with the server name -sni (no session resumption) /
// write one byte / read its echo / close for D seconds. Prints "rate=<per second> ok=<n>
// errors=<n>". Loops are non-blocking state machines on one epoll set per thread; a loop stuck
// for more than 2 s counts as an error and starts over.
#include <sys/epoll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <vector>

#include "bench/benchutil.h"

namespace {

constexpr double kStuck = 2.0;

struct Slot {
  int fd = -1;
  SSL* ssl = nullptr;
  bool connected = false, sent = false;
  double started = 0;
};

struct Counts {
  long ok = 0, err = 0;
};

Counts run(sockaddr_in addr, SSL_CTX* ctx, const std::string& sni, int loops, double until) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(static_cast<size_t>(loops));
  long ok = 0, err = 0;
  auto want = [&](size_t i, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    epoll_ctl(ep, op, slots[i].fd, &ev);
  };
  auto start = [&](size_t i) {
    Slot& s = slots[i];
    s = Slot{};
    s.started = bench::now();
    s.fd = bench::dialNonBlocking(addr);
    if (s.fd < 0) {
      ++err;
      return;
    }
    want(i, EPOLLOUT, EPOLL_CTL_ADD);
  };
  auto finish = [&](size_t i, bool good) {
    Slot& s = slots[i];
    if (s.ssl) {
      if (good) SSL_shutdown(s.ssl);  // one close_notify, no wait for the peer's
      SSL_free(s.ssl);
    }
    close(s.fd);
    s.fd = -1;
    s.ssl = nullptr;
    (good ? ok : err)++;
    if (bench::now() < until) start(i);
  };
  // Handles an OpenSSL result: true when the step finished, otherwise waits or fails the loop.
  auto step = [&](size_t i, int r) {
    if (r > 0) return true;
    int e = SSL_get_error(slots[i].ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      want(i, EPOLLIN, EPOLL_CTL_MOD);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      want(i, EPOLLOUT, EPOLL_CTL_MOD);
    } else {
      finish(i, false);
    }
    return false;
  };

  // One step of loop i: the connect finished, or the handshake, the write or the read of the
  // echo can go on.
  auto onEvent = [&](uint64_t i) {
    Slot& s = slots[i];
    if (s.fd < 0) return;
    if (!s.connected) {
      if (!bench::connectDone(s.fd)) return finish(i, false);
      s.connected = true;
      s.ssl = SSL_new(ctx);
      SSL_set_fd(s.ssl, s.fd);
      SSL_set_tlsext_host_name(s.ssl, sni.c_str());
      SSL_set_connect_state(s.ssl);
    }
    if (!SSL_is_init_finished(s.ssl) && !step(i, SSL_do_handshake(s.ssl))) return;
    if (!s.sent) {
      if (!step(i, SSL_write(s.ssl, "x", 1))) return;
      s.sent = true;
    }
    char c;
    if (step(i, SSL_read(s.ssl, &c, 1))) finish(i, true);
  };
  auto onSweep = [&](double t) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].fd >= 0 && t - slots[i].started > kStuck) {
        finish(i, false);
      } else if (slots[i].fd < 0) {
        start(i);
      }
    }
  };
  for (size_t i = 0; i < slots.size(); ++i) start(i);
  bench::eventLoop(ep, until, onEvent, onSweep);
  for (auto& s : slots) {
    if (s.ssl) SSL_free(s.ssl);
    if (s.fd >= 0) close(s.fd);
  }
  close(ep);
  return {ok, err};
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags f(argc, argv, "tlsrate -addr HOST:PORT -sni NAME [-c 64] [-d 3] [-threads PROCESSES]");
  auto addr = bench::parseAddr(f.need("addr"));
  std::string sni = f.need("sni");
  int c = static_cast<int>(f.num("c", 64));
  double d = f.num("d", 3);
  int threads = std::min(c, static_cast<int>(f.num("threads", bench::affinityCPUs())));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  int report[2];
  if (pipe(report) != 0) bench::die("pipe");
  double t0 = bench::now(), until = t0 + d;
  bench::forEachProcess(
      threads,
      [&](int i, int fd) {
        Counts n = run(addr, ctx, sni, c / threads + (i < c % threads ? 1 : 0), until);
        if (write(fd, &n, sizeof n) != sizeof n) _exit(1);
      },
      report[1]);
  double el = bench::now() - t0;
  close(report[1]);
  Counts total, n;
  while (read(report[0], &n, sizeof n) == sizeof n) {
    total.ok += n.ok;
    total.err += n.err;
  }
  std::printf("rate=%.0f ok=%ld errors=%ld\n", static_cast<double>(total.ok) / el, total.ok, total.err);
}
