// UDP over the stack: connected datagram sockets (dials) and unconnected ones (a server's port).
// lwIP's receive callback queues each datagram with its sender (up to kUDPQueue; later ones are
// dropped, as a full socket buffer drops them) and wakes the reader; sends go straight into lwIP
// under the core lock, from any thread.
#include <cstring>
#include <optional>

#include "tamsel/netstack/internal.h"

namespace tamsel::netstack {

namespace {

// send checks this limit before it narrows the length to u16_t, so the cast there cannot wrap.
inline constexpr size_t kMaxDatagram = 65507;

// lwIP keeps a raw pointer to this state as the argument of its receive callback, so release() has
// to run before the state dies. Where both locks are needed, the core lock comes first and mu
// second.
struct UdpState final : Endpoint {
  std::shared_ptr<Stack::Impl> stack;
  udp_pcb* pcb = nullptr;      // core lock
  std::string local, remote;  // read-only

  // Each queued entry owns its pbuf: whoever takes one off rx has to free it. The sender is a
  // copy, because lwIP's pointer to it is good only during the callback.
  struct Datagram {
    pbuf* p;
    ip_addr_t from;
    u16_t port;
  };
  std::mutex mu;  // guards what follows
  std::deque<Datagram> rx;
  bool closedHere = false;
  error_code err;
  Waiter readW;

  ~UdpState() override {
    for (auto& d : rx) pbuf_free(d.p);
  }
  // Caller holds the core lock.
  void release() {
    // Makes repeated calls harmless: a socket may be ended by the stack, then closed, then closed
    // again by its destructor.
    if (!pcb) return;
    udp_recv(pcb, nullptr, nullptr);
    udp_remove(pcb);
    pcb = nullptr;
  }
  // Runs under the core lock, which release() needs. The queue is left alone, so a reader still
  // gets the datagrams that arrived earlier and meets err only once rx is empty.
  void abortByStack(error_code ec) override {
    release();
    Parked r;
    {
      std::lock_guard lk(mu);
      if (!err) err = ec;
      // Taken under mu but completed after it is released, so nothing the wake-up sets off runs
      // with mu held.
      r = readW.take();
    }
    std::move(r).complete({});
  }
};

void onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* from, u16_t port) {
  auto* st = static_cast<UdpState*>(arg);
  Parked r;
  {
    std::lock_guard lk(st->mu);
    if (st->rx.size() >= kUDPQueue || st->closedHere) {
      // lwIP hands the pbuf over to the callback, so a datagram that is not queued must be freed
      // here or it leaks.
      pbuf_free(p);
      return;
    }
    st->rx.push_back({p, *from, port});
    r = st->readW.take();
  }
  std::move(r).complete({});
}

// What both kinds of socket do.
struct UdpSocket {
  std::shared_ptr<UdpState> st;

  // One datagram into b; its sender into from.
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b, ip_addr_t& from, u16_t& port) {
    // The coroutine's own reference keeps the state alive while it is suspended, even if the
    // socket object is destroyed meanwhile.
    auto s = st;
    // A wake-up carries no result, so each pass looks at the state again. Queued datagrams come
    // before err, and err before closedHere.
    for (;;) {
      std::optional<UdpState::Datagram> d;
      error_code ec;
      {
        std::lock_guard lk(s->mu);
        if (!s->rx.empty()) {
          d = s->rx.front();
          s->rx.pop_front();
        } else if (s->err) {
          ec = s->err;
        } else if (s->closedHere) {
          ec = closedError();
        }
      }
      // The datagram has left the queue, so it is copied without mu. With a 100-byte buffer, a
      // 1200-byte datagram yields 100 and the other 1100 bytes are lost with the pbuf. The clamp
      // to 0xffff matters for big buffers: 70000 would otherwise wrap to 4464. An empty datagram
      // returns 0, which is not an end of stream.
      if (d) {
        // A datagram longer than the buffer is cut, as a datagram socket cuts it.
        const size_t n = pbuf_copy_partial(d->p, b.data(), static_cast<u16_t>(std::min<size_t>(b.size(), 0xffff)), 0);
        pbuf_free(d->p);
        from = d->from;
        port = d->port;
        co_return n;
      }
      if (ec) co_return fail(opError("read udp", s->local, s->remote, ec));
      auto* raw = s.get();
      // mu was released above, so something may arrive before the coroutine parks. The condition
      // therefore names the same three cases that end the loop.
      std::tie(ec) = co_await waitFor(s, &UdpState::readW, [raw] { return !raw->rx.empty() || raw->err || raw->closedHere; });
      if (ec) co_return fail(opError("read udp", s->local, s->remote, ec));
    }
  }

