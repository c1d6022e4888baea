// A device backend for tests: it records the configuration texts it is given and carries tunnel
// traffic over loopback sockets. Addresses inside the "tunnel" are looked up in a FakeNet shared by
// the fake devices of one test: a listener on (tunnel address, port) is a loopback socket on a port
// of the kernel's choosing, and a dial to that tunnel address and port connects to it. Closing the
// backend shuts every connection it handed out, as a closed device does.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/wg/device.h"

namespace tamsel::wg::testing {

namespace asio = boost::asio;

// Stands in for a device with two registries: a table from tunnel address to loopback port, and a
// per-backend set of open descriptors. Listening binds a socket first, then publishes its port in
// the table; dialing reads the table, connects to that port and wraps the result so that its
// descriptor joins the set. Accepted connections are wrapped the same way. Closing the backend
// works through the set and a cancelled context, while the connections and listeners keep
// ownership of their sockets. The table's mutex and the set's mutex are taken one after the other,
// never nested.
struct FakeNet {
  std::mutex mu;
  std::map<std::pair<std::string, uint16_t>, uint16_t> tcp;  // tunnel ip:port -> loopback port
  std::map<std::pair<std::string, uint16_t>, uint16_t> udp;
};

// What the backend was told, readable while the device lives and after.
struct FakeLog {
  std::mutex mu;
  std::vector<std::string> texts;
  std::string failNext;  // the next configure fails with this text (once)
  bool failUp = false;
  std::atomic<int> closes{0};
  std::atomic<int> dials{0};
  // Returns a copy, so a test can walk the texts without the lock while the device goes on
  // configuring.
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return texts;
  }
};

class FakeBackend final : public Backend {
  // Connections handed out, so that close() can end them.
  struct Live {
    std::mutex mu;
    // Borrowed descriptors, for shutdown and not for closing. An owner takes its number out before
    // its socket is closed; a number left behind could later name an unrelated socket.
    std::set<int> fds;
    bool closed = false;
    net::Context ctx;  // fires at close
    net::CancelFunc cancel;
    Live() { std::tie(ctx, cancel) = net::withCancel(net::Context::background()); }
  };

  class FakeConn final : public net::Conn {
   public:
    FakeConn(net::ConnPtr c, int fd, std::shared_ptr<Live> live) : c_(std::move(c)), fd_(fd), live_(std::move(live)) {}
    // The body runs before c_ is destroyed, so the descriptor leaves the set while it is still
    // open.
    ~FakeConn() override { forget(); }
    asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
      using namespace boost::asio::experimental::awaitable_operators;
      // Whichever side finishes first cancels the other: index 0 holds the read's own result,
      // index 1 means the backend was closed. Without the wait, a datagram read would stay pending
      // after the close.
      auto r = co_await (c_->read(b) || live_->ctx.wait());
      if (r.index() == 1) co_return fail("read: network is down");
      co_return std::move(std::get<0>(r));
    }
    asio::awaitable<Status> write(asio::const_buffer b) override { return c_->write(b); }
    Status send(asio::const_buffer b) override { return c_->send(b); }
    void closeWrite() override { c_->closeWrite(); }
    void close() override {
      forget();
      c_->close();
    }
    std::string localAddr() const override { return c_->localAddr(); }
    std::string remoteAddr() const override { return c_->remoteAddr(); }
    bool datagram() const override { return c_->datagram(); }

