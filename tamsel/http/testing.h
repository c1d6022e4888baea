// Test support for the HTTP server and transport: a self-signed certificate made in memory, a
// Conn that replays fixed bytes and records what is written, and a server on loopback run by a
// thread of its own (each accepted connection served by serveConn on that thread).
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "tamsel/http/server.h"

namespace tamsel::http::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct PEMPair {
  std::string cert, key;
};

// An EC P-256 certificate for the given DNS names (the first is the subject), valid for a day.
inline PEMPair selfSigned(const std::vector<std::string>& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names.at(0).c_str()), -1, -1, 0);
  X509_set_issuer_name(x, n);
  std::string san;
  for (auto& d : names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p;
    long len = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(len));
    BIO_free(b);
    return s;
  };
  PEMPair out{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
              pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Reads return the script in pieces of at most `piece` bytes, then end of stream; writes are
// recorded. Not an OS socket, so the server takes its Conn path.
class ScriptConn final : public net::Conn {
 public:
  ScriptConn(std::string in, std::shared_ptr<std::string> out, size_t piece = 1 << 20)
      : in_(std::move(in)), out_(std::move(out)), piece_(piece) {}
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
    if (closed_) co_return fail("read: use of closed network connection", asio::error::operation_aborted);
    if (pos_ == in_.size()) co_return fail("EOF", asio::error::eof);
    size_t n = std::min({b.size(), in_.size() - pos_, piece_});
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Status> write(asio::const_buffer b) override {
    if (closed_) co_return fail("write: use of closed network connection", asio::error::operation_aborted);
    out_->append(static_cast<const char*>(b.data()), b.size());
    co_return Status{};
  }
  void closeWrite() override {}
  void close() override { closed_ = true; }
  std::string localAddr() const override { return "127.0.0.1:80"; }
  std::string remoteAddr() const override { return "127.0.0.1:5555"; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::shared_ptr<std::string> out_;
  size_t piece_;
  bool closed_ = false;
};

// Forwards to a Conn but hides its OS socket, so the server takes its Conn path (as for a tunnel
// stream).
class OpaqueConn final : public net::Conn {
 public:
  explicit OpaqueConn(net::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override { return c_->read(b); }
  asio::awaitable<Status> write(asio::const_buffer b) override { return c_->write(b); }
  void closeWrite() override { c_->closeWrite(); }
  void close() override { c_->close(); }
  std::string localAddr() const override { return c_->localAddr(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }

 private:
  net::ConnPtr c_;
};

// A server on 127.0.0.1 (a port the kernel picks), one thread. viaConn: serve each accepted
// socket through the Conn interface instead of the socket overload.
class Served {
 public:
  Served(HandlerPtr h, ServerOptions o, bool viaConn = false) : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acc_.local_endpoint().port();
    auto [ctx, cancel] = net::withCancel(net::Context::background());
    o.stop = ctx;
    cancel_ = cancel;
    asio::co_spawn(io_, accept(std::move(h), std::move(o), viaConn), asio::detached);
    t_ = std::thread([this] { io_.run(); });
  }
  ~Served() {
    cancel_();
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
    });
    // Connections end with the stop signal; give them a moment, then stop the loop.
    for (int i = 0; i < 100 && live_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    t_.join();
  }
  void stop() { cancel_(); }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  std::atomic<int> live_{0};
  uint16_t port = 0;
  std::vector<std::string> errors;  // results of serveConn that were errors (this thread only)

 private:
  asio::awaitable<void> accept(HandlerPtr h, ServerOptions o, bool viaConn) {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      live_++;
      asio::co_spawn(io_, [this, h, o, viaConn, s = std::move(s)]() mutable -> asio::awaitable<void> {
        Status st;  // (not one expression with two co_awaits: g++ 12 frees a temporary of it too early)
        if (viaConn) st = co_await serveConn(std::make_unique<OpaqueConn>(net::makeTCPConn(std::move(s))), h, o);
        else st = co_await serveConn(std::move(s), h, o);
        if (!st) errors.push_back(st.error().msg);
        live_--;
      }, asio::detached);
    }
  }
  asio::io_context io_;
  tcp::acceptor acc_;
  net::CancelFunc cancel_;
  std::thread t_;
};

// Runs a command, returns its standard output; the exit status goes to *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) throw std::runtime_error("popen " + cmd);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace tamsel::http::testing
