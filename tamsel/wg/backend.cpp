// The device's real backend: the protocol engine between a UDP socket and a user-space TCP/IP
// stack, and one timer for the engine's deadlines.
//
//   socket --recvmmsg batch (GRO)--> engine.decrypt --ip packets--> stack.inputNow (this thread)
//                                                  \--replies (handshake, cookie, queued data)--> socket
//   stack packet-out (its thread, or a thread writing to a connection) --> engine.encrypt
//     --> held until the stack's burst ends (flush) --> socket, runs of one peer in one GSO send
//   timer (one per device) --> engine.tick --> retries, rekeys, keepalives --> socket
//
// The socket's reader and the timer run on one thread of the device's own; encryption runs on
// whichever thread the stack sends from, so several connections encrypt on several cores. Output
// buffers are per thread and reused: the steady state allocates nothing per packet.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio.hpp>

#include "tamsel/wg/constants.h"
#include "tamsel/wg/device.h"
#include "tamsel/wg/engine.h"

namespace tamsel::wg {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::size_t kBatch = 64;           // datagrams per receive call
constexpr std::size_t kDatagramMax = 2048;   // an encrypted packet of the largest MTU a peer may use, and room
constexpr std::size_t kGroBatch = 16;        // buffers per receive call with receive offload,
constexpr std::size_t kGroBuffer = 65536;    // each holding the largest glued run the kernel makes
constexpr std::size_t kSendGroup = 64;       // datagrams per send call
constexpr std::size_t kHandshakesPerBatch = 8;  // handshake messages opened per receive batch under load

Endpoint fromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(e.addr.bytes.data(), &sin->sin_addr, 4);
    e.port = ntohs(sin->sin_port);
    return e;
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) {
    std::memcpy(e.addr.bytes.data(), b + 12, 4);
  } else {
    std::memcpy(e.addr.bytes.data(), b, 16);
    e.addr.v6 = true;
  }
  e.port = ntohs(sin6->sin6_port);
  return e;
}

// The socket address of e for a socket of the given family (IPv4 as mapped on an IPv6 socket).
socklen_t toSockaddr(const Endpoint& e, bool v6socket, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (!v6socket) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, e.addr.bytes.data(), 4);
    sin->sin_port = htons(e.port);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  auto* b = reinterpret_cast<uint8_t*>(&sin6->sin6_addr);
  if (e.addr.v6) {
    std::memcpy(b, e.addr.bytes.data(), 16);
  } else {
    b[10] = b[11] = 0xff;
    std::memcpy(b + 12, e.addr.bytes.data(), 4);
  }
  sin6->sin6_port = htons(e.port);
  return sizeof(sockaddr_in6);
}

class EngineBackend final : public Backend {
 public:
  explicit EngineBackend(asio::ip::address ip)
      : ip_(ip), engine_(EngineOptions{.mtu = kTunnelMTU}), sock_(io_), timer_(io_) {}
  ~EngineBackend() override { close(); }

  Status configure(std::string_view text) override {
    if (auto st = engine_.set(text); !st) return st;
    rearm();
    return {};
  }

