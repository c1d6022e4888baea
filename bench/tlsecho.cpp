// tlsecho: TLS target for the server-name benchmark. Each of T worker processes owns a
// SO_REUSEPORT listening socket and an epoll set, runs non-blocking OpenSSL handshakes (full handshakes only:
// no tickets, no session cache) and echoes what the client sends until it closes.
#include <sys/epoll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <unordered_map>
#include <vector>

#include "bench/benchutil.h"

namespace {

// Loads the certificate chain and its key in PEM form; if either fails, the process prints
// OpenSSL's error queue and exits with status 2, so callers never get a null context.
SSL_CTX* makeContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(2);
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // SSL_OP_NO_TICKET alone still lets TLS 1.3 send stateful tickets after the handshake; a count
  // of 0 stops those too.
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

void serve(sockaddr_in addr, SSL_CTX* ctx) {
  auto [lfd, ep] = bench::epollListener(addr);
  std::unordered_map<int, SSL*> conns;
  char buf[16 * 1024];
  epoll_event evs[256];
  // SSL_free leaves the descriptor open because SSL_set_fd does not hand over ownership, hence the
  // separate close. The map entry goes first, since the kernel may reuse the number once it is
  // closed.
  auto drop = [&](int fd) {
    SSL_free(conns[fd]);
    conns.erase(fd);
    close(fd);
  };
  auto want = [&](int fd, int events) {
    epoll_event e{};
    e.events = static_cast<uint32_t>(events);
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
  };
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        bench::acceptAll(lfd, [&](int c) {
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, c);
          SSL_set_accept_state(ssl);
          conns[c] = ssl;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        });
        continue;
      }
      SSL* ssl = conns[fd];
      if (!SSL_is_init_finished(ssl)) {
        int r = SSL_do_handshake(ssl);
        if (r != 1) {
          int e = SSL_get_error(ssl, r);
          if (e == SSL_ERROR_WANT_READ) {
            want(fd, EPOLLIN);
          } else if (e == SSL_ERROR_WANT_WRITE) {
            want(fd, EPOLLOUT);
          } else {
            drop(fd);
          }
          continue;
        }
        // The handshake may have ended while waiting for EPOLLOUT, which would keep firing on an
        // idle socket. Control then falls through to the read, as the client's first data may have
        // arrived with its last handshake message.
        want(fd, EPOLLIN);
      }
      // Read until OpenSSL wants more: bytes it has already taken from the socket raise no further
      // epoll event.
      for (;;) {
        int r = SSL_read(ssl, buf, sizeof buf);
        if (r > 0) {
          if (SSL_write(ssl, buf, r) != r) {
            drop(fd);
            break;
          }
          continue;
        }
        // WANT_READ keeps the connection for the next event; a close by the client or an error
        // ends it.
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) drop(fd);
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags f(argc, argv, "tlsecho -listen HOST:PORT -cert FILE -key FILE [-threads N]");
  auto addr = bench::parseAddr(f.need("listen"));
  SSL_CTX* ctx = makeContext(f.need("cert"), f.need("key"));
  int workers = static_cast<int>(f.num("threads", bench::affinityCPUs()));
  bench::forEachProcess(workers, [&](int, int) { serve(addr, ctx); }, -1);
}
