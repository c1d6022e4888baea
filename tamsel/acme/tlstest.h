// Test support: a TLS server on 127.0.0.1 whose certificate comes per handshake from a callback
// given the ClientHello (server name and offered ALPN protocols), as a listener's would; it picks
// "acme-tls/1" when offered, else "http/1.1", and answers one HTTP/1.1 request with "ok". And a
// client handshake that verifies the served chain against a roots file and the name.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tamsel/acme/manager.h"

namespace tamsel::acme::testing {

// One thread accepts connections and starts another for each of them, which runs the handshake and
// the reply. The callback runs on those connection threads without a lock, so it must stand
// concurrent calls. Connection threads are joined only in the destructor.
class TLSServer {
 public:
  using GetCert = std::function<Result<CertPtr>(const ClientHello&)>;

  TLSServer(int port, GetCert get) : get_(std::move(get)) {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up early must not end the test
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("tls test server: listen");
    // The pipe exists to end the acceptor's endless poll: the destructor writes one byte to it.
    if (::pipe(wake_) != 0) throw std::runtime_error("tls test server: pipe");
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The ClientHello callback runs before the handshake needs a certificate, which leaves time to
    // install one on this connection. It gets this as its argument; the ALPN callback uses no
    // server state and gets null.
    SSL_CTX_set_client_hello_cb(ctx_, &TLSServer::onHello, this);
    SSL_CTX_set_alpn_select_cb(ctx_, &TLSServer::onALPN, nullptr);
    // Started last, since acceptLoop and the threads it starts use the sockets, the pipe and ctx_
    // at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters: the acceptor is joined first so that no connection thread can be added
  // afterwards, then those threads are joined, and only then are the descriptors and ctx_ they use
  // released.
  ~TLSServer() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      // The threads are moved out and joined without the lock, because a handshake that fails in
      // onHello needs mu_ to record its error; joining under the lock could deadlock.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    SSL_CTX_free(ctx_);
  }

  std::vector<std::string> errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  static int onHello(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<TLSServer*>(arg);
    ClientHello h;
    const unsigned char* p = nullptr;
    size_t len = 0;
    // server_name: list length, then (type, length, name); the first host name is taken.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) && len > 5 && p[2] == 0) {
      // Bytes 3 and 4 hold the name length, big-endian. For "a.test" the extension is 11 bytes
      // long and n is 6, so 5 + 6 just fits; a length running past the end leaves serverName
      // empty.
      size_t n = (size_t{p[3]} << 8) | p[4];
      if (5 + n <= len) h.serverName.assign(reinterpret_cast<const char*>(p + 5), n);
    }
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) && len > 2) {
      // Skips the two-byte list length, then walks names that each follow a length byte. A list
      // with only "h2" has len 5: i starts at 2, n is 2, and i moves to 5, which ends the loop. A
      // name cut short ends it too, keeping those already read.
      for (size_t i = 2; i < len;) {
        size_t n = p[i];
        if (i + 1 + n > len) break;
        h.alpn.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
        i += 1 + n;
      }
    }
    auto c = self->get_(h);
    // Either the callback gave no certificate or it could not be installed; the message comes from
    // c.error() only in the first case. The handshake then ends with an internal error alert.
    if (!c || !(*c)->use(ssl)) {
      std::lock_guard lk(self->mu_);
      self->errors_.push_back(c ? "use failed" : c.error().msg);
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  static int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                    void*) {
    // The outer loop runs over the server's choices, so its order of preference wins over the
    // order in which the client listed them.
    for (const char* want : {kALPNProto, "http/1.1"}) {
      for (unsigned i = 0; i < inlen;) {
        unsigned n = in[i];
        if (i + 1 + n > inlen) break;
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
          *out = in + i + 1;
          *outlen = static_cast<unsigned char>(n);
          return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + n;
      }
    }
    // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake pipe is looked at before the listening socket, so shutdown wins over a connection
      // that is waiting to be accepted.
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Bounds each blocking read and write on the connection to ten seconds, so a silent peer
      // cannot hold up the join in the destructor forever.
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      const unsigned char* proto = nullptr;
      unsigned plen = 0;
      SSL_get0_alpn_selected(ssl, &proto, &plen);
      // When no protocol was selected, plen is 0 and the view is empty, so the connection is
      // served as HTTP. One that chose kALPNProto is closed after the handshake without reading a
      // request.
      if (std::string_view(reinterpret_cast<const char*>(proto), plen) != kALPNProto) {
        char buf[4096];
        if (SSL_read(ssl, buf, sizeof buf) > 0) {
          const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          SSL_write(ssl, reply, sizeof reply - 1);
        }
      }
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and c is
    // closed separately.
    SSL_free(ssl);
    ::close(c);
  }

  GetCert get_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  SSL_CTX* ctx_ = nullptr;
  std::thread acceptor_;
  // Guards conns_ and errors_, which are touched from several threads.
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> errors_;
};

// One handshake with 127.0.0.1:port for name, trusting only rootsFile: the served leaf as DER, or
// why the handshake or the verification failed.
inline Result<std::string> fetchLeaf(int port, const std::string& name, const std::string& rootsFile) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return fail("connect failed");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, rootsFile.c_str(), nullptr);
  // With peer verification on, a chain or name that does not check out makes SSL_connect itself
  // fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // This sends the name to the server so it can choose a certificate; the next call sets the name
  // that the certificate must match.
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
  // The list is in wire form: 8 is the length of "http/1.1". The size passed on leaves out the
  // literal's closing NUL.
  const unsigned char alpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl, alpn, sizeof alpn - 1);
  Result<std::string> out = fail("handshake failed");
  if (SSL_connect(ssl) == 1) {
    X509* leaf = SSL_get1_peer_certificate(ssl);
    unsigned char* der = nullptr;
    int n = leaf ? i2d_X509(leaf, &der) : 0;
    if (n > 0) out = std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(leaf);
    const std::string req = "GET / HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    std::string answer;
    char buf[4096];
    // Reads until the server closes, an error occurs or 64 KiB are reached.
    for (int got; answer.size() < 65536 && (got = SSL_read(ssl, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(got));
    // A completed handshake is not enough: unless the expected answer arrived, the leaf already
    // stored in out is replaced by a failure.
    if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("\r\n\r\nok")) out = fail("no answer over TLS: " + answer.substr(0, 200));
  } else if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
    // Replaces the general "handshake failed" with the reason the verification gave.
    out = fail(std::string("verify: ") + X509_verify_cert_error_string(v));
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

}  // namespace tamsel::acme::testing