   private:
    // Once only: after the close, the descriptor's number may belong to another socket.
    void forget() {
      std::lock_guard lk(live_->mu);
      if (fd_ >= 0) live_->fds.erase(fd_);
      // A later call, such as the destructor's after close(), finds -1 and erases nothing.
      fd_ = -1;
    }
    net::ConnPtr c_;
    int fd_;
    std::shared_ptr<Live> live_;
  };

  class FakeListener final : public Listener {
   public:
    FakeListener(net::tcp::acceptor a, std::string addr, std::shared_ptr<Live> live, std::shared_ptr<FakeNet> fnet,
                 std::pair<std::string, uint16_t> key)
        : a_(std::move(a)), addr_(std::move(addr)), live_(std::move(live)), net_(std::move(fnet)), key_(std::move(key)) {
      std::lock_guard lk(live_->mu);
      live_->fds.insert(a_.native_handle());
    }
    ~FakeListener() override { close(); }
    asio::awaitable<Result<net::ConnPtr>> accept() override {
      auto [ec, s] = co_await a_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("accept: " + net::errText(ec), ec);
      {
        // An accept may complete just as the backend closes. The new socket is then refused here
        // and closed by its own destructor.
        std::lock_guard lk(live_->mu);
        if (live_->closed) co_return fail("accept: device closed");
      }
      co_return wrap(net::makeTCPConn(std::move(s)), live_);
    }
    void close() override {
      {
        std::lock_guard lk(net_->mu);
        // The port comparison protects a successor on the same tunnel address. If this listener
        // had loopback port 40001 and was closed, and a new one registered the key with 40002, the
        // destructor's second close() sees a different port and leaves the new entry alone.
        if (auto it = net_->tcp.find(key_); it != net_->tcp.end() && it->second == lport()) net_->tcp.erase(it);
      }
      std::lock_guard lk(live_->mu);
      if (!a_.is_open()) return;
      live_->fds.erase(a_.native_handle());
      ::shutdown(a_.native_handle(), SHUT_RDWR);
      boost::system::error_code ec;
      // Ends a pending async_accept with an error, which accept() returns as a failure. The
      // descriptor itself is released when a_ is destroyed.
      a_.cancel(ec);
    }
    std::string addr() const override { return addr_; }
    uint16_t lport() const {
      boost::system::error_code ec;
      auto ep = a_.local_endpoint(ec);
      return ec ? 0 : ep.port();
    }

   private:
    net::tcp::acceptor a_;
    std::string addr_;
    std::shared_ptr<Live> live_;
    std::shared_ptr<FakeNet> net_;
    std::pair<std::string, uint16_t> key_;
  };

  class FakePacketConn final : public PacketConn {
   public:
    FakePacketConn(net::udp::socket s, std::shared_ptr<Live> live, std::shared_ptr<FakeNet> fnet,
                   std::pair<std::string, uint16_t> key)
        : s_(std::move(s)), live_(std::move(live)), net_(std::move(fnet)), key_(std::move(key)) {
      std::lock_guard lk(live_->mu);
      live_->fds.insert(s_.native_handle());
    }
    ~FakePacketConn() override { close(); }
    asio::awaitable<Result<std::pair<size_t, asio::ip::udp::endpoint>>> readFrom(asio::mutable_buffer b) override {
      asio::ip::udp::endpoint from;
      using namespace boost::asio::experimental::awaitable_operators;
      auto r = co_await (s_.async_receive_from(b, from, asio::as_tuple(asio::use_awaitable)) || live_->ctx.wait());
      if (r.index() == 1) co_return fail("read udp: network is down");
      auto [ec, n] = std::get<0>(r);
      if (ec) co_return fail("read udp: " + net::errText(ec), ec);
      {
        std::lock_guard lk(live_->mu);
        // A receive that completes around a close is discarded: its bytes count only while both
        // the backend and this socket are open.
        if (live_->closed || done_) co_return fail("read udp: network is down");
      }
      co_return std::pair{n, from};
    }
    // `to` is a loopback endpoint such as readFrom returns, not a tunnel address; FakeNet is not
    // consulted here.
    Status writeTo(asio::const_buffer b, const asio::ip::udp::endpoint& to) override {
      boost::system::error_code ec;
      s_.send_to(b, to, 0, ec);
      if (ec) return fail("write udp: " + net::errText(ec), ec);
      return {};
    }
    void close() override {
      {
        std::lock_guard lk(net_->mu);
        net_->udp.erase(key_);
      }
      std::lock_guard lk(live_->mu);
      if (done_) return;
      done_ = true;
      live_->fds.erase(s_.native_handle());
      ::shutdown(s_.native_handle(), SHUT_RDWR);
    }

    // Gives the loopback address, unlike FakeListener::addr, which gives the tunnel address.
    std::string localAddr() const override {
      boost::system::error_code ec;
      return net::formatEndpoint(s_.local_endpoint(ec));
    }

   private:
    net::udp::socket s_;
    std::shared_ptr<Live> live_;
    std::shared_ptr<FakeNet> net_;
    std::pair<std::string, uint16_t> key_;
    bool done_ = false;  // guarded by live_->mu
  };

  static net::ConnPtr wrap(net::ConnPtr c, const std::shared_ptr<Live>& live) {
    // The descriptor has to be read before `c` is moved into the FakeConn below.
    int fd = c->osTCP() ? c->osTCP()->native_handle() : c->osUDP() ? c->osUDP()->native_handle() : -1;
    {
      std::lock_guard lk(live->mu);
      live->fds.insert(fd);
    }
    return std::make_unique<FakeConn>(std::move(c), fd, live);
  }

 public:
  FakeBackend(asio::any_io_executor ex, std::shared_ptr<FakeNet> fnet, std::shared_ptr<FakeLog> log)
      : ex_(std::move(ex)), net_(std::move(fnet)), log_(std::move(log)), live_(std::make_shared<Live>()) {}

  Status configure(std::string_view text) override {
    std::lock_guard lk(log_->mu);
    // The exchange empties failNext, so the failure happens once, and the refused text is not
    // added to texts. With failNext set to "bad key", the first call fails with that text and the
    // second is recorded normally.
    if (!log_->failNext.empty()) return fail(std::exchange(log_->failNext, ""));
    log_->texts.emplace_back(text);
    return {};
  }
  Status up() override {
    if (log_->failUp) return fail("bind: address already in use");
    return {};
  }
  void close() override {
    ++log_->closes;
    std::lock_guard lk(live_->mu);
    live_->closed = true;
    // Shutdown ends the traffic but leaves the numbers allocated to their owners. Holding the
    // mutex keeps an owner from deregistering and closing a socket in the middle of the loop.
    for (int fd : live_->fds) ::shutdown(fd, SHUT_RDWR);
    live_->cancel();  // UDP reads, which a shutdown does not end
  }
  asio::awaitable<Result<net::ConnPtr>> dial(net::Context, std::string network, asio::ip::address ip,
                                             uint16_t port) override {
    ++log_->dials;
    uint16_t lport = 0;
    {
      std::lock_guard lk(net_->mu);
      auto& table = network == "udp" ? net_->udp : net_->tcp;
      if (auto it = table.find({ip.to_string(), port}); it != table.end()) lport = it->second;
    }
    {
      std::lock_guard lk(live_->mu);
      if (live_->closed) co_return fail("dial " + network + ": device closed");
    }
    if (lport == 0 && network == "tcp") co_return fail("connect: connection refused");
    if (lport == 0) lport = 9;  // a datagram to nowhere: the socket is still "connected"
    Result<net::ConnPtr> c;  // (no co_await inside a conditional expression: g++ 12 miscompiles it)
    if (network == "udp") {
      c = co_await net::dialUDP("127.0.0.1", lport, std::chrono::seconds(6));
    } else {
      c = co_await net::dialTCP("127.0.0.1", lport, std::chrono::seconds(6));
    }
    if (!c) co_return fail(c.error());
    co_return wrap(std::move(*c), live_);
  }
  Result<ListenerPtr> listenTCP(asio::ip::address ip, uint16_t port) override {
    // Bound before the table is checked, because the entry needs the port the kernel picks. If the
    // key is already taken, the local acceptor is destroyed on return and its port is freed.
    auto a = net::listenTCP(ex_, "127.0.0.1:0");
    if (!a) return fail(a.error());
    auto key = std::pair{ip.to_string(), port};
    auto lport = a->local_endpoint().port();
    {
      std::lock_guard lk(net_->mu);
      if (net_->tcp.count(key)) return fail("listen tcp " + net::formatEndpoint(ip, port) + ": address in use");
      net_->tcp[key] = lport;
    }
    return std::make_unique<FakeListener>(std::move(*a), net::formatEndpoint(ip, port), live_, net_, key);
  }
  Result<PacketConnPtr> listenUDP(asio::ip::address ip, uint16_t port) override {
    auto s = net::listenUDP(ex_, "127.0.0.1:0");
    if (!s) return fail(s.error());
    auto key = std::pair{ip.to_string(), port};
    {
      // Check and insert share one lock, so two devices cannot both claim an address. UDP has its
      // own table, so a TCP listener on the same address and port does not conflict.
      std::lock_guard lk(net_->mu);
      if (net_->udp.count(key)) return fail("listen udp " + net::formatEndpoint(ip, port) + ": address in use");
      net_->udp[key] = s->local_endpoint().port();
    }
    return std::make_unique<FakePacketConn>(std::move(*s), live_, net_, key);
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<FakeNet> net_;
  std::shared_ptr<FakeLog> log_;
  // Shared with the connections and listeners, so one that outlives the backend can still lock the
  // mutex and deregister itself.
  std::shared_ptr<Live> live_;
};

}  // namespace tamsel::wg::testing
