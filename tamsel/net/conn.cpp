// OS connections behind the Conn interface, and the dial and listen helpers that make them.
#include "tamsel/net/conn.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/dns/resolver.h"
#include "tamsel/net/descriptors.h"

namespace tamsel::net {

using namespace boost::asio::experimental::awaitable_operators;
namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

Error ioError(std::string_view op, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error("EOF", ec);
  return Error(std::string(op) + ": " + errText(ec), ec);
}

template <class Socket>
std::string endpointText(const Socket& s, bool local) {
  boost::system::error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  if (ec) return "";
  return formatEndpoint(ep);
}

// The addresses are read from the socket when asked (errors only, mostly): a relayed
// connection keeps no text of its own.
class TCPConn final : public Conn {
 public:
  explicit TCPConn(tcp::socket s, bool unpolled = false) : s_(std::move(s)), unpolled_(unpolled) {}
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s_.async_read_some(b, nothrow);
    if (ec && n == 0) co_return fail(ioError("read tcp " + localAddr() + "->" + remoteAddr(), ec));
    co_return n;
  }
  asio::awaitable<Status> write(asio::const_buffer b) override {
    auto [ec, n] = co_await asio::async_write(s_, b, nothrow);
    if (ec) co_return fail(ioError("write tcp " + localAddr() + "->" + remoteAddr(), ec));
    co_return Status{};
  }
  void closeWrite() override {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }
  std::string localAddr() const override { return endpointText(s_, true); }
  std::string remoteAddr() const override { return endpointText(s_, false); }
  tcp::socket* osTCP() override { return &s_; }
  bool unpolled() const override { return unpolled_; }

 private:
  tcp::socket s_;
  bool unpolled_;
};

class UDPConn final : public Conn {
 public:
  explicit UDPConn(udp::socket s) : s_(std::move(s)) {
    local_ = endpointText(s_, true);
    remote_ = endpointText(s_, false);
  }
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s_.async_receive(b, nothrow);
    if (ec) co_return fail(ioError("read udp " + local_ + "->" + remote_, ec));
    co_return n;
  }
  asio::awaitable<Status> write(asio::const_buffer b) override {
    auto [ec, n] = co_await s_.async_send(b, nothrow);
    if (ec) co_return fail(ioError("write udp " + local_ + "->" + remote_, ec));
    co_return Status{};
  }
  Status send(asio::const_buffer b) override {
    std::shared_lock lk(fdMu_);  // the descriptor cannot be closed (and reused) under us
    if (!s_.is_open()) return fail("write udp " + local_ + "->" + remote_ + ": use of closed network connection");
    ssize_t n;
    do {
      n = ::send(s_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(ioError("write udp " + local_ + "->" + remote_,
                                   boost::system::error_code(errno, boost::system::system_category())));
    return {};
  }
  Status sendBatch(std::span<const asio::const_buffer> dgrams) override {
    std::shared_lock lk(fdMu_);
    if (!s_.is_open()) return fail("write udp " + local_ + "->" + remote_ + ": use of closed network connection");
    constexpr size_t kMax = 64;
    iovec iov[kMax];
    for (size_t done = 0; done < dgrams.size();) {
      const size_t n = std::min(kMax, dgrams.size() - done);
      for (size_t j = 0; j < n; ++j) iov[j] = {const_cast<void*>(dgrams[done + j].data()), dgrams[done + j].size()};
      (void)sendDatagrams(s_.native_handle(), nullptr, 0, {iov, n});  // lost ones are UDP's to lose
      done += n;
    }
    return {};
  }
  udp::socket* osUDP() override { return &s_; }
  void closeWrite() override { close(); }
  void close() override {
    std::unique_lock lk(fdMu_);
    boost::system::error_code ec;
    s_.close(ec);
  }
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  bool datagram() const override { return true; }

 private:
  udp::socket s_;
  std::string local_, remote_;
  std::shared_mutex fdMu_;  // shared around send(), exclusive around close()
};

// Resolves host (literal addresses without a lookup) with the resolver of this I/O context: the
// lookup waits on the context's reactor, never on a thread, and ends at once when the dial's
// deadline cancels it.
template <class Proto>
asio::awaitable<Result<std::vector<typename Proto::endpoint>>> resolve(const std::string& host, int64_t port,
                                                                     const std::string& what) {
  std::vector<typename Proto::endpoint> eps;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    eps.emplace_back(addr, static_cast<uint16_t>(port));
    co_return eps;
  }
  auto* r = dns::Resolver::of(co_await asio::this_coro::executor);
  if (!r) co_return fail("dial " + what + ": lookup " + host + ": no resolver on this executor");
  auto addrs = co_await r->lookupIP(host);
  if (!addrs) co_return fail(Error::wrap("dial " + what, addrs.error()));
  for (auto& a : *addrs) eps.emplace_back(a, static_cast<uint16_t>(port));
  co_return eps;
}