  Status up() override {
    const uint16_t port = engine_.listenPort();
    boost::system::error_code ec;
    sock_.open(udp::v6(), ec);
    if (!ec) {
      sock_.set_option(asio::ip::v6_only(false), ec);
      sock_.bind({asio::ip::address_v6::any(), port}, ec);
      v6_ = !ec;
      if (ec) sock_.close();
    }
    if (!v6_) {
      ec.clear();
      sock_.open(udp::v4(), ec);
      if (!ec) sock_.bind({asio::ip::address_v4::any(), port}, ec);
      if (ec) return fail("listen udp :" + std::to_string(port) + ": bind: " + net::errText(ec), ec);
    }
    net::growReceiveBuffer(sock_);
    sock_.non_blocking(true, ec);
    engine_.setBoundPort(sock_.local_endpoint().port());

    netstack::Options o;
    o.addresses = {ip_};
    o.mtu = static_cast<int>(kTunnelMTU);
    o.packetOut = [this](std::span<const uint8_t> p) { sendPacket(p); };
    o.flush = [this] { flushPending(); };
    auto st = netstack::Stack::New(std::move(o));
    if (!st) return fail(st.error());
    stack_ = std::move(*st);

    asio::co_spawn(io_, receive(), asio::detached);
    asio::co_spawn(io_, timers(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  void close() override {
    if (closing_.exchange(true)) return;
    if (stack_) stack_->Close();  // the peers get resets for the aborted connections; then no more packets
    closed_ = true;
    asio::post(io_, [this] {
      boost::system::error_code ec;
      sock_.close(ec);
      timer_.cancel();
    });
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // closed from its own thread; the context winds down as it returns
      } else {
        thread_.join();
      }
    }
  }

  asio::awaitable<Result<net::ConnPtr>> dial(net::Context stop, std::string network, asio::ip::address ip,
                                             uint16_t port) override {
    co_return co_await stack_->DialContext(stop, network, net::formatEndpoint(ip, port));
  }
  Result<ListenerPtr> listenTCP(asio::ip::address ip, uint16_t port) override {
    return stack_->ListenTCP(net::formatEndpoint(ip, port));
  }
  Result<PacketConnPtr> listenUDP(asio::ip::address ip, uint16_t port) override {
    return stack_->ListenUDP(net::formatEndpoint(ip, port));
  }

 private:
  // Sends the output's datagrams (runs of one destination in one call) and hands its packets to
  // the stack, all at once on this thread.
  void flush(Output& out, std::vector<std::span<const uint8_t>>* packets = nullptr) {
    iovec iov[kSendGroup];
    size_t n = 0;
    const Endpoint* to = nullptr;
    auto send = [&] {
      if (n == 0) return;
      sockaddr_storage ss;
      socklen_t len = toSockaddr(*to, v6_, ss);
      (void)net::sendDatagrams(sock_.native_handle(), reinterpret_cast<sockaddr*>(&ss), len, {iov, n});
      n = 0;
    };
    if (packets) packets->clear();
    for (const auto& it : out.items()) {
      auto b = out.bytes(it);
      if (it.kind == Output::Kind::packet) {
        if (packets) packets->push_back(b);
        continue;
      }
      if (n == kSendGroup || (to && !(*to == it.to))) send();
      to = &it.to;
      iov[n++] = {const_cast<uint8_t*>(b.data()), b.size()};
    }
    send();
    if (packets && !packets->empty() && stack_) stack_->inputNow(*packets);
    out.clear();
  }

  // What the stack sent on this thread and the engine encrypted, until the stack's flush: one
  // run per burst of the stack, sent in as few calls as the destinations allow. Belongs to one
  // backend at a time (owner); the stack flushes before a burst ends, so a pending run never
  // outlives its backend.
  struct Pending {
    EngineBackend* owner = nullptr;
    Output out;
  };
  static Pending& pending() {
    thread_local Pending p;
    return p;
  }

  void sendPacket(std::span<const uint8_t> p) {
    if (closed_.load(std::memory_order_relaxed)) return;
    auto& pend = pending();
    if (pend.owner != this) {
      if (pend.owner && !pend.out.items().empty()) pend.owner->flushPending();
      pend.owner = this;
    }
    if (engine_.encrypt(p, pend.out) != Verdict::sent) rearm();  // a handshake may have started
    if (pend.out.items().size() >= kSendGroup) flushPending();
  }

  void flushPending() {
    auto& pend = pending();
    if (pend.owner != this || pend.out.items().empty()) return;
    flush(pend.out);
  }

  // The timer is moved earlier when the engine's next deadline is before the armed one.
  void rearm() {
    const auto next = engine_.nextDeadline();
    if (next.count() >= armed_.load()) return;
    asio::post(io_, [this] { timer_.cancel(); });
  }

  asio::awaitable<void> timers() {
    Output out;
    while (!closed_) {
      const Time next = engine_.tick(out);
      flush(out);
      armed_.store(next.count());
      if (next == kNever) {
        timer_.expires_at(asio::steady_timer::time_point::max());
      } else {
        timer_.expires_at(asio::steady_timer::time_point(
            std::chrono::duration_cast<asio::steady_timer::duration>(next)));
      }
      // A configuration or an encryption that wants an earlier tick cancels the wait; after a
      // cancel, the deadline is read again.
      if (engine_.nextDeadline() < next) continue;
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Receives in batches. Where the kernel offers receive offload (UDP GRO), datagrams of one
  // sender arrive glued together in one buffer with their size given aside: fewer, larger buffers
  // then, each cut back into datagrams here; otherwise one datagram per buffer.
  asio::awaitable<void> receive() {
    int on = 1;
    const bool gro = ::setsockopt(sock_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    const size_t slots = gro ? kGroBatch : kBatch, slotSize = gro ? kGroBuffer : kDatagramMax;
    std::vector<uint8_t> bufs(slots * slotSize);
    std::vector<mmsghdr> msgs(slots);
    std::vector<iovec> iov(slots);
    std::vector<sockaddr_storage> from(slots);
    std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> ctl(slots);
    std::vector<std::span<const uint8_t>> dgrams;   // the batch's datagrams, cut out of the buffers
    std::vector<uint16_t> sender;                   // the buffer each one came in
    Output out;
    std::vector<std::span<const uint8_t>> packets;  // the batch's inner packets, for the stack
    for (;;) {
      auto [ec] = co_await sock_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || closed_) co_return;
      for (;;) {
        for (size_t i = 0; i < slots; ++i) {
          iov[i] = {bufs.data() + i * slotSize, slotSize};
          msgs[i].msg_hdr = {};
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof from[i];
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          if (gro) {
            msgs[i].msg_hdr.msg_control = ctl[i].data();
            msgs[i].msg_hdr.msg_controllen = ctl[i].size();
          }
        }
        int got = ::recvmmsg(sock_.native_handle(), msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        dgrams.clear();
        sender.clear();
        size_t handshakes = 0;
        for (int i = 0; i < got; ++i) {
          if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          const size_t len = msgs[i].msg_len;
          size_t seg = len;
          for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); gro && c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int v;
              std::memcpy(&v, CMSG_DATA(c), sizeof v);
              if (v > 0) seg = static_cast<size_t>(v);
            }
          }
          const uint8_t* base = bufs.data() + static_cast<size_t>(i) * slotSize;
          for (size_t off = 0; off < len; off += seg) {
            dgrams.push_back({base + off, std::min(seg, len - off)});
            sender.push_back(static_cast<uint16_t>(i));
            if (dgrams.back()[0] != kTypeTransport) ++handshakes;
          }
        }
        const bool loaded = load_.underLoad(handshakes);
        engine_.setUnderLoad(loaded);
        size_t opened = 0;
        for (size_t k = 0; k < dgrams.size(); ++k) {
          // Under load only the first few handshake messages of a batch are looked at; the rest
          // are dropped unread, so that a flood costs little more than its receive calls and the
          // socket keeps up with the sessions' data behind it. Initiators retry.
          if (loaded && dgrams[k][0] != kTypeTransport && ++opened > kHandshakesPerBatch) continue;
          engine_.decrypt(dgrams[k], fromSockaddr(from[sender[k]]), out);
        }
        flush(out, &packets);
        rearm();
        if (static_cast<size_t>(got) < slots) break;
      }
    }
  }

  // Handshakes need a cookie first while they arrive faster than a busy server's rate: more than
  // kLoadMessages in a period of kLoadPeriod, and for kLoadHold after that, so that a flood that
  // the cookies slow down does not turn the expensive path back on at once.
  struct LoadMeter {
    static constexpr size_t kLoadMessages = 64;
    static constexpr auto kLoadPeriod = std::chrono::milliseconds(100);
    static constexpr auto kLoadHold = std::chrono::seconds(1);
    std::chrono::steady_clock::time_point periodStart{}, loadedUntil{};
    size_t count = 0;

    bool underLoad(size_t handshakes) {
      const auto t = std::chrono::steady_clock::now();
      if (t - periodStart >= kLoadPeriod) {
        periodStart = t;
        count = 0;
      }
      count += handshakes;
      if (count > kLoadMessages) loadedUntil = t + kLoadHold;
      return t < loadedUntil;
    }
  } load_;

  asio::ip::address ip_;
  Engine engine_;
  std::unique_ptr<netstack::Stack> stack_;
  asio::io_context io_{1};
  udp::socket sock_;
  bool v6_ = false;
  asio::steady_timer timer_;
  std::atomic<int64_t> armed_{kNever.count()};  // the timer's deadline on the engine's clock
  std::atomic<bool> closing_{false};  // close() has begun
  std::atomic<bool> closed_{false};   // the stack is closed: the reader and the timer end
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<Device>> Device::New(std::string_view privateKey, std::string_view address, int64_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail("invalid tunnel address " + std::string(address));
  if (port < 0 || port > 65535) return fail("configure wireguard: listen_port: invalid value");
  return Make(std::make_unique<EngineBackend>(ip), privateKey, address, port);
}

}  // namespace tamsel::wg
