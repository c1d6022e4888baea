// TLS for the server and the transport: certificates from PEM, the server context (TLS 1.2 at
// least, ALPN in our order of preference, the certificate chosen per handshake from the
// ClientHello's server name and offered protocols), and TLS connections as Conns.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include "tamsel/http/internal.h"

namespace tamsel::http {

namespace detail {
namespace {
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}
}  // namespace
}  // namespace detail

class Certificate {
 public:
  detail::X509Ptr leaf;
  std::vector<detail::X509Ptr> chain;  // intermediates
  detail::KeyPtr key;
};

Result<CertPtr> parseCertificate(std::string_view chainPEM, std::string_view keyPEM) {
  using namespace detail;
  auto cert = std::make_shared<Certificate>();
  BIOPtr cb(BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())));
  for (;;) {
    X509Ptr x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    if (!cert->leaf) cert->leaf = std::move(x);
    else cert->chain.push_back(std::move(x));
  }
  ERR_clear_error();
  if (!cert->leaf) return fail("tls: no certificate in the PEM data");
  BIOPtr kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  cert->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!cert->key) return fail(opensslError("tls: no private key in the PEM data"));
  if (X509_check_private_key(cert->leaf.get(), cert->key.get()) != 1)
    return fail(opensslError("tls: private key does not match public key"));
  return CertPtr(cert);
}

