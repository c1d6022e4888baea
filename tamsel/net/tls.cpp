// One TLS session over a Conn. OpenSSL reads the peer's records from `in` (a memory BIO we fill
// from the inner connection) and leaves what it wants sent in `out` (a memory BIO we drain into
// the inner connection). Reads and writes of one session are not made concurrently.
#include "tamsel/net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

namespace tamsel::net {

namespace {

// Runs TLS as a state machine between two memory buffers, with all waiting done on the inner
// connection. tlsClient sets up a context, wraps the inner connection in a TLSConn and hands it
// out only once the handshake has succeeded. Handshake and read share one pattern: call OpenSSL,
// flush what it queued, and when it wants more input, fill and call again. OpenSSL's error queue
// belongs to the thread and not to the session, so it is cleared before each handshake, read or
// write step.
std::string opensslError(unsigned long e) {
  if (e == 0) return "connection closed";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "error " + std::to_string(e);
}

class TLSConn final : public Conn {
 public:
  TLSConn(ConnPtr inner, SSL_CTX* ctx) : inner_(std::move(inner)), ctx_(ctx), ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty in_ must read as "try again" and not as end of file: that makes OpenSSL report
    // SSL_ERROR_WANT_READ, on which the loops call fill().
    BIO_set_mem_eof_return(in_, -1);
    // The session takes over both BIOs here, so SSL_free in the destructor frees them too; freeing
    // them separately would be a double free.
    SSL_set_bio(ssl_, in_, out_);
  }
  ~TLSConn() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SSL* ssl() { return ssl_; }

  asio::awaitable<Status> handshake(const TLSOptions& o) {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Taken before the co_await below: other sessions may run on this thread meanwhile and
      // change its error queue.
      unsigned long e = ERR_peek_last_error();
      // Flushed before the result is looked at, so the last handshake message of a success and the
      // alert of a failure both reach the peer.
      if (auto st = co_await flush(); !st) co_return st;
      if (r == 1) co_return Status{};
      if (err == SSL_ERROR_WANT_READ) {
        if (auto st = co_await fill(); !st) co_return fail("tls: handshake failed: " + st.error().msg, st.error().code);
        continue;
      }
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) co_return fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(v));
      co_return fail("tls: handshake failed: " + opensslError(e));
    }
  }

  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), 1 << 30)));
      if (n > 0) co_return static_cast<size_t>(n);
      int err = SSL_get_error(ssl_, n);
      if (auto st = co_await flush(); !st) co_return fail(st.error());
      // The peer's close_notify. It carries asio's eof code, which callers test for to tell an
      // orderly end from a failure.
      if (err == SSL_ERROR_ZERO_RETURN) co_return fail("EOF", asio::error::eof);
      if (err != SSL_ERROR_WANT_READ) co_return fail("tls: read: " + opensslError(ERR_peek_last_error()));
      if (auto st = co_await fill(); !st) co_return fail(st.error());
    }
  }

  asio::awaitable<Status> write(asio::const_buffer b) override {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      ERR_clear_error();
      // At most 1 MiB is encrypted before each flush, which bounds what piles up in out_: 2.5 MiB
      // goes out as 1, 1 and 0.5 MiB.
      int n = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(left, 1 << 20)));
      if (n <= 0) co_return fail("tls: write: " + opensslError(ERR_peek_last_error()));
      p += n;
      left -= static_cast<size_t>(n);
      if (auto st = co_await flush(); !st) co_return st;
    }
    co_return Status{};
  }

  // No close_notify is sent: every user of this connection ends its protocol first (QUIT, a
  // complete HTTP answer), so the peer never takes our end for a truncation attack.
  void closeWrite() override { inner_->closeWrite(); }
  void close() override { inner_->close(); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  // Sends what OpenSSL queued.
  asio::awaitable<Status> flush() {
    std::array<char, 16384> buf;
    int n;
    // An empty out_ gives a result of 0 or less and ends the loop; 40000 queued bytes leave as
    // 16384, 16384 and 7232.
    while ((n = BIO_read(out_, buf.data(), static_cast<int>(buf.size()))) > 0)
      if (auto st = co_await inner_->write(asio::buffer(buf.data(), static_cast<size_t>(n))); !st) co_return st;
    co_return Status{};
  }
  // Reads one chunk from the peer into OpenSSL.
  asio::awaitable<Status> fill() {
    std::array<char, 16384> buf;
    auto n = co_await inner_->read(asio::buffer(buf));
    if (!n) co_return fail(n.error());
    BIO_write(in_, buf.data(), static_cast<int>(*n));
    co_return Status{};
  }

  ConnPtr inner_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  // Both BIOs are borrowed from ssl_, and valid only as long as it is.
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

}  // namespace

asio::awaitable<Result<ConnPtr>> tlsClient(ConnPtr inner, TLSOptions o) {
  // ctx is freed by hand on the error path below until TLSConn takes it over.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) co_return fail("tls: " + opensslError(ERR_get_error()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (o.verify) {
    int ok = o.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                              : SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr);
    if (ok != 1) {
      SSL_CTX_free(ctx);
      co_return fail("tls: root certificates " + o.caFile + ": " + opensslError(ERR_get_error()));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  auto c = std::make_unique<TLSConn>(std::move(inner), ctx);
  boost::system::error_code ec;
  // ec doubles as the answer to "is it a name?": set for a host name, clear for an address
  // literal, which is checked against the certificate's IP entries instead.
  auto addr = asio::ip::make_address(o.serverName, ec);
  if (ec && !o.serverName.empty()) SSL_set_tlsext_host_name(c->ssl(), o.serverName.c_str());
  if (o.verify) {
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl()), o.serverName.c_str());
    } else {
      // A wildcard must be a whole label: *.example.com can match, f*.example.com cannot.
      SSL_set_hostflags(c->ssl(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(c->ssl(), o.serverName.c_str());
    }
  }
  // SSL_do_handshake fails unless the session has been given its role first.
  SSL_set_connect_state(c->ssl());
  if (auto st = co_await c->handshake(o); !st) co_return fail(st.error());
  co_return ConnPtr(std::move(c));
}

}  // namespace tamsel::net
