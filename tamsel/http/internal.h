// Pieces shared by the HTTP/1.1 server, the HTTP/2 server and the target transport (not part of
// the public interface): connections with bytes read ahead, TLS as a Conn, an Asio stream over
// any Conn, a connection's watchdog timer, and a wake-up signal between tasks of one thread.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "tamsel/http/server.h"
#include "tamsel/net/conn.h"

namespace tamsel::http::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Our own limits.
inline constexpr size_t kReadChunk = 16 << 10;        // bytes asked of a connection per read
inline constexpr size_t kIdleChunk = 2 << 10;         // the read of a kept-alive connection waiting for a request
inline constexpr size_t kSmallWrite = 16 << 10;       // writes up to this size are copied into one send
inline constexpr size_t kDrainLimit = 256 << 10;      // unread request body drained to keep a connection
inline constexpr int32_t kH2StreamWindow = 256 << 10; // HTTP/2 receive window per stream
inline constexpr size_t kH2OutHighWater = 64 << 10;   // HTTP/2 response bytes queued per stream before Write waits

// An error_code for a Conn error (its own code, or a reset when it carries none).
boost::system::error_code codeOf(const Error& e);

// An Asio AsyncReadStream / AsyncWriteStream over a Conn, so that asio::ssl runs over any
// connection (a tunnel stream as well as a socket). Runs on the Conn's executor.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = ConnStream;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  ConnStream(net::Conn& c, executor_type ex) : c_(&c), ex_(std::move(ex)) {}
  executor_type get_executor() const { return ex_; }
  net::Conn& conn() { return *c_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          asio::co_spawn(ex_, readOnce(b),
                         [h = std::move(handler)](std::exception_ptr, std::pair<boost::system::error_code, size_t> r) mutable {
                           std::move(h)(r.first, r.second);
                         });
        },
        token, first);
  }
  // Several buffers are gathered into one write (up to kGather bytes).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    std::string gathered;
    asio::const_buffer one;
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (count++ == 0) {
        one = b;
        continue;
      }
      if (count == 2) gathered.assign(static_cast<const char*>(one.data()), std::min(one.size(), kGather));
      if (gathered.size() >= kGather) break;
      gathered.append(static_cast<const char*>(b.data()), std::min(b.size(), kGather - gathered.size()));
    }
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, asio::const_buffer b, std::string g) {
          asio::co_spawn(ex_, writeOnce(b, std::move(g)),
                         [h = std::move(handler)](std::exception_ptr, std::pair<boost::system::error_code, size_t> r) mutable {
                           std::move(h)(r.first, r.second);
                         });
        },
        token, one, std::move(gathered));
  }

 private:
  static constexpr size_t kGather = 64 << 10;
  asio::awaitable<std::pair<boost::system::error_code, size_t>> readOnce(asio::mutable_buffer b);
  asio::awaitable<std::pair<boost::system::error_code, size_t>> writeOnce(asio::const_buffer b, std::string gathered);
  net::Conn* c_;
  executor_type ex_;
};

// TLS over a lower stream (tcp::socket, or ConnStream over a Conn that it owns), as a Conn.
class TLSConn final : public net::Conn {
 public:
  TLSConn(ssl::context& ctx, tcp::socket s);
  TLSConn(ssl::context& ctx, net::ConnPtr lower, asio::any_io_executor ex);
  ~TLSConn() override;
  SSL* native() const;
  asio::awaitable<Status> handshake(ssl::stream_base::handshake_type t);
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override;
  asio::awaitable<Status> write(asio::const_buffer b) override;
  void closeWrite() override;
  void close() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

ssl::context& serverContext(TLSServerConfig& c);
TLSState tlsState(const TLSConn& c);
// Client side: TLS 1.2 at least; verify false accepts any certificate.
std::shared_ptr<ssl::context> makeClientContext(bool verify);

// A Conn whose first reads return bytes read ahead (a peeked ClientHello, the bytes past a
// request's head at an upgrade).
class PrefixConn final : public net::Conn {
 public:
  PrefixConn(net::ConnPtr c, std::string prefix) : c_(std::move(c)), prefix_(std::move(prefix)) {}
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override;
  asio::awaitable<Status> write(asio::const_buffer b) override { return c_->write(b); }
  void closeWrite() override { c_->closeWrite(); }
  void close() override { c_->close(); }
  std::string localAddr() const override { return c_->localAddr(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }
  tcp::socket* osTCP() override { return prefix_.size() > off_ ? nullptr : c_->osTCP(); }

 private:
  net::ConnPtr c_;
  std::string prefix_;
  size_t off_ = 0;
};

// Closes a connection when its deadline passes. One timer per connection, made when a deadline
// is first set; moving the deadline later costs no timer operation (the timer re-arms itself when
// it fires early). release() gives the timer up while a connection is watched some other way.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, net::Conn* c) : ex_(std::move(ex)), c_(c) {}
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void after(std::chrono::milliseconds d);  // zero or less: no deadline
  void clear();
  void detach();       // the connection is no longer ours (hijacked)
  bool fired() const;  // the deadline passed and the connection was closed
  // The deadline set (max: none), and giving the timer up: the deadline is forgotten.
  clock::time_point deadline() const;
  void release();
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  struct State;
  void arm();
  static void waitOn(const std::shared_ptr<State>& st);
  asio::any_io_executor ex_;
  net::Conn* c_;
  std::shared_ptr<State> s_;
};

// Wakes tasks of one thread waiting for a change; waiters re-check their condition. The timer
// behind it is made by the first wait: most signals (a stream's, of a short request) never wait.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> wait() {
    if (!t_) t_.emplace(ex_, clock::time_point::max());
    ++waiting_;
    co_await t_->async_wait(nothrow);
    --waiting_;
  }
  // With nobody waiting there is nothing to wake (and cancelling the timer would still take the
  // reactor's lock).
  void notify() {
    if (waiting_ > 0) t_->cancel();
  }

 private:
  asio::any_io_executor ex_;
  std::optional<asio::steady_timer> t_;
  int waiting_ = 0;
};

// Runs fn on ex once stop fires (from whichever thread fires it), as long as the weak owner lives.
template <class T, class Fn>
net::Context::Registration onStop(const net::Context& stop, asio::any_io_executor ex, std::weak_ptr<T> owner, Fn fn) {
  return stop.onDone([ex, owner, fn] {
    asio::post(ex, [owner, fn] {
      if (auto o = owner.lock()) fn(*o);
    });
  });
}

// Facts about a served connection handed to the protocol servers.
struct ConnInfo {
  std::string remote, local;
  std::optional<TLSState> tls;
};

asio::awaitable<Status> serveH1(net::ConnPtr c, HandlerPtr h, const ServerOptions& o, ConnInfo info);
// HTTP/1.1 over a connection on its own (on ex), parked between requests when it is an OS socket;
// done, if set, gets the result at the end.
void startH1(net::ConnPtr c, HandlerPtr h, std::shared_ptr<const ServerOptions> o, ConnInfo info,
             asio::any_io_executor ex, std::function<void(Status)> done);
asio::awaitable<Status> serveH2(net::ConnPtr c, HandlerPtr h, const ServerOptions& o, ConnInfo info);

// Status line texts ("OK", "Not Found"); empty for unknown codes.
std::string_view reasonPhrase(int code);
// Whether a status never has a body (1xx, 204, 304).
inline bool bodyless(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

}  // namespace tamsel::http::detail
