// TCP over the stack: connections (dialled or accepted) and listeners.
//
// lwIP's callbacks (received data, acknowledged data, errors, accepted connections) run on its
// thread with the core lock held; they change the connection's state under its mutex and wake the
// one coroutine parked on it (waiter.h). Coroutines on the user's executor take the core lock for
// every call into lwIP. Back-pressure: received data stays queued until the reader takes it, and
// the window reopens (tcp_recved) only for what was read; a writer waits while lwIP's send buffer
// is full.
//
// A connection lets go of its control block when it is closed here, when lwIP ends it (reset,
// time-out: the error callback), or once both directions have seen their FIN (lwIP then finishes
// the close and the time-wait on its own, and frees the block without telling anyone).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>

#include "tamsel/netstack/internal.h"

namespace tamsel::netstack {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The largest receive window of a connection. lwIP caps a window it reopens at TCP_WND (64 KiB),
// but it scales what it advertises (window scaling, RFC 7323), so once the peer agreed to scaling
// the window may reach 0xFFFF << rcv_scale; without scaling it stays at 64 KiB.
tcpwnd_size_t windowMax(const tcp_pcb* pcb) {
  static_assert(kRecvWindow <= size_t{0xFFFF} << kRecvScale);
  if (!(pcb->flags & TF_WND_SCALE)) return 0xFFFF;
  return static_cast<tcpwnd_size_t>(std::min<size_t>(kRecvWindow, size_t{0xFFFF} << pcb->rcv_scale));
}

// Reopens the window by n bytes read (lwIP's tcp_recved without its 64 KiB cap); an update worth
// sending goes out at once, unless lwIP is inside its input (inInput), which sends it itself.
void reopenWindow(tcp_pcb* pcb, size_t n, bool inInput) {
  const size_t w = std::min<size_t>(size_t{pcb->rcv_wnd} + n, windowMax(pcb));
  pcb->rcv_wnd = static_cast<tcpwnd_size_t>(w);
  if (tcp_update_rcv_ann_wnd(pcb) >= TCP_WND_UPDATE_THRESHOLD) {
    tcp_ack_now(pcb);
    if (!inInput) tcp_output(pcb);
  }
}

// A connection just established: the window grows past lwIP's initial one when scaling was
// agreed, and slow start runs up to our send buffer rather than lwIP's smaller compiled one.
void established(tcp_pcb* pcb) {
  // Our SYN announced kRecvScale (stack.cpp), lwIP assumed its own; nothing was scaled before now.
  if (pcb->flags & TF_WND_SCALE) pcb->rcv_scale = kRecvScale;
  if (const tcpwnd_size_t max = windowMax(pcb); max > TCP_WND) reopenWindow(pcb, max - TCP_WND, true);
  pcb->ssthresh = std::max<tcpwnd_size_t>(pcb->ssthresh, kSendBuffer);
}

struct TcpState final : Endpoint, std::enable_shared_from_this<TcpState> {
  std::shared_ptr<Stack::Impl> stack;
  // Core lock:
  tcp_pcb* pcb = nullptr;
  bool txShut = false;
  // Set before the connection is handed out, then read-only:
  std::string local, remote;

  std::mutex mu;  // guards what follows; taken after the core lock, never before it
  std::deque<pbuf*> rx;
  uint16_t rxOff = 0;  // bytes of rx.front() already read
  size_t toAck = 0;    // read, window not yet reopened
  bool rxEof = false;
  bool connected = false;
  bool closedHere = false;
  error_code err;
  uint64_t sentSeq = 0;  // counts acknowledgements
  size_t writeWant = 0;  // send-buffer room that wakes the writer
  Waiter readW, writeW, connW;

  ~TcpState() override {
    for (pbuf* p : rx) pbuf_free(p);
  }

