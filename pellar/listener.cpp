// TCP listeners: open/setMappings/close, the accept task and the task per connection, which
// (for "tls") peeks the ClientHello and routes on its server name, dials a target, writes the
// PROXY header and the replayed ClientHello, relays both ways and records one log entry.
#include "pellar/listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellar/agent.h"
#include "pellar/proxyproto.h"
#include "pellar/sni.h"
#include "tamsel/log/log.h"
#include "tamsel/net/conn.h"
#include "tamsel/net/descriptors.h"
#include "tamsel/net/readiness.h"
#include "tamsel/net/relay.h"
#include "tamsel/net/spawn.h"

namespace pellar {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
}

listener::listener(Pellar* b, std::string kind, bool redirect, int64_t off, MapSet set)
    : b_(b), kind_(std::move(kind)), redirect_(redirect), off_(off), ex_(b->io().get_executor()),
      maps_(std::make_shared<const MapSet>(std::move(set))) {
  if (!redirect_ && kind_ == "tcp") plans_ = std::make_unique<std::unique_ptr<directPlan>[]>(b->ioCount());
}

tamsel::Result<std::shared_ptr<listener>> listener::open(Pellar* b, MapSet set, int64_t off, bool redirect,
                                                         bool start, handedSockets* handed) {
  const auto& first = set.front()->m;
  int64_t port = redirect ? 80 : first.Port + off;
  std::string addr = tamsel::net::joinHostPort(first.BindIP, port);
  auto l = std::make_shared<listener>(b, redirect ? "http" : first.Proto, redirect, off, std::move(set));
  if (!redirect && first.Proto == "udp") {
    if (auto st = l->openUDP(addr, handed); !st) return tamsel::fail(st.error());
    return l;
  }
  if (!redirect && !first.Web() && b->takeSocketPerThread()) {
    std::vector<asio::any_io_executor> exs;
    for (size_t i = 0; i < b->ioCount(); ++i) exs.push_back(b->ioAt(i).get_executor());
    auto group = tamsel::net::listenTCPGroup(exs, addr);
    if (!group) {
      b->dropSocketPerThread();
      return tamsel::fail(group.error());
    }
    boost::system::error_code ec;
    l->family_ = group->front().local_endpoint(ec).protocol();
    for (auto& a : *group) l->perThread_.push_back(std::make_unique<tcp::acceptor>(std::move(a)));
    if (start) l->start();
    return l;
  }
  if (!start && !redirect && !first.Web()) {
    // Known to the listener's I/O context only when its accept task starts there: registering a
    // socket costs a call that contends with every other registration on that context.
    auto fd = tamsel::net::listenTCPFd(addr);
    if (!fd) return tamsel::fail(fd.error());
    l->tcp_.emplace(l->ex_);
    l->pending_ = *fd;
    l->family_ = fd->proto;
    return l;
  }
  auto a = tamsel::net::listenTCP(l->ex_, addr);
  if (!a) return tamsel::fail(a.error());
  boost::system::error_code ec;
  l->family_ = a->local_endpoint(ec).protocol();
  l->tcp_.emplace(std::move(*a));
  if (redirect || first.Web()) {
    if (auto st = l->openHTTP(); !st) return tamsel::fail(st.error());
  }
  if (start) l->start();
  return l;
}

void listener::start() {
  if (pending_) {
    if (done_) return;  // closed meanwhile: closeSockets frees the socket
    const auto fd = std::exchange(pending_, std::nullopt);
    boost::system::error_code ec;
    tcp_->assign(fd->proto, fd->fd, ec);
    if (ec) {
      ::close(fd->fd);
      const auto& m = snapshot()->front()->m;
      tamsel::log::logf("listen tcp " + tamsel::net::joinHostPort(m.BindIP, m.Port + off_) + ": " + tamsel::net::errText(ec));
      return;
    }
  }
  if (redirect_ || kind_ == "http" || kind_ == "https") {
    tamsel::net::spawnHeld(ex_, shared_from_this(), serveHTTP());
  } else if (perThread_.empty()) {
    serveTCP(*tcp_, std::nullopt);
  } else {
    for (size_t k = 0; k < perThread_.size(); ++k) serveTCP(*perThread_[k], k);
  }
}

