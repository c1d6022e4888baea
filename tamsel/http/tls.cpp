// TLS for the server and the transport: certificates from PEM, the server context (TLS 1.2 at
// least, ALPN in our order of preference, the certificate chosen per handshake from the
// ClientHello's server name and offered protocols), and TLS connections as Conns.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <variant>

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

struct TLSConn::Impl {
  using SockStream = ssl::stream<tcp::socket>;
  using ConnStreamT = ssl::stream<ConnStream>;
  std::variant<std::unique_ptr<SockStream>, std::unique_ptr<ConnStreamT>> s;
  net::ConnPtr lower;  // with ConnStream
  HandshakeNotes notes;
  bool closed = false;

  SSL* native() const {
    return std::visit([](auto& p) { return p->native_handle(); }, s);
  }
};

TLSConn::TLSConn(ssl::context& ctx, tcp::socket s) : impl_(std::make_unique<Impl>()) {
  impl_->s = std::make_unique<Impl::SockStream>(std::move(s), ctx);
  SSL_set_ex_data(impl_->native(), exIndex(), &impl_->notes);
}

TLSConn::TLSConn(ssl::context& ctx, net::ConnPtr lower, asio::any_io_executor ex) : impl_(std::make_unique<Impl>()) {
  impl_->lower = std::move(lower);
  impl_->s = std::make_unique<Impl::ConnStreamT>(ConnStream(*impl_->lower, std::move(ex)), ctx);
  SSL_set_ex_data(impl_->native(), exIndex(), &impl_->notes);
}

TLSConn::~TLSConn() = default;

SSL* TLSConn::native() const { return impl_->native(); }

asio::awaitable<Status> TLSConn::handshake(ssl::stream_base::handshake_type t) {
  boost::system::error_code ec;
  if (auto* p = std::get_if<0>(&impl_->s)) std::tie(ec) = co_await (*p)->async_handshake(t, nothrow);
  else std::tie(ec) = co_await std::get<1>(impl_->s)->async_handshake(t, nothrow);
  if (!ec) co_return Status{};
  if (!impl_->notes.certError.empty()) co_return fail("tls: " + impl_->notes.certError, ec);
  std::string text = ec.category() == asio::error::get_ssl_category() ? std::string(ERR_reason_error_string(ec.value()) ? ERR_reason_error_string(ec.value()) : ec.message()) : net::errText(ec);
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) text = "EOF";
  co_return fail("tls: handshake: " + text, ec);
}

asio::awaitable<Result<size_t>> TLSConn::read(asio::mutable_buffer b) {
  boost::system::error_code ec;
  size_t n;
  if (auto* p = std::get_if<0>(&impl_->s)) std::tie(ec, n) = co_await (*p)->async_read_some(b, nothrow);
  else std::tie(ec, n) = co_await std::get<1>(impl_->s)->async_read_some(b, nothrow);
  if (ec && n == 0) {
    if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
    if (ec == asio::error::eof) co_return fail("EOF", ec);
    co_return fail("read tls: " + net::errText(ec), ec);
  }
  co_return n;
}

asio::awaitable<Status> TLSConn::write(asio::const_buffer b) {
  boost::system::error_code ec;
  if (auto* p = std::get_if<0>(&impl_->s)) std::tie(ec, std::ignore) = co_await asio::async_write(**p, b, nothrow);
  else std::tie(ec, std::ignore) = co_await asio::async_write(*std::get<1>(impl_->s), b, nothrow);
  if (ec) co_return fail("write tls: " + net::errText(ec), ec);
  co_return Status{};
}

void TLSConn::closeWrite() {
  // A close_notify would need a write of its own; the lower half-close ends the stream as well.
  if (auto* p = std::get_if<0>(&impl_->s)) {
    boost::system::error_code ec;
    (*p)->next_layer().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    impl_->lower->closeWrite();
  }
}

void TLSConn::close() {
  if (auto* p = std::get_if<0>(&impl_->s)) {
    boost::system::error_code ec;
    (*p)->next_layer().close(ec);
  } else {
    impl_->lower->close();
  }
}

std::string TLSConn::localAddr() const {
  if (auto* p = std::get_if<0>(&impl_->s)) {
    boost::system::error_code ec;
    auto ep = (*p)->next_layer().local_endpoint(ec);
    return ec ? std::string() : net::formatEndpoint(ep);
  }
  return impl_->lower->localAddr();
}

std::string TLSConn::remoteAddr() const {
  if (auto* p = std::get_if<0>(&impl_->s)) {
    boost::system::error_code ec;
    auto ep = (*p)->next_layer().remote_endpoint(ec);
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