// A connection attempt started without waiting: the socket, its address, and 0 (connected),
// EINPROGRESS (the handshake is under way) or the error.
template <class Proto>
struct Attempt {
  typename Proto::socket s;
  typename Proto::endpoint ep;
  int err;
};

// The reactor's state of an asio socket (its mode and whether its descriptor may be shared),
// reached through the socket's protected implementation.
template <class Socket>
struct socketImpl : Socket {
  static auto& of(Socket& s) { return (s.*(&socketImpl::impl_)).get_implementation(); }
};

template <class Socket, class Protocol>
boost::system::error_code adopt(Socket& s, const Protocol& p, int fd) {
  boost::system::error_code ec;
  s.assign(p, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
#if !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  namespace ops = asio::detail::socket_ops;
  auto& impl = socketImpl<Socket>::of(s);
  impl.state_ = static_cast<ops::state_type>((impl.state_ & ~ops::possible_dup) | ops::internal_non_blocking);
#endif
  return ec;
}

// Starts connecting to ep. A target on this machine is usually connected by the time connect
// returns (the handshake runs within the call); that case is recognised here so that the socket
// is used at once, without a round through the reactor.
template <class Proto>
Attempt<Proto> startConnect(const asio::any_io_executor& ex, const typename Proto::endpoint& ep, bool look = true) {
  Attempt<Proto> a{typename Proto::socket(ex), ep, 0};
  const bool stream = std::is_same_v<Proto, tcp>;
  int fd = ::socket(ep.protocol().family(), (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    a.err = errno;
    return a;
  }
  a.err = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0 ? 0 : errno;
  if (stream && look && a.err == EINPROGRESS) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
      if (ti.tcpi_state == TCP_ESTABLISHED) {
        a.err = 0;
      } else if (ti.tcpi_state == TCP_CLOSE) {
        int soerr = 0;
        len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        a.err = soerr != 0 ? soerr : ECONNREFUSED;
      }
    }
  }
  if (a.err != 0 && a.err != EINPROGRESS) {
    ::close(fd);
    return a;
  }
  if (auto ec = adopt(a.s, ep.protocol(), fd)) a.err = ec.value();
  return a;
}

// Waits for a handshake under way; 0 or the error.
template <class Socket>
asio::awaitable<int> finishConnect(Socket& s) {
  auto [ec] = co_await s.async_wait(Socket::wait_write, nothrow);
  if (ec) co_return ec.value();
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) co_return errno;
  co_return soerr;
}

template <class Endpoint>
Error dialError(const char* net, const Endpoint& ep, int err) {
  boost::system::error_code ec(err, boost::system::system_category());
  return Error("dial " + std::string(net) + " " + formatEndpoint(ep) + ": connect: " + errText(ec), ec);
}

// make(socket, unpolled): unpolled when the socket connected within this call.
template <class Proto, class Make>
asio::awaitable<Result<ConnPtr>> dialAny(const char* net, std::string host, int64_t port,
                                        std::chrono::milliseconds limit, Make make) {
  std::string what = std::string(net) + " " + joinHostPort(host, port);
  if (port < 0 || port > 65535) co_return fail("dial " + what + ": invalid port");
  auto ex = co_await asio::this_coro::executor;
  auto connectError = [&](const typename Proto::endpoint& ep, int err) { return dialError(net, ep, err); };
  // A literal address that connects (or fails) within the call needs no timer.
  std::optional<Attempt<Proto>> pending;
  {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      auto a = startConnect<Proto>(ex, {addr, static_cast<uint16_t>(port)});
      if (a.err == 0) co_return make(std::move(a.s), true);
      if (a.err != EINPROGRESS) co_return fail(connectError(a.ep, a.err));
      pending.emplace(std::move(a));
    }
  }
  asio::steady_timer deadline(ex, limit);
  auto run = [&]() -> asio::awaitable<Result<ConnPtr>> {
    if (pending) {
      int err = co_await finishConnect(pending->s);
      if (err == 0) co_return make(std::move(pending->s), false);
      co_return fail(connectError(pending->ep, err));
    }
    auto eps = co_await resolve<Proto>(host, port, what);
    if (!eps) co_return fail(eps.error());
    Error last;
    for (auto& ep : *eps) {
      auto a = startConnect<Proto>(ex, ep);
      if (a.err == EINPROGRESS) a.err = co_await finishConnect(a.s);
      if (a.err == 0) co_return make(std::move(a.s), false);  // waited since: the race's timer
      last = connectError(a.ep, a.err);
    }
    co_return fail(last);
  };
  auto res = co_await (run() || deadline.async_wait(nothrow));
  if (res.index() == 0) co_return std::move(std::get<0>(res));
  co_return fail("dial " + what + ": i/o timeout", asio::error::timed_out);
}