  // Caller holds the core lock. Stops listening to the control block; lwIP keeps it.
  std::shared_ptr<Endpoint> letGo() {
    if (!pcb) return nullptr;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    pcb = nullptr;
    return stack->detach(this);
  }
  // Caller holds the core lock: reopens the window for what was read.
  void ackRead() {
    size_t n;
    {
      std::lock_guard lk(mu);
      n = toAck;
      toAck = 0;
    }
    if (pcb && n > 0) reopenWindow(pcb, n, false);
  }
  void wakeAll(std::initializer_list<Waiter*> ws) {
    std::vector<Parked> ps;
    {
      std::lock_guard lk(mu);
      for (Waiter* w : ws)
        if (w->waiting()) ps.push_back(w->take());
    }
    for (auto& p : ps) std::move(p).complete({});
  }
  void failWith(error_code ec) {
    {
      std::lock_guard lk(mu);
      if (!err) err = ec;
    }
    wakeAll({&readW, &writeW, &connW});
  }
  void abortByStack(error_code ec) override {
    if (pcb) {
      tcp_pcb* p = pcb;
      auto keep = letGo();
      tcp_abort(p);
    }
    failWith(ec);
  }
  // Caller holds the core lock.
  void abortHere() {
    if (!pcb) return;
    tcp_pcb* p = pcb;
    auto keep = letGo();
    tcp_abort(p);
  }
};

err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* st = static_cast<TcpState*>(arg);
  Parked r;
  {
    std::lock_guard lk(st->mu);
    if (p) {
      st->rx.push_back(p);
    } else {
      st->rxEof = true;
    }
    r = st->readW.take();
  }
  std::move(r).complete({});
  if (!p && st->txShut) auto keep = st->letGo();  // both directions are done
  return ERR_OK;
}

err_t onSent(void* arg, tcp_pcb* pcb, u16_t) {
  auto* st = static_cast<TcpState*>(arg);
  Parked w;
  {
    std::lock_guard lk(st->mu);
    ++st->sentSeq;
    if (st->writeW.waiting() && pcb->snd_buf >= st->writeWant && pcb->snd_queuelen <= TCP_SND_QUEUELEN / 2)
      w = st->writeW.take();
  }
  std::move(w).complete({});
  return ERR_OK;
}

void onErr(void* arg, err_t e) {
  auto* st = static_cast<TcpState*>(arg);
  if (!st) return;
  st->pcb = nullptr;  // lwIP has freed it
  auto keep = st->stack->detach(st);
  bool connected;
  {
    std::lock_guard lk(st->mu);
    connected = st->connected;
  }
  if (e == ERR_CLSD) {  // our FIN was acknowledged after the peer's: a normal end
    st->wakeAll({&st->readW, &st->writeW, &st->connW});
    return;
  }
  error_code ec = e == ERR_RST   ? (connected ? asio::error::connection_reset : asio::error::connection_refused)
                  : e == ERR_ABRT ? asio::error::timed_out  // lwIP gave up retransmitting
                                  : asio::error::connection_aborted;
  st->failWith(ec);
}

err_t onConnected(void* arg, tcp_pcb* pcb, err_t) {
  auto* st = static_cast<TcpState*>(arg);
  established(pcb);
  Parked c;
  {
    std::lock_guard lk(st->mu);
    st->connected = true;
    c = st->connW.take();
  }
  std::move(c).complete({});
  return ERR_OK;
}

// Caller holds the core lock.
std::shared_ptr<TcpState> adopt(const std::shared_ptr<Stack::Impl>& s, tcp_pcb* pcb, bool connected) {
  auto st = std::make_shared<TcpState>();
  st->stack = s;
  st->pcb = pcb;
  st->connected = connected;
  st->local = endpointText(pcb->local_ip, pcb->local_port);
  st->remote = endpointText(pcb->remote_ip, pcb->remote_port);
  tcp_arg(pcb, st.get());
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  tcp_nagle_disable(pcb);
  pcb->snd_buf = kSendBuffer;
  if (connected) established(pcb);
  s->attach(st);
  return st;
}