  // to == nullptr: the connected peer.
  Status send(asio::const_buffer b, const ip_addr_t* to, u16_t port, const std::string& remote) const {
    if (b.size() > kMaxDatagram) return fail(opError("write udp", st->local, remote, asio::error::message_size));
    // PBUF_TRANSPORT leaves room in front for the headers, and PBUF_RAM gives one contiguous
    // block, so a single memcpy fills it. Both happen before the core lock is taken, which keeps
    // the copy out of it.
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(b.size()), PBUF_RAM);
    if (!p) return fail(opError("write udp", st->local, remote, asio::error::no_buffer_space));
    std::memcpy(p->payload, b.data(), b.size());
    error_code ec;
    {
      CoreLock lk;
      // A null pcb means release() has run; the stack's error, if there is one, takes precedence
      // over the plain closed error.
      if (!st->pcb) {
        std::lock_guard lk2(st->mu);
        ec = st->err ? st->err : closedError();
      } else if (to && IP_IS_V6_VAL(*to) != IP_IS_V6_VAL(st->pcb->local_ip) && !IP_IS_ANY_TYPE_VAL(st->pcb->local_ip)) {
        // A socket bound to one family cannot reach the other; one bound to the any-type address
        // skips this check and sends to both.
        ec = asio::error::address_family_not_supported;
      } else {
        // A datagram that cannot be sent now is lost, as UDP may lose it.
        (void)(to ? udp_sendto(st->pcb, p, to, port) : udp_send(st->pcb, p));
      }
    }
    // lwIP's UDP send does not take over the caller's reference, so it is dropped here on every
    // path, sent or not.
    pbuf_free(p);
    if (ec) return fail(opError("write udp", st->local, remote, ec));
    return {};
  }

  void close() const {
    std::deque<UdpState::Datagram> drop;
    Parked r;
    {
      CoreLock lk;
      auto keep = st->stack->detach(st.get());
      // Once this has run under the core lock, no callback can add to rx, so the swap below
      // empties it for good.
      st->release();
      std::lock_guard lk2(st->mu);
      st->closedHere = true;
      drop.swap(st->rx);
      r = st->readW.take();
    }
    for (auto& d : drop) pbuf_free(d.p);
    std::move(r).complete({});
  }
};

class UDPConn final : public net::Conn {
 public:
  explicit UDPConn(std::shared_ptr<UdpState> st) : s_{std::move(st)} {}
  ~UDPConn() override { close(); }

  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
    ip_addr_t from;
    u16_t port;
    // from and port are passed by reference and live in this coroutine's frame until the inner
    // read ends; the sender is not reported, as the peer is fixed.
    co_return co_await s_.read(b, from, port);
  }
  asio::awaitable<Status> write(asio::const_buffer b) override { co_return send(b); }
  Status send(asio::const_buffer b) override { return s_.send(b, nullptr, 0, s_.st->remote); }
  // UDP has no half-close, so this ends reading too and discards what is queued.
  void closeWrite() override { close(); }
  void close() override { s_.close(); }
  std::string localAddr() const override { return s_.st->local; }
  std::string remoteAddr() const override { return s_.st->remote; }
  bool datagram() const override { return true; }

 private:
  UdpSocket s_;
};

class UDPPacketConn final : public PacketConn {
 public:
  explicit UDPPacketConn(std::shared_ptr<UdpState> st) : s_{std::move(st)} {}
  ~UDPPacketConn() override { close(); }

  asio::awaitable<Result<std::pair<size_t, asio::ip::udp::endpoint>>> readFrom(asio::mutable_buffer b) override {
    ip_addr_t from;
    u16_t port = 0;
    auto n = co_await s_.read(b, from, port);
    if (!n) co_return fail(n.error());
    co_return std::pair{*n, asio::ip::udp::endpoint(fromLwip(from), port)};
  }
  Status writeTo(asio::const_buffer b, const asio::ip::udp::endpoint& to) override {
    ip_addr_t ip;
    auto a = to.address();
    // A v4-mapped v6 destination becomes plain v4; otherwise the family check in send would refuse
    // it on a v4 socket.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    toLwip(a, ip);
    return s_.send(b, &ip, to.port(), net::formatEndpoint(to));
  }
  void close() override { s_.close(); }
  std::string localAddr() const override { return s_.st->local; }