template <class Proto>
Result<typename Proto::endpoint> bindEndpoint(std::string_view hostport, const char* net) {
  auto hp = splitHostPort(hostport);
  std::string what = std::string("listen ") + net + " " + std::string(hostport);
  if (!hp) return fail(what + ": " + hp.error().msg);
  int port = 0;
  auto& ps = hp->second;
  if (ps.empty() || ps.size() > 5 || !std::all_of(ps.begin(), ps.end(), ::isdigit) || (port = std::stoi(ps)) > 65535)
    return fail(what + ": invalid port");
  if (hp->first.empty()) return typename Proto::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  if (ec) return fail(what + ": invalid bind address " + hp->first);
  return typename Proto::endpoint(addr, static_cast<uint16_t>(port));
}

// Opens the socket for ep. Every address (the IPv6 any address, both families) falls back to the
// IPv4 any address on a host without IPv6; ep is changed to match. A listening socket may not
// take the descriptors kept for connections: it fails as if the table were full.
template <class Sock, class Endpoint>
Status openListening(Sock& s, Endpoint& ep, const std::string& what) {
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec == asio::error::address_family_not_supported && ep.address().is_v6() && ep.address().is_unspecified()) {
    ep = Endpoint(asio::ip::address_v4::any(), ep.port());
    s.open(ep.protocol(), ec);
  }
  if (ec) return fail(what + ": socket: " + errText(ec), ec);
  if (s.native_handle() >= listenCeiling()) {
    s.close(ec);
    ec = asio::error::no_descriptors;
    return fail(what + ": socket: " + errText(ec), ec);
  }
  if (ep.address().is_v6() && ep.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
  return {};
}
}  // namespace

std::string errText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  return sysErrText(ec);
}

namespace {
// "a.b.c.d:port", written in one buffer: every relayed connection's record has one.
std::string formatV4(const asio::ip::address_v4& a, uint16_t port) {
  char buf[sizeof "255.255.255.255:65535"];
  char* p = buf;
  const auto bytes = a.to_bytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, buf + sizeof buf, bytes[i]).ptr;
  }
  *p++ = ':';
  p = std::to_chars(p, buf + sizeof buf, port).ptr;
  return std::string(buf, p);
}
}  // namespace

std::string formatEndpoint(const asio::ip::address& a, uint16_t port) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return formatV4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), port);
    return "[" + v6.to_string() + "]:" + std::to_string(port);
  }
  return formatV4(a.to_v4(), port);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}
std::string joinHostPort(std::string_view host, int64_t port) { return joinHostPort(host, std::to_string(port)); }

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("address " + std::string(hp) + ": missing port in address");
  std::string_view host = hp.substr(0, colon), port = hp.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("address " + std::string(hp) + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("address " + std::string(hp) + ": too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("address " + std::string(hp) + ": unexpected bracket");
  return std::pair{std::string(host), std::string(port)};
}

boost::system::error_code adoptSocket(tcp::socket& s, const tcp& p, int fd) { return adopt(s, p, fd); }

ConnPtr makeTCPConn(tcp::socket s, bool unpolled) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  return std::make_unique<TCPConn>(std::move(s), unpolled);
}
ConnPtr makeAcceptedTCPConn(tcp::socket s) { return std::make_unique<TCPConn>(std::move(s)); }
namespace {
// Whether this kernel segments UDP sends (Linux 4.18 and later). An older one would not refuse
// the option in a message but send the run as one large datagram, so it is asked once, up front.
bool gsoSupported() {
  static const bool ok = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int zero = 0;
    bool yes = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0;
    ::close(fd);
    return yes;
  }();
  return ok;
}
std::atomic<bool> gsoOff{false};  // a device refused segmentation (EIO): plain sends from now on
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr size_t kMaxMessages = 64;
}  // namespace