bool listener::setMappings(const MapSet& set, int64_t off) {
  std::lock_guard lk(mu_);
  if (off != off_) return false;
  const auto& nm = set.front()->m;
  if (!redirect_ && nm.Proto != kind_) return false;
  if (kind_ == "udp") {
    const auto& om = maps_->front()->m;
    // Sessions stay on the target they were dialed to: only the same first target (or none
    // before and after) keeps them.
    if (om.Targets.empty() != nm.Targets.empty()) return false;
    if (!om.Targets.empty() && !(om.Targets.front() == nm.Targets.front())) return false;
  }
  maps_ = std::make_shared<const MapSet>(set);
  mapsGen_.fetch_add(1, std::memory_order_release);
  return true;
}

std::chrono::steady_clock::duration listener::sniDeadline() const {
  const auto test = b_->config().SNIDeadline;
  return test.count() > 0 ? std::chrono::steady_clock::duration(test) : kSNIDeadline;
}

std::shared_ptr<const MapSet> listener::snapshot() {
  std::lock_guard lk(mu_);
  return maps_;
}

void listener::close() { shut(true); }

void listener::shut(bool wait) {
  if (done_.exchange(true)) return;
  // Each socket belongs to one I/O thread: close it there and, unless a successor holds the
  // sockets already, wait, so that the address is free when this returns (a replacing listener
  // binds it next). The wait is bounded: an I/O thread may be waiting for the agent's lock,
  // which the caller holds, or be gone already.
  auto self = shared_from_this();
  std::vector<std::future<void>> waits;
  auto onThread = [&](auto ex, auto fn) {
    auto closed = std::make_shared<std::promise<void>>();
    waits.push_back(closed->get_future());
    asio::dispatch(ex, [fn, closed] {
      fn();
      closed->set_value();
    });
  };
  if (srvCancel_.s) srvCancel_();
  onThread(ex_, [self] { self->closeSockets(); });
  for (auto& a : perThread_) {
    onThread(a->get_executor(), [self, a = a.get()] {
      std::unique_lock lk(self->fdMu_);
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  if (!perThread_.empty()) b_->dropSocketPerThread();
  for (auto& u : udps_) {
    onThread(u->get_executor(), [self, s = u.get()] {
      std::unique_lock lk(self->fdMu_);
      // Released from the reactor explicitly, then closed: a duplicate handed to a successor
      // keeps the socket open, and the kernel drops a registration only with the socket.
      boost::system::error_code ec;
      const int fd = s->release(ec);
      if (fd >= 0) ::close(fd);
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (wait)
    for (auto& w : waits) w.wait_until(until);
  std::lock_guard lk(mu_);
  for (auto& [k, s] : sessions_) s->closeConn();
}

handedSockets listener::closeHandingOver() {
  handedSockets h;
  {
    std::shared_lock lk(fdMu_);  // the sockets are closed under it, exclusively
    if (!done_)
      for (auto& u : udps_)
        if (int fd = ::fcntl(u->native_handle(), F_DUPFD_CLOEXEC, 0); fd >= 0) h.fds.push_back(fd);
  }
  shut(false);
  return h;
}

handedSockets& handedSockets::operator=(handedSockets&& o) noexcept {
  if (this != &o) {
    for (int fd : fds) ::close(fd);
    fds = std::exchange(o.fds, {});
  }
  return *this;
}

handedSockets::~handedSockets() {
  for (int fd : fds) ::close(fd);
}

void listener::dropSockets() {
  std::lock_guard lk(mu_);
  b_->udpSessions.fetch_sub(static_cast<int64_t>(sessions_.size()), std::memory_order_relaxed);
  for (auto& [k, s] : sessions_) b_->udpSessionEnded(s->reader, s->replies);
  sessions_.clear();
  udps_.clear();
  perThread_.clear();
  tcp_.reset();
  if (pending_) ::close(std::exchange(pending_, std::nullopt)->fd);
  reapTimer_.reset();
}

void listener::closeSockets() {
  std::unique_lock lk(fdMu_);
  boost::system::error_code ec;
  if (tcp_) tcp_->close(ec);
  if (pending_) ::close(std::exchange(pending_, std::nullopt)->fd);
  if (reapTimer_) reapTimer_->cancel();
}

// A listener with one socket accepts on the listener's thread; each accepted connection is
// handed to the next I/O thread in turn (the kernel registers it with that thread's reactor as it
// is accepted), so a burst on one mapping spreads evenly and the listener costs one descriptor
// whatever the thread count. That costs a second thread's wake-up per connection: a listener with
// a socket per thread accepts on each thread and serves there, and hands a connection on only to
// even out the threads' load. One wake-up accepts what waits, up to a batch, each connection
// non-blocking from the start; the result is 0 when the queue was found empty, kBatchFull when the
// batch ended first, or the error that ended it. A full descriptor table refuses the waiting
// clients (closed at once) rather than leaving them to time out.
template <class Take>
int listener::acceptWaiting(tcp::acceptor& a, std::optional<size_t> own, const Take& take) {
  const tcp proto = family_;
  for (int k = 0; k < kAcceptBatch && !done_; ++k) {
    tcp::endpoint peer;
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(a.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN) return 0;
      const int err = errno;
      if (tamsel::net::tableFull(err)) tamsel::net::refuseWaiting(a.native_handle());
      return err;
    }
    peer.resize(len);
    const size_t to = own ? b_->lightestIo(*own) : b_->nextIo();
    if (plans_ && own == to && relayFresh(fd, peer, to)) continue;
    tcp::socket s(b_->ioAt(to));
    if (tamsel::net::adoptSocket(s, proto, fd)) continue;  // closed
    take(std::move(s), peer, to);
  }
  return kBatchFull;
}

asio::awaitable<void> listener::acceptEach(tcp::acceptor& a, const takeFn& take) {
  auto self = shared_from_this();
  asio::steady_timer pause(a.get_executor());
  boost::system::error_code ec;
  if (!a.native_non_blocking()) a.native_non_blocking(true, ec);
  while (!done_) {
    auto [wec] = co_await a.async_wait(tcp::acceptor::wait_read, nothrow);
    if (done_) break;
    if (!wec && acceptWaiting(a, std::nullopt, take) <= 0) continue;
    if (done_) break;
    pause.expires_after(kAcceptPause);
    co_await pause.async_wait(nothrow);
  }
}

// The raw TCP relay's accept loop has no task of its own: one wait at a time on the socket's
// thread, whose handler holds the listener, so that a listener with a socket on each of many
// threads costs a few hundred bytes per socket, not a task's frames.
void listener::serveTCP(tcp::acceptor& a, std::optional<size_t> own) {
  asio::dispatch(a.get_executor(), [self = shared_from_this(), &a, own] {
    boost::system::error_code ec;
    if (!a.native_non_blocking()) a.native_non_blocking(true, ec);
    self->waitAccept(a, own, false);
  });
}

// drained: the last accept found the queue empty, just now.
void listener::waitAccept(tcp::acceptor& a, std::optional<size_t> own, bool drained) {
  if (done_) return;
  auto h = [self = shared_from_this(), &a, own](boost::system::error_code wec) {
    if (self->done_) return;
    auto relay = [&self, own](tcp::socket s, const tcp::endpoint& peer, size_t io) {
      auto sex = s.get_executor();
      self->b_->relayStarted(io);
      if (!self->plans_) {
        asio::co_spawn(sex, self->handleTCP(self, std::move(s), peer, io), asio::detached);
      } else if (own == io) {
        self->relayDirect(std::move(s), -1, peer, io);
      } else {
        asio::post(sex, [self, s = std::move(s), peer, io]() mutable { self->relayDirect(std::move(s), -1, peer, io); });
      }
    };
    const int got = wec ? -1 : self->acceptWaiting(a, own, relay);
    if (got == 0 || got == kBatchFull) return self->waitAccept(a, own, got == 0);
    if (self->done_) return;
    auto pause = std::make_shared<asio::steady_timer>(a.get_executor(), kAcceptPause);
    pause->async_wait([self, pause, &a, own](boost::system::error_code) { self->waitAccept(a, own, false); });
  };
  if (drained) return tamsel::net::waitDrained(a, tcp::acceptor::wait_read, std::move(h));
  a.async_wait(tcp::acceptor::wait_read, std::move(h));
}

asio::awaitable<Peeked> peekSNI(tamsel::net::Conn& c) {
  Peeked p;
  auto readExactly = [&](size_t want) -> asio::awaitable<tamsel::Status> {
    size_t have = p.bytes.size();
    p.bytes.resize(have + want);
    size_t got = 0;
    while (got < want) {
      auto n = co_await c.read(asio::buffer(p.bytes.data() + have + got, want - got));
      if (!n) {
        p.bytes.resize(have + got);
        co_return tamsel::fail(n.error());
      }
      got += *n;
    }
    co_return tamsel::Status{};
  };
  if (auto st = co_await readExactly(kRecordHeader); !st) {
    p.name = tamsel::fail(st.error());
    co_return p;
  }
  auto hdr = std::span<const uint8_t, kRecordHeader>(reinterpret_cast<const uint8_t*>(p.bytes.data()), kRecordHeader);
  auto n = recordBodyLength(hdr);
  if (!n) {
    p.name = tamsel::fail(n.error());
    co_return p;
  }
  if (auto st = co_await readExactly(*n); !st) {
    p.name = tamsel::fail(st.error());
    co_return p;
  }
  p.name = parseSNI(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.bytes.data()) + kRecordHeader, *n));
  co_return p;
}

namespace {
// What the connection task keeps of a routed TLS connection: the mapping, the name and the bytes
// to replay. Peeking lives in its own coroutine so that a plain TCP relay's frame stays small.
struct Routed {
  std::shared_ptr<mapState> ms;
  std::string name;
  std::string replay;
};

asio::awaitable<std::optional<Routed>> peekAndRoute(tamsel::net::Conn& client, const MapSet& set,
                                                  std::chrono::steady_clock::duration limit) {
  // The read deadline races the peek: whichever ends first cancels the other, and both have
  // ended before this goes on, so nothing of the race outlives the connection.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto raced = co_await (peekSNI(client) || deadline.async_wait(nothrow));
  if (raced.index() != 0) co_return std::nullopt;  // silent for the whole deadline
  auto& p = std::get<0>(raced);
  if (!p.name) co_return std::nullopt;  // not TLS, malformed, no name
  auto ms = route(set, *p.name);
  if (!ms) co_return std::nullopt;
  co_return Routed{std::move(ms), std::move(*p.name), std::move(p.bytes)};
}

tamsel::model::LogEntry record(const tamsel::model::Time& start, const mapState& ms, const tcp::endpoint& remote,
                               const std::string& host, std::string result) {
  tamsel::model::LogEntry e;
  e.Time_ = start;
  e.Mapping = ms.m.ID;
  e.Remote = tamsel::net::formatEndpoint(remote);
  e.Host = host;
  e.Result = std::move(result);
  return e;
}

// The thread's count of relays, until the connection ends here or in the relay's end.
struct Counted {
  Pellar* b;
  size_t io;
  bool armed = true;
  ~Counted() {
    if (armed) b->relayEnded(io);
  }
};
}  // namespace

listener::relayStart listener::relayStart::now(const tcp::endpoint& remote) {
  return relayStart{std::chrono::steady_clock::now(), tamsel::model::Time::now(), remote};
}

std::function<void(tamsel::net::Copied)> listener::relayDone(std::shared_ptr<mapState> ms, const relayStart& st,
                                                            std::string sni, int64_t replayed, size_t io) {
  // The agent outlives every relay; the listener need not (a relay may outlast its mapping).
  return [b = b_, ms = std::move(ms), st, sni = std::move(sni), replayed, io](tamsel::net::Copied c) {
    b->relayEnded(io);
    const auto in = replayed + static_cast<int64_t>(c.aToB);
    const auto out = static_cast<int64_t>(c.bToA);
    ms->conns.fetch_add(1);
    ms->bytesIn.fetch_add(in);
    ms->bytesOut.fetch_add(out);
    auto e = record(st.time, *ms, st.remote, sni, "connection");
    e.BytesIn = in;
    e.BytesOut = out;
    e.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - st.at).count();
    b->logAccess(std::move(e));
  };
}

void listener::noTarget(const mapState& ms, const relayStart& st, const std::string& sni, const tamsel::Error& err) {
  b_->logAccess(record(st.time, ms, st.remote, sni, "no-target: " + err.msg));
}

const listener::directPlan& listener::plan(size_t io) {
  auto& slot = plans_[io];
  if (!slot) slot = std::make_unique<directPlan>();
  directPlan& p = *slot;
  const uint64_t mg = mapsGen_.load(std::memory_order_acquire);
  const uint64_t vg = b_->dialViewGen.load(std::memory_order_acquire);
  if (p.mapsGen == mg && p.viewGen == vg) return p;
  p.mapsGen = mg;
  p.viewGen = vg;
  p.set = snapshot();
  p.eps.clear();
  const auto& m = p.set->front()->m;
  if (!m.ProxyProtocol.empty()) return p;
  const auto view = b_->dialView.load();
  std::vector<tcp::endpoint> eps;
  for (const auto& t : m.Targets) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(t.Host, ec);
    const int64_t port = t.Port + off_;
    if (ec || port < 0 || port > 65535 || !view->local.count(t.SiteID)) return p;
    eps.emplace_back(addr, static_cast<uint16_t>(port));
  }
  p.eps = std::move(eps);
  return p;
}

bool listener::relayFresh(int fd, const tcp::endpoint& remote, size_t io) {
  if (plan(io).eps.empty()) return false;
  b_->relayStarted(io);
  relayDirect(tcp::socket(b_->ioAt(io)), fd, remote, io);
  return true;
}

void listener::relayDirect(tcp::socket s, int fd, const tcp::endpoint& remote, size_t io) {
  const directPlan& p = plan(io);
  // The client as a socket of the thread's reactor; false: closed (the descriptor could not be
  // registered).
  auto adopt = [&] { return fd < 0 || !tamsel::net::adoptSocket(s, family_, std::exchange(fd, -1)); };
  if (p.eps.empty()) {
    if (!adopt()) return b_->relayEnded(io);
    auto ex = s.get_executor();
    asio::co_spawn(ex, handleTCP(shared_from_this(), std::move(s), remote, io), asio::detached);
    return;
  }
  Counted counted{b_, io};
  const auto st = relayStart::now(remote);
  const auto& ms = p.set->front();
  // One target is tried whatever its health, as the general path does.
  const size_t first = 0;
  std::vector<size_t> order;
  if (p.eps.size() > 1) order = ms->order();
  const std::span<const size_t> idx = p.eps.size() > 1 ? std::span<const size_t>(order) : std::span(&first, 1);
  // A fresh client's first bytes are read before the connect: when there are some, their write
  // tells whether the handshake ended within the connect's call, in place of asking the socket.
  std::optional<tamsel::net::FirstRead> firstRead;
  if (fd >= 0) firstRead = tamsel::net::readFirst(fd);
  const bool viaWrite = firstRead && firstRead->n > 0;
  tamsel::Error last;
  for (size_t k = 0; k < idx.size(); ++k) {
    const auto& ep = p.eps[idx[k]];
    auto a = tamsel::net::connectTCP(s.get_executor(), ep, !viaWrite);
    if (a.err != 0 && a.err != EINPROGRESS) {
      last = tamsel::net::connectError(ep, a.err);
      continue;
    }
    bool pending = a.err == EINPROGRESS;
    tamsel::net::RelayPrimed primed;
    if (firstRead) {
      if (auto sent = tamsel::net::sendFirst(*firstRead, a.s)) {
        primed = std::move(*sent);
        if (viaWrite && pending) {
          pending = false;  // it took bytes: connected
          boost::system::error_code ec;
          a.s.set_option(tcp::no_delay(true), ec);
        }
      } else if (const int err = errno; !pending) {
        primed.aStash.assign(firstRead->data, static_cast<size_t>(firstRead->n));  // the relay meets it again
      } else if (err == EAGAIN) {
        primed.aStash.assign(firstRead->data, static_cast<size_t>(firstRead->n));  // the handshake runs
      } else {
        last = tamsel::net::connectError(ep, err);  // the handshake failed within the call
        continue;
      }
    }
    if (!adopt()) return;
    counted.armed = false;  // the relay's end, or dialPending, counts it
    if (pending) {
      auto ex = s.get_executor();
      asio::co_spawn(ex,
                     dialPending(shared_from_this(), std::move(s), std::move(a.s), ep, ms,
                                 std::vector<size_t>(idx.begin() + static_cast<ptrdiff_t>(k) + 1, idx.end()), st,
                                 std::move(primed.aStash), io),
                     asio::detached);
      return;
    }
    primed.bUnpolled = true;
    tamsel::net::relaySockets(std::move(s), std::move(a.s), relayDone(ms, st, std::string(), 0, io),
                              tamsel::net::kHalfClosedIdle, std::move(primed));
    return;
  }
  if (fd >= 0) ::close(fd);
  noTarget(*ms, st, std::string(), last);
}

// The direct path's connect under way: waited for within the dial limit; the targets left are
// then dialed as the general path does.
asio::awaitable<void> listener::dialPending(std::shared_ptr<listener> self, tcp::socket client, tcp::socket pending,
                                            tcp::endpoint ep, std::shared_ptr<mapState> ms, std::vector<size_t> rest,
                                            relayStart st, std::string early, size_t io) {
  Counted counted{b_, io};
  auto c = co_await tamsel::net::finishTCP(std::move(pending), ep, kDirectDialLimit);
  tamsel::Error last = c ? tamsel::Error() : c.error();
  for (size_t i : rest) {
    if (c) break;
    const auto& t = ms->m.Targets[i];
    auto d = co_await b_->dialTarget(t.SiteID, t.Host, t.Port + off_, "tcp");
    if (d) {
      c = std::move(d->conn);
    } else {
      last = d.error();
    }
  }
  if (!c) {
    noTarget(*ms, st, std::string(), last);
    co_return;
  }
  auto* ts = (*c)->osTCP();
  if (!ts) {
    // The dial view changed while the connect was waited for, and a target left now lies
    // behind the tunnel: relayed as the general path relays it.
    auto cc = tamsel::net::makeAcceptedTCPConn(std::move(client));
    if (!early.empty() && !co_await (*c)->write(asio::buffer(early))) {
      (*c)->close();
      cc->close();
      co_return;
    }
    counted.armed = false;
    auto done = relayDone(ms, st, std::string(), 0, io);
    auto copied = co_await tamsel::net::Proxy(*cc, **c);
    copied.aToB += early.size();
    done(copied);
    co_return;
  }
  counted.armed = false;
  tamsel::net::relaySockets(std::move(client), std::move(*ts), relayDone(ms, st, std::string(), 0, io),
                            tamsel::net::kHalfClosedIdle, tamsel::net::RelayPrimed{.aStash = std::move(early)});
}

asio::awaitable<void> listener::handleTCP(std::shared_ptr<listener> self, tcp::socket s, tcp::endpoint remoteEp,
                                          size_t io) {
  Counted counted{b_, io};
  const auto st = relayStart::now(remoteEp);
  auto client = tamsel::net::makeAcceptedTCPConn(std::move(s));
  std::shared_ptr<mapState> ms;
  std::string sni, replay;
  {
    auto set = snapshot();
    ms = set->front();
    if (kind_ == "tls") {
      auto routed = co_await peekAndRoute(*client, *set, sniDeadline());
      if (!routed) co_return;  // not TLS, no name, no mapping: closed without a record
      ms = std::move(routed->ms);
      sni = std::move(routed->name);
      replay = std::move(routed->replay);
    }
  }

  auto dialed = co_await ms->dialOff("tcp", -1, off_);
  if (!dialed) {
    noTarget(*ms, st, sni, dialed.error());
    client->close();
    co_return;
  }
  auto target = std::move(dialed->conn);
  if (!ms->m.ProxyProtocol.empty()) {
    boost::system::error_code ec;
    const auto localEp = client->osTCP()->local_endpoint(ec);
    auto hdr = proxyHeader(ms->m.ProxyProtocol, Addr::of(remoteEp), Addr::of(localEp));
    if (!co_await target->write(asio::buffer(hdr))) {
      target->close();
      client->close();
      co_return;
    }
  }
  if (!replay.empty()) {
    if (!co_await target->write(asio::buffer(replay))) {
      target->close();
      client->close();
      co_return;
    }
  }
  const auto replayed = static_cast<int64_t>(replay.size());
  auto* cs = client->osTCP();
  auto* ts = target->osTCP();
  counted.armed = false;  // the relay's end counts it
  if (cs && ts) {
    // Two OS sockets: the relay needs no task of its own; this one ends here and the relay
    // finishes the record when both directions are done. Nothing was waited for since the
    // dial unless a header or a ClientHello was written.
    const bool unpolled = target->unpolled() && replayed == 0 && ms->m.ProxyProtocol.empty();
    tamsel::net::relaySockets(std::move(*cs), std::move(*ts), relayDone(ms, st, std::move(sni), replayed, io),
                              tamsel::net::kHalfClosedIdle, unpolled);
    co_return;
  }
  replay = std::string();
  auto done = relayDone(ms, st, std::move(sni), replayed, io);
  done(co_await tamsel::net::Proxy(*client, *target));
}

std::shared_ptr<mapState> route(const MapSet& set, std::string_view name) {
  std::string n(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& ms : set)
    if (ms->m.Hostname == n) return ms;
  for (auto& ms : set)
    if (tamsel::model::HostMatches(ms->m.Hostname, n)) return ms;
  return nullptr;
}

std::string hostOnly(std::string_view hostport) {
  // The host of "host:port" or "[v6]:port" when the text is one; else the whole text. Worked
  // out in place: a Host without a port (the usual case) costs no error text.
  std::string_view h = hostport;
  if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = hostport.substr(0, colon);
    bool ok = true;
    if (!host.empty() && host.front() == '[') {
      ok = host.back() == ']';
      if (ok) host = host.substr(1, host.size() - 2);
    } else {
      ok = host.find(':') == std::string_view::npos;
    }
    if (ok && host.find_first_of("[]") == std::string_view::npos) h = host;
  }
  size_t a = h.find_first_not_of("[]");
  size_t z = h.find_last_not_of("[]");
  h = a == std::string_view::npos ? std::string_view() : h.substr(a, z - a + 1);
  std::string out(h);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace pellar