class TCPConn final : public net::Conn {
 public:
  explicit TCPConn(std::shared_ptr<TcpState> st) : st_(std::move(st)) {}
  ~TCPConn() override { close(); }

  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
    auto st = st_;
    for (;;) {
      size_t n = 0;
      bool ack = false;
      error_code ec;
      std::vector<pbuf*> done;
      {
        std::lock_guard lk(st->mu);
        auto* out = static_cast<uint8_t*>(b.data());
        while (n < b.size() && !st->rx.empty()) {
          pbuf* p = st->rx.front();
          const u16_t k = pbuf_copy_partial(p, out + n, static_cast<u16_t>(std::min<size_t>(b.size() - n, 0xffff)),
                                            st->rxOff);
          n += k;
          st->rxOff = static_cast<uint16_t>(st->rxOff + k);
          if (st->rxOff >= p->tot_len) {
            done.push_back(p);
            st->rx.pop_front();
            st->rxOff = 0;
          }
        }
        if (n > 0) {
          st->toAck += n;
          ack = st->toAck >= kAckBatch || st->rx.empty();
        } else if (st->err) {
          ec = st->err;
        } else if (st->rxEof) {
          ec = asio::error::eof;
        } else if (st->closedHere) {
          ec = closedError();
        }
      }
      for (pbuf* p : done) pbuf_free(p);
      if (n > 0) {
        if (ack) {
          CoreLock lk;
          st->ackRead();
        }
        co_return n;
      }
      if (ec) co_return fail(opError("read tcp", st->local, st->remote, ec));
      if (b.size() == 0) co_return size_t{0};
      auto* s = st.get();
      std::tie(ec) = co_await waitFor(st, &TcpState::readW,
                            [s] { return !s->rx.empty() || s->rxEof || s->err || s->closedHere; });
      if (ec) co_return fail(opError("read tcp", st->local, st->remote, ec));
    }
  }

  asio::awaitable<Status> write(asio::const_buffer b) override {
    auto st = st_;
    auto* p = static_cast<const uint8_t*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      error_code ec;
      uint64_t seq = 0;
      {
        CoreLock lk;
        tcp_pcb* pcb = st->pcb;
        if (!pcb || st->txShut) {
          std::lock_guard lk2(st->mu);
          ec = st->err ? st->err : st->closedHere ? closedError() : asio::error::broken_pipe;
        } else {
          while (left > 0) {
            const size_t qfree = pcb->snd_queuelen < TCP_SND_QUEUELEN ? TCP_SND_QUEUELEN - pcb->snd_queuelen : 0;
            const size_t byQueue = qfree > 1 ? (qfree - 1) * pcb->mss : 0;
            const size_t chunk = std::min({left, static_cast<size_t>(pcb->snd_buf), byQueue, size_t{0xffff}});
            if (chunk == 0) break;
            const err_t e = tcp_write(pcb, p, static_cast<u16_t>(chunk),
                                      TCP_WRITE_FLAG_COPY | (left > chunk ? TCP_WRITE_FLAG_MORE : 0));
            if (e == ERR_MEM) break;
            if (e != ERR_OK) {
              ec = asio::error::not_connected;
              break;
            }
            p += chunk;
            left -= chunk;
          }
          tcp_output(pcb);
          std::lock_guard lk2(st->mu);
          seq = st->sentSeq;
          st->writeWant = std::min(left, kSendBuffer / 4);
        }
      }
      if (ec) co_return fail(opError("write tcp", st->local, st->remote, ec));
      if (left == 0) break;
      auto* s = st.get();
      std::tie(ec) = co_await waitFor(st, &TcpState::writeW,
                            [s, seq] { return s->sentSeq != seq || s->err || s->closedHere; });
      if (ec) co_return fail(opError("write tcp", st->local, st->remote, ec));
    }
    co_return Status{};
  }

  void closeWrite() override {
    CoreLock lk;
    auto& st = *st_;
    if (!st.pcb || st.txShut) return;
    st.ackRead();
    tcp_shutdown(st.pcb, 0, 1);
    st.txShut = true;
    bool eof;
    {
      std::lock_guard lk2(st.mu);
      eof = st.rxEof;
    }
    if (eof) auto keep = st.letGo();
  }

  void close() override {
    std::vector<pbuf*> drop;
    {
      CoreLock lk;
      auto& st = *st_;
      if (st.pcb) {
        st.ackRead();
        tcp_pcb* pcb = st.pcb;
        auto keep = st.letGo();
        // Unread data makes lwIP reset the connection, as a kernel socket would.
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      }
      std::lock_guard lk2(st.mu);
      st.closedHere = true;
      drop.assign(st.rx.begin(), st.rx.end());
      st.rx.clear();
      st.rxOff = 0;
    }
    for (pbuf* p : drop) pbuf_free(p);
    st_->wakeAll({&st_->readW, &st_->writeW, &st_->connW});
  }

  std::string localAddr() const override { return st_->local; }
  std::string remoteAddr() const override { return st_->remote; }

 private:
  std::shared_ptr<TcpState> st_;
};