 private:
  UdpSocket s_;
};

}  // namespace

Result<net::ConnPtr> dialUDP(const std::shared_ptr<Stack::Impl>& s, asio::ip::address ip, uint16_t port) {
  const std::string what = "dial udp " + net::formatEndpoint(ip, port);
  // Held to the end, so no datagram can reach onRecv before the state is filled in and attached.
  CoreLock lk;
  if (s->isClosed.load()) return fail(Error(what + ": " + net::errText(downError()), downError()));
  ip_addr_t remote, lbuf;
  toLwip(ip, remote);
  const ip_addr_t* local = s->localFor(ip.is_v6(), lbuf);
  if (!local) {
    error_code ec = asio::error::network_unreachable;
    return fail(Error(what + ": connect: " + net::errText(ec), ec));
  }
  udp_pcb* pcb = udp_new_ip_type(ip.is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return fail(what + ": socket: " + net::errText(asio::error::no_buffer_space));
  udp_bind_netif(pcb, &s->nif);
  // Port 0 lets lwIP pick the local port. udp_connect only records the peer and sends nothing, so
  // success does not show that anyone is there.
  if (udp_bind(pcb, local, 0) != ERR_OK || udp_connect(pcb, &remote, port) != ERR_OK) {
    udp_remove(pcb);
    error_code ec = asio::error::address_in_use;
    return fail(Error(what + ": connect: " + net::errText(ec), ec));
  }
  auto st = std::make_shared<UdpState>();
  st->stack = s;
  st->pcb = pcb;
  st->local = endpointText(pcb->local_ip, pcb->local_port);
  st->remote = net::formatEndpoint(ip, port);
  udp_recv(pcb, onRecv, st.get());
  s->attach(st);
  return std::make_unique<UDPConn>(std::move(st));
}

Result<PacketConnPtr> listenUDP(const std::shared_ptr<Stack::Impl>& s, std::optional<asio::ip::address> ip,
                                uint16_t port, const std::string& what) {
  CoreLock lk;
  if (s->isClosed.load()) return fail(Error(what + ": " + net::errText(downError()), downError()));
  ip_addr_t la = *IP_ANY_TYPE;
  if (ip) {
    if (std::find(s->addrs.begin(), s->addrs.end(), *ip) == s->addrs.end()) {
      error_code ec = make_error_code(boost::system::errc::address_not_available);
      return fail(Error(what + ": bind: " + net::errText(ec), ec));
    }
    toLwip(*ip, la);
  }
  // Ports are per stack: only a socket of this stack on the port is in the way (the address reuse
  // below lets lwIP accept the same port on another stack).
  if (port != 0) {
    // udp_pcbs is lwIP's one list for all stacks, hence the interface comparison: port 5000 on
    // another stack is no conflict. The local address is not compared, so a socket on any address
    // of this stack, dialled ones included, blocks the port.
    for (udp_pcb* q = udp_pcbs; q; q = q->next) {
      if (q->local_port == port && q->netif_idx == s->netifIndex()) {
        error_code ec = asio::error::address_in_use;
        return fail(Error(what + ": bind: " + net::errText(ec), ec));
      }
    }
  }
  udp_pcb* pcb = udp_new_ip_type(ip ? (ip->is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4) : IPADDR_TYPE_ANY);
  if (!pcb) return fail(what + ": socket: " + net::errText(asio::error::no_buffer_space));
  udp_bind_netif(pcb, &s->nif);
  // Must precede udp_bind, which reads the option. With port 0 lwIP looks for an unused port, so
  // no sharing is needed.
  if (port != 0) ip_set_option(pcb, SOF_REUSEADDR);
  if (udp_bind(pcb, &la, port) != ERR_OK) {
    udp_remove(pcb);
    error_code ec = asio::error::address_in_use;
    return fail(Error(what + ": bind: " + net::errText(ec), ec));
  }
  auto st = std::make_shared<UdpState>();
  st->stack = s;
  st->pcb = pcb;
  // The port is read back from the control block, since a request for port 0 learns its number
  // only from the bind. remote stays empty: this socket has no fixed peer.
  st->local = ip ? net::formatEndpoint(*ip, pcb->local_port) : "[::]:" + std::to_string(pcb->local_port);
  udp_recv(pcb, onRecv, st.get());
  s->attach(st);
  return std::make_unique<UDPPacketConn>(std::move(st));
}

}  // namespace tamsel::netstack