Result<CertPtr> loadCertificate(const std::string& chainFile, const std::string& keyFile) {
  auto slurp = [](const std::string& f) -> Result<std::string> {
    std::ifstream in(f, std::ios::binary);
    if (!in) return fail("open " + f + ": " + errnoText(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto c = slurp(chainFile);
  if (!c) return fail(c.error());
  auto k = slurp(keyFile);
  if (!k) return fail(k.error());
  return parseCertificate(*c, *k);
}

// ---- server context

class TLSServerConfig {
 public:
  detail::ssl::context ctx{detail::ssl::context::tls_server};
  GetCertificateFunc getCert;
  std::string alpnWire;  // our protocols, length-prefixed, in our order
};

namespace detail {
namespace {

int exIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// What the handshake's callbacks leave for the connection: the callback's error, the name.
struct HandshakeNotes {
  std::string certError;
  std::string serverName;
};

// Reads a ClientHello extension's length-prefixed lists. Every read checks the bytes left.
struct Reader {
  const unsigned char* p;
  size_t n;
  bool u8(size_t& v) {
    if (n < 1) return false;
    v = p[0], p += 1, n -= 1;
    return true;
  }
  bool u16(size_t& v) {
    if (n < 2) return false;
    v = size_t(p[0]) << 8 | p[1], p += 2, n -= 2;
    return true;
  }
  bool take(size_t len, std::string_view& out) {
    if (n < len) return false;
    out = {reinterpret_cast<const char*>(p), len}, p += len, n -= len;
    return true;
  }
};

// server_name extension: list of (type, name); the first host_name entry.
std::string sniFrom(const unsigned char* p, size_t n) {
  Reader r{p, n};
  size_t listLen;
  if (!r.u16(listLen) || listLen != r.n) return {};
  while (r.n > 0) {
    size_t type, len;
    std::string_view name;
    if (!r.u8(type) || !r.u16(len) || !r.take(len, name)) return {};
    if (type == 0) return std::string(name);
  }
  return {};
}

std::vector<std::string> alpnFrom(const unsigned char* p, size_t n) {
  std::vector<std::string> out;
  Reader r{p, n};
  size_t listLen;
  if (!r.u16(listLen) || listLen != r.n) return out;
  while (r.n > 0) {
    size_t len;
    std::string_view proto;
    if (!r.u8(len) || len == 0 || !r.take(len, proto)) return {};
    out.emplace_back(proto);
  }
  return out;
}

int onClientHello(SSL* s, int* alert, void* arg) {
  auto* cfg = static_cast<TLSServerConfig*>(arg);
  auto* notes = static_cast<HandshakeNotes*>(SSL_get_ex_data(s, exIndex()));
  ClientHelloInfo hello;
  const unsigned char* p;
  size_t n;
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &p, &n) == 1) hello.serverName = sniFrom(p, n);
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) == 1)
    hello.alpn = alpnFrom(p, n);
  if (notes) notes->serverName = hello.serverName;
  Result<CertPtr> cert = cfg->getCert ? cfg->getCert(hello) : fail("tls: no certificate callback");
  if (cert && !*cert) cert = fail("tls: no certificate");
  if (!cert) {
    if (notes) notes->certError = cert.error().msg;
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const Certificate& c = **cert;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (auto& x : c.chain) sk_X509_push(chain, x.get());
  int ok = SSL_use_cert_and_key(s, c.leaf.get(), c.key.get(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) {
    if (notes) notes->certError = opensslError("tls: use certificate");
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void* arg) {
  auto* cfg = static_cast<TLSServerConfig*>(arg);
  unsigned char* sel = nullptr;
  // Server preference: the first of our protocols that the client offers.
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(cfg->alpnWire.data()),
                            static_cast<unsigned>(cfg->alpnWire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace
}  // namespace detail

Result<TLSServerConfigPtr> makeTLSServerConfig(GetCertificateFunc getCert, std::vector<std::string> alpn) {
  auto cfg = std::make_shared<TLSServerConfig>();
  cfg->getCert = std::move(getCert);
  for (auto& a : alpn) {
    if (a.empty() || a.size() > 255) return fail("tls: bad ALPN protocol name");
    cfg->alpnWire.push_back(static_cast<char>(a.size()));
    cfg->alpnWire += a;
  }
  SSL_CTX* c = cfg->ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_client_hello_cb(c, detail::onClientHello, cfg.get());
  SSL_CTX_set_alpn_select_cb(c, detail::onALPN, cfg.get());
  return cfg;
}

namespace detail {

std::shared_ptr<ssl::context> makeClientContext(bool verify) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (verify) {
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
  } else {
    ctx->set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

// ---- TLS connections
//
// Over an OS socket OpenSSL reads and writes the (non-blocking) socket itself, reading ahead as
// much as has arrived, and the connection waits for the socket only when OpenSSL asks to: no
// copies through a BIO pair, no per-operation state machine of a stream wrapper. Over any other
// Conn (a tunnel stream, bytes read ahead) Asio's SSL stream runs over a ConnStream.

namespace {

// The socket as OpenSSL's BIO: recv and send (never a SIGPIPE for a peer that went), EAGAIN as
// "retry", so that the call asks for the socket's readiness.
int sockRead(BIO* b, char* buf, int n) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(fd, buf, static_cast<size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

int sockWrite(BIO* b, const char* buf, int n) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

long sockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO* socketBIO(int fd) {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tamsel socket");
    BIO_meth_set_read(bm, sockRead);
    BIO_meth_set_write(bm, sockWrite);
    BIO_meth_set_ctrl(bm, sockCtrl);
    return bm;
  }();
  BIO* b = BIO_new(m);
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(b, 1);
  return b;
}

// What an OpenSSL call on the socket that failed with err (errno as it left it) comes to.
boost::system::error_code sslFailure(int err, int sysErr) {
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return ssl::error::stream_truncated;
    return {static_cast<int>(e), asio::error::get_ssl_category()};
  }
  if (err == SSL_ERROR_SYSCALL && sysErr != 0) return {sysErr, boost::system::system_category()};
  return ssl::error::stream_truncated;  // the peer went without a close_notify
}

}  // namespace

struct TLSConn::Impl {
  using ConnStreamT = ssl::stream<ConnStream>;
  std::optional<tcp::socket> sock;  // OpenSSL on the socket ...
  SSL* ssl = nullptr;
  std::unique_ptr<ConnStreamT> stream;  // ... or Asio's stream over the Conn lower
  net::ConnPtr lower;
  HandshakeNotes notes;
  bool closed = false;

  ~Impl() {
    if (ssl) SSL_free(ssl);  // the socket (closed after) is not OpenSSL's to close
  }
  SSL* native() const { return ssl ? ssl : stream->native_handle(); }

  // Runs op (an OpenSSL call on ssl, 1 on success) until it succeeds, waiting for the socket as
  // OpenSSL asks; the error otherwise.
  template <class Op>
  asio::awaitable<boost::system::error_code> drive(Op op) {
    for (;;) {
      if (closed) co_return asio::error::operation_aborted;
      ERR_clear_error();
      errno = 0;
      int r = op();
      if (r == 1) co_return boost::system::error_code{};
      int sysErr = errno;
      int err = SSL_get_error(ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) co_return sslFailure(err, sysErr);
      auto [ec] = co_await sock->async_wait(err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                                            nothrow);
      if (ec) co_return ec;
      if (closed) co_return asio::error::operation_aborted;
    }
  }
};

TLSConn::TLSConn(ssl::context& ctx, tcp::socket s) : impl_(std::make_unique<Impl>()) {
  impl_->sock.emplace(std::move(s));
  boost::system::error_code ec;
  impl_->sock->non_blocking(true, ec);
  impl_->ssl = SSL_new(ctx.native_handle());
  BIO* b = socketBIO(static_cast<int>(impl_->sock->native_handle()));
  SSL_set_bio(impl_->ssl, b, b);
  SSL_set_read_ahead(impl_->ssl, 1);
  // Buffers freed while the connection is quiet, as for every TLS connection before (a pooled
  // connection towards a target holds none while idle).
  SSL_set_mode(impl_->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_ex_data(impl_->ssl, exIndex(), &impl_->notes);
}

TLSConn::TLSConn(ssl::context& ctx, net::ConnPtr lower, asio::any_io_executor ex) : impl_(std::make_unique<Impl>()) {
  impl_->lower = std::move(lower);
  impl_->stream = std::make_unique<Impl::ConnStreamT>(ConnStream(*impl_->lower, std::move(ex)), ctx);
  SSL_set_ex_data(impl_->native(), exIndex(), &impl_->notes);
}

TLSConn::~TLSConn() = default;

SSL* TLSConn::native() const { return impl_->native(); }

asio::awaitable<Status> TLSConn::handshake(ssl::stream_base::handshake_type t) {
  boost::system::error_code ec;
  if (impl_->ssl) {
    if (t == ssl::stream_base::client) SSL_set_connect_state(impl_->ssl);
    else SSL_set_accept_state(impl_->ssl);
    ec = co_await impl_->drive([s = impl_->ssl] { return SSL_do_handshake(s); });
  } else {
    std::tie(ec) = co_await impl_->stream->async_handshake(t, nothrow);
  }
  if (!ec) co_return Status{};
  if (!impl_->notes.certError.empty()) co_return fail("tls: " + impl_->notes.certError, ec);
  std::string text = ec.category() == asio::error::get_ssl_category() ? std::string(ERR_reason_error_string(ec.value()) ? ERR_reason_error_string(ec.value()) : ec.message()) : net::errText(ec);
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) text = "EOF";
  co_return fail("tls: handshake: " + text, ec);
}

asio::awaitable<Result<size_t>> TLSConn::read(asio::mutable_buffer b) {
  boost::system::error_code ec;
  size_t n = 0;
  if (impl_->ssl) {
    if (b.size() == 0) co_return size_t{0};
    ec = co_await impl_->drive([&] { return SSL_read_ex(impl_->ssl, b.data(), b.size(), &n); });
  } else {
    std::tie(ec, n) = co_await impl_->stream->async_read_some(b, nothrow);
  }
  if (ec && n == 0) {
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    if (ec == asio::error::eof) co_return fail("EOF", ec);
    co_return fail("read tls: " + net::errText(ec), ec);
  }
  co_return n;
}

asio::awaitable<Status> TLSConn::write(asio::const_buffer b) {
  boost::system::error_code ec;
  if (impl_->ssl) {
    // All of it or an error: a retry after a wait repeats the same call, as OpenSSL wants.
    if (b.size() > 0) {
      size_t n = 0;
      ec = co_await impl_->drive([&] { return SSL_write_ex(impl_->ssl, b.data(), b.size(), &n); });
    }
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(*impl_->stream, b, nothrow);
  }
  if (ec) co_return fail("write tls: " + net::errText(ec), ec);
  co_return Status{};
}

void TLSConn::closeWrite() {
  // A close_notify would need a write of its own; the lower half-close ends the stream as well.
  if (impl_->sock) {
    boost::system::error_code ec;
    impl_->sock->shutdown(tcp::socket::shutdown_send, ec);
  } else {
    impl_->lower->closeWrite();
  }
}

void TLSConn::close() {
  // OpenSSL keeps the descriptor's number: nothing touches the session once the socket is gone.
  impl_->closed = true;
  if (impl_->sock) {
    boost::system::error_code ec;
    impl_->sock->close(ec);
  } else {
    impl_->lower->close();
  }
}

std::string TLSConn::localAddr() const {
  if (impl_->sock) {
    boost::system::error_code ec;
    auto ep = impl_->sock->local_endpoint(ec);
    return ec ? std::string() : net::formatEndpoint(ep);
  }
  return impl_->lower->localAddr();
}

std::string TLSConn::remoteAddr() const {
  if (impl_->sock) {
    boost::system::error_code ec;
    auto ep = impl_->sock->remote_endpoint(ec);
    return ec ? std::string() : net::formatEndpoint(ep);
  }
  return impl_->lower->remoteAddr();
}

ssl::context& serverContext(TLSServerConfig& c) { return c.ctx; }

TLSState tlsState(const TLSConn& c) {
  TLSState st;
  SSL* s = c.native();
  if (const char* n = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) st.serverName = n;
  const unsigned char* a = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s, &a, &len);
  if (a) st.alpn.assign(reinterpret_cast<const char*>(a), len);
  st.version = SSL_get_version(s);
  return st;
}

}  // namespace detail
}  // namespace tamsel::http