struct ListenState final : Endpoint, std::enable_shared_from_this<ListenState> {
  std::shared_ptr<Stack::Impl> stack;
  std::vector<tcp_pcb*> pcbs;  // core lock; one per address listened on
  std::string addr;            // read-only

  std::mutex mu;  // guards what follows
  std::deque<std::shared_ptr<TcpState>> pending;
  bool closedHere = false;
  error_code err;
  Waiter acceptW;

  // Caller holds the core lock.
  void shut(error_code ec) {
    for (tcp_pcb* p : pcbs) {
      tcp_arg(p, nullptr);
      tcp_accept(p, nullptr);
      tcp_close(p);  // a listening block is freed at once
    }
    pcbs.clear();
    std::deque<std::shared_ptr<TcpState>> drop;
    Parked a;
    {
      std::lock_guard lk(mu);
      if (ec) {
        if (!err) err = ec;
      } else {
        closedHere = true;
      }
      drop.swap(pending);
      a = acceptW.take();
    }
    for (auto& st : drop) st->abortHere();
    std::move(a).complete({});
  }
  void abortByStack(error_code ec) override { shut(ec); }
};

err_t onAccept(void* arg, tcp_pcb* pcb, err_t e) {
  auto* ls = static_cast<ListenState*>(arg);
  if (!ls || e != ERR_OK || !pcb) return ERR_VAL;
  bool full;
  {
    std::lock_guard lk(ls->mu);
    full = ls->pending.size() >= kAcceptBacklog || ls->closedHere || ls->err;
  }
  if (full) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto st = adopt(ls->stack, pcb, true);
  Parked a;
  {
    std::lock_guard lk(ls->mu);
    ls->pending.push_back(std::move(st));
    a = ls->acceptW.take();
  }
  std::move(a).complete({});
  return ERR_OK;
}

class TCPListener final : public Listener {
 public:
  explicit TCPListener(std::shared_ptr<ListenState> ls) : ls_(std::move(ls)) {}
  ~TCPListener() override { close(); }

  asio::awaitable<Result<net::ConnPtr>> accept() override {
    auto ls = ls_;
    for (;;) {
      std::shared_ptr<TcpState> st;
      error_code ec;
      {
        std::lock_guard lk(ls->mu);
        if (!ls->pending.empty()) {
          st = std::move(ls->pending.front());
          ls->pending.pop_front();
        } else if (ls->err) {
          ec = ls->err;
        } else if (ls->closedHere) {
          ec = closedError();
        }
      }
      if (st) co_return std::make_unique<TCPConn>(std::move(st));
      if (ec) co_return fail(Error("accept tcp " + ls->addr + ": " + codeText(ec), ec));
      auto* l = ls.get();
      std::tie(ec) = co_await waitFor(ls, &ListenState::acceptW, [l] { return !l->pending.empty() || l->err || l->closedHere; });
      if (ec) co_return fail(Error("accept tcp " + ls->addr + ": " + codeText(ec), ec));
    }
  }

  void close() override {
    CoreLock lk;
    if (auto keep = ls_->stack->detach(ls_.get())) ls_->shut({});
  }

  std::string addr() const override { return ls_->addr; }

 private:
  std::shared_ptr<ListenState> ls_;
};

}  // namespace