int sendDatagrams(int fd, const sockaddr* to, socklen_t toLen, std::span<const iovec> dgrams) {
  mmsghdr msgs[kMaxMessages];
  size_t counts[kMaxMessages];  // datagrams per message
  alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))];
  size_t plainUntil = 0;  // datagrams before this index go one per message
  for (size_t done = 0; done < dgrams.size();) {
    const bool gso = gsoSupported() && !gsoOff.load(std::memory_order_relaxed);
    size_t n = 0, j = done;
    while (j < dgrams.size() && n < kMaxMessages) {
      // A run: datagrams of the first one's size, the last possibly shorter.
      size_t k = j + 1, bytes = dgrams[j].iov_len;
      const size_t seg = dgrams[j].iov_len;
      if (gso && seg > 0 && j >= plainUntil) {
        while (k < dgrams.size() && k - j < kMaxSegments && bytes + dgrams[k].iov_len <= kMaxSegmentedBytes &&
               dgrams[k].iov_len <= seg && dgrams[k].iov_len > 0) {
          bytes += dgrams[k].iov_len;
          if (dgrams[k++].iov_len < seg) break;
        }
      }
      mmsghdr& m = msgs[n];
      m = {};
      m.msg_hdr.msg_name = const_cast<sockaddr*>(to);
      m.msg_hdr.msg_namelen = toLen;
      m.msg_hdr.msg_iov = const_cast<iovec*>(&dgrams[j]);
      m.msg_hdr.msg_iovlen = k - j;
      if (k - j > 1) {
        m.msg_hdr.msg_control = control[n];
        m.msg_hdr.msg_controllen = sizeof control[n];
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      counts[n++] = k - j;
      j = k;
    }
    int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      const int err = sent < 0 ? errno : EAGAIN;
      if (msgs[0].msg_hdr.msg_iovlen > 1 && (err == EIO || err == EINVAL || err == EMSGSIZE)) {
        // EIO: the device cannot segment; EINVAL or EMSGSIZE (by kernel version): this run
        // cannot be, its datagrams exceed the path's MTU. Either way the run is sent again, one
        // datagram per message.
        if (err == EIO) gsoOff.store(true, std::memory_order_relaxed);
        plainUntil = done + counts[0];
        continue;
      }
      return err == EAGAIN || err == ENOBUFS ? 0 : err;
    }
    for (int i = 0; i < sent; ++i) done += counts[i];
  }
  return 0;
}

void growReceiveBuffer(udp::socket& s) {
  int size = kUDPReceiveBuffer;
  // Above the system's limit only with privilege; otherwise the limit is what we get.
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

ConnPtr makeUDPConn(udp::socket s) {
  growReceiveBuffer(s);
  return std::make_unique<UDPConn>(std::move(s));
}

asio::awaitable<Result<ConnPtr>> dialTCP(std::string host, int64_t port, std::chrono::milliseconds limit) {
  return dialAny<tcp>("tcp", std::move(host), port, limit,
                      [](tcp::socket s, bool unpolled) { return makeTCPConn(std::move(s), unpolled); });
}
TCPAttempt connectTCP(const asio::any_io_executor& ex, const tcp::endpoint& ep, bool look) {
  auto a = startConnect<tcp>(ex, ep, look);
  if (a.err == 0) {
    boost::system::error_code ec;
    a.s.set_option(tcp::no_delay(true), ec);
  }
  return TCPAttempt{std::move(a.s), a.err};
}

Error connectError(const tcp::endpoint& ep, int err) { return dialError("tcp", ep, err); }

asio::awaitable<Result<ConnPtr>> finishTCP(tcp::socket s, tcp::endpoint ep, std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto res = co_await (finishConnect(s) || deadline.async_wait(nothrow));
  if (res.index() != 0) co_return fail("dial tcp " + formatEndpoint(ep) + ": i/o timeout", asio::error::timed_out);
  if (int err = std::get<0>(res); err != 0) co_return fail(connectError(ep, err));
  co_return makeTCPConn(std::move(s), false);
}

asio::awaitable<Result<ConnPtr>> dialUDP(std::string host, int64_t port, std::chrono::milliseconds limit) {
  return dialAny<udp>("udp", std::move(host), port, limit, [](udp::socket s, bool) { return makeUDPConn(std::move(s)); });
}

namespace {
// A closed-on-scope-exit descriptor.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

boost::system::error_code lastError() { return {errno, asio::error::get_system_category()}; }

// A TCP socket bound to ep and, with backlog set, listening; not yet known to any reactor. A
// socket registered before it listens polls as hung up, and its registration would wake the
// I/O thread that waits on the reactor; registered once it listens, it is quiet until a client
// connects. The fallbacks and the descriptor ceiling are openListening's.
Result<int> boundTCP(tcp::endpoint& ep, const std::string& what, bool reusePort, bool backlog) {
  auto open = [&] { return ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); };
  OwnedFd s(open());
  if (s.fd < 0 && errno == EAFNOSUPPORT && ep.address().is_v6() && ep.address().is_unspecified()) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    s.fd = open();
  }
  if (s.fd < 0) {
    auto ec = lastError();
    return fail(what + ": socket: " + errText(ec), ec);
  }
  if (s.fd >= listenCeiling()) {
    boost::system::error_code ec = asio::error::no_descriptors;
    return fail(what + ": socket: " + errText(ec), ec);
  }
  int one = 1, zero = 0;
  if (ep.address().is_v6() && ep.address().is_unspecified())
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reusePort) ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (backlog) ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // inherited by every accepted socket
  if (::bind(s.fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    auto ec = lastError();
    return fail(what + ": bind: " + errText(ec), ec);
  }
  if (backlog && ::listen(s.fd, asio::socket_base::max_listen_connections) != 0) {
    auto ec = lastError();
    return fail(what + ": listen: " + errText(ec), ec);
  }
  return s.release();
}