asio::awaitable<Result<net::ConnPtr>> dialTCP(std::shared_ptr<Stack::Impl> s, net::Context ctx, asio::ip::address ip,
                                             uint16_t port, std::chrono::milliseconds limit) {
  const std::string what = "dial tcp " + net::formatEndpoint(ip, port);
  if (ctx.done()) co_return fail(what + ": " + ctx.err());
  std::shared_ptr<TcpState> st;
  {
    CoreLock lk;
    if (s->isClosed.load()) co_return fail(Error(what + ": " + net::errText(downError()), downError()));
    ip_addr_t remote, lbuf;
    toLwip(ip, remote);
    const ip_addr_t* local = s->localFor(ip.is_v6(), lbuf);
    if (!local) {
      error_code ec = asio::error::network_unreachable;
      co_return fail(Error(what + ": connect: " + net::errText(ec), ec));
    }
    // Local ports are chosen here, with address reuse, so that connections in time-wait block only
    // their own address pair and not the port (lwIP's own choice skips every port in time-wait).
    tcp_pcb* pcb = nullptr;
    err_t e = ERR_USE;
    for (int i = 0; i < kPortAttempts && e == ERR_USE; ++i) {
      if (pcb) tcp_close(pcb);
      pcb = tcp_new_ip_type(ip.is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
      if (!pcb) {
        e = ERR_MEM;
        break;
      }
      tcp_bind_netif(pcb, &s->nif);
      ip_set_option(pcb, SOF_REUSEADDR);
      const uint16_t lport = s->nextPort;
      s->nextPort = s->nextPort == 65535 ? 49152 : static_cast<uint16_t>(s->nextPort + 1);
      e = tcp_bind(pcb, local, lport);
      if (e == ERR_OK) e = tcp_connect(pcb, &remote, port, onConnected);
    }
    if (e != ERR_OK) {
      if (pcb) tcp_close(pcb);
      error_code ec = e == ERR_MEM ? asio::error::no_buffer_space : asio::error::address_in_use;
      co_return fail(Error(what + ": connect: " + net::errText(ec), ec));
    }
    st = adopt(s, pcb, false);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto* p = st.get();
  auto res = co_await (waitFor(st, &TcpState::connW, [p] { return p->connected || p->err || p->closedHere; }) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.wait());
  bool connected;
  error_code ec;
  {
    std::lock_guard lk(st->mu);
    connected = st->connected;
    ec = st->err;
  }
  if (connected && !ec) co_return std::make_unique<TCPConn>(std::move(st));
  {
    CoreLock lk;
    st->abortHere();
  }
  if (!ec && res.index() == 1) ec = asio::error::timed_out;
  if (!ec && res.index() == 2) co_return fail(what + ": " + (ctx.err().empty() ? net::kCanceled : ctx.err()));
  if (!ec) ec = asio::error::operation_aborted;
  if (ec == asio::error::timed_out) co_return fail(Error(what + ": i/o timeout", ec));
  if (ec == asio::error::connection_refused) co_return fail(Error(what + ": connect: " + net::errText(ec), ec));
  co_return fail(Error(what + ": " + net::errText(ec), ec));
}

Result<ListenerPtr> listenTCP(const std::shared_ptr<Stack::Impl>& s, std::optional<asio::ip::address> ip,
                              uint16_t port, const std::string& what) {
  CoreLock lk;
  if (s->isClosed.load()) return fail(Error(what + ": " + net::errText(downError()), downError()));
  std::vector<asio::ip::address> on;
  if (ip) {
    if (std::find(s->addrs.begin(), s->addrs.end(), *ip) == s->addrs.end()) {
      error_code ec = make_error_code(boost::system::errc::address_not_available);
      return fail(Error(what + ": bind: " + net::errText(ec), ec));
    }
    on.push_back(*ip);
  } else {
    on = s->addrs;  // one listening block per address: stacks listening on the same port do not collide
  }
  auto ls = std::make_shared<ListenState>();
  ls->stack = s;
  auto undo = [&] {
    for (tcp_pcb* p : ls->pcbs) tcp_close(p);
  };
  for (auto& a : on) {
    ip_addr_t la;
    toLwip(a, la);
    tcp_pcb* pcb = tcp_new_ip_type(a.is_v6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) {
      undo();
      return fail(what + ": socket: " + net::errText(asio::error::no_buffer_space));
    }
    tcp_bind_netif(pcb, &s->nif);
    if (err_t e = tcp_bind(pcb, &la, port); e != ERR_OK) {
      tcp_close(pcb);
      undo();
      error_code ec = asio::error::address_in_use;
      return fail(Error(what + ": bind: " + net::errText(ec), ec));
    }
    port = pcb->local_port;  // the port picked for port 0, for the other addresses
    err_t e = ERR_OK;
    tcp_pcb* lp = tcp_listen_with_backlog_and_err(pcb, 255, &e);
    if (!lp) {
      tcp_close(pcb);
      undo();
      return fail(what + ": listen: " + net::errText(asio::error::no_buffer_space));
    }
    tcp_arg(lp, ls.get());
    tcp_accept(lp, onAccept);
    ls->pcbs.push_back(lp);
  }
  ls->addr = ip ? net::formatEndpoint(*ip, port) : "[::]:" + std::to_string(port);
  s->attach(ls);
  return std::make_unique<TCPListener>(std::move(ls));
}

}  // namespace tamsel::netstack