Result<tcp::acceptor> adoptListening(const asio::any_io_executor& ex, const tcp& proto, int fd,
                                     const std::string& what) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return fail(what + ": " + errText(ec), ec);
  }
  return a;
}
}  // namespace

Result<ListeningFd> listenTCPFd(std::string_view hostport) {
  std::string what = "listen tcp " + std::string(hostport);
  auto ep = bindEndpoint<tcp>(hostport, "tcp");
  if (!ep) return fail(ep.error());
  keepReserve();
  auto fd = boundTCP(*ep, what, false, true);
  if (!fd) return fail(fd.error());
  return ListeningFd{*fd, ep->protocol()};
}

Result<tcp::acceptor> listenTCP(const asio::any_io_executor& ex, std::string_view hostport) {
  auto l = listenTCPFd(hostport);
  if (!l) return fail(l.error());
  return adoptListening(ex, l->proto, l->fd, "listen tcp " + std::string(hostport));
}

Result<std::vector<tcp::acceptor>> listenTCPGroup(const std::vector<asio::any_io_executor>& exs,
                                                  std::string_view hostport) {
  std::string what = "listen tcp " + std::string(hostport);
  auto ep = bindEndpoint<tcp>(hostport, "tcp");
  if (!ep) return fail(ep.error());
  keepReserve();
  {
    auto probe = boundTCP(*ep, what, false, false);
    if (!probe) return fail(probe.error());
    ::close(*probe);  // a socket that never listened leaves nothing behind
  }
  std::vector<tcp::acceptor> out;
  for (auto& ex : exs) {
    auto fd = boundTCP(*ep, what, true, true);
    Result<tcp::acceptor> a = fd ? adoptListening(ex, ep->protocol(), *fd, what) : Result<tcp::acceptor>(fail(fd.error()));
    if (!a) {
      if (out.empty()) return fail(a.error());
      break;  // out of descriptors: the sockets made so far serve
    }
    out.push_back(std::move(*a));
  }
  if (out.size() > 1) {
    // Socket index = a random number modulo our count: indexes beyond ours (a later joiner's)
    // are never chosen. Without the program the kernel's own hash spreads over the whole group.
    sock_filter code[] = {
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
        {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(out.size())},
        {BPF_RET | BPF_A, 0, 0, 0},
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    ::setsockopt(out.front().native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog);
  }
  return out;
}

Result<udp::socket> listenUDP(const asio::any_io_executor& ex, std::string_view hostport, bool reusePort) {
  std::string what = "listen udp " + std::string(hostport);
  auto ep = bindEndpoint<udp>(hostport, "udp");
  if (!ep) return fail(ep.error());
  udp::socket s(ex);
  if (auto st = openListening(s, *ep, what); !st) return fail(st.error());
  boost::system::error_code ec;
  if (reusePort) {
    int one = 1;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  s.bind(*ep, ec);
  if (ec) return fail(what + ": bind: " + errText(ec), ec);
  growReceiveBuffer(s);
  return s;
}

}  // namespace tamsel::net
