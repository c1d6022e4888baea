// UDP sessions: the reader task of a UDP listener keeps one session per client address. The first
// datagram from a new address makes a session and starts its dial; datagrams that come while it
// dials are kept (a few) and sent once it is up, so the reader never waits for a dial and the
// other clients keep flowing. Later datagrams go to the same target; a return task per session
// sends the target's datagrams back to the client; the reaper closes sessions idle for more
// than a minute. Sessions are capped per port and in all.
//
// Threads: each listening socket (one per I/O thread up to a bound, the kernel keeping each
// client on one) is read only by its serveUDP. A client's session lives on another I/O thread,
// where it dials, its pumpBack reads the target's replies and its connection is closed: the two
// directions of a busy client run on two cores instead of sharing one. That thread is the one
// with the fewest sessions' halves (Pellar::udpSessionStarted), so that threads whose sockets
// the kernel gave fewer clients serve more replies. A read that fills its batch is followed by
// another without waiting (more is queued), through the thread's queue. Sends are single
// non-blocking system calls on the descriptors, safe from any thread. Every task and posted
// close holds what it uses (the listener, the session).
#include <sys/socket.h>

#include <array>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "tamsel/log/log.h"
#include "tamsel/net/readiness.h"

namespace pellar {

namespace asio = boost::asio;
using asio::ip::udp;
namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

size_t listener::EndpointHash::operator()(const udp::endpoint& e) const {
  std::string_view raw(reinterpret_cast<const char*>(e.data()), e.size());
  return std::hash<std::string_view>()(raw);
}

void udpSession::closeConn() {
  // Closing is the session thread's work, as is every read of the connection.
  asio::post(ex, [s = shared_from_this()] {
    s->closed = true;
    if (s->conn) s->conn->close();
  });
}

size_t udpSession::send(std::span<const asio::const_buffer> dgrams) {
  size_t bytes = 0;
  for (auto& d : dgrams) bytes += d.size();
  if (ready_.load(std::memory_order_acquire)) {
    (void)conn->sendBatch(dgrams);  // lost ones are UDP's to lose
    return bytes;
  }
  std::lock_guard lk(qmu_);
  if (ready_.load(std::memory_order_relaxed)) {
    (void)conn->sendBatch(dgrams);
    return bytes;
  }
  if (failed_) return 0;
  bytes = 0;
  for (auto& d : dgrams) {
    // The first datagram is always kept, whatever its size: it is what the client began with.
    if (!queue_.empty() && (queue_.size() >= kUDPDialQueue || queuedBytes_ + d.size() > kUDPDialQueueBytes)) break;
    const auto n = static_cast<int64_t>(d.size());
    if (portKept_->fetch_add(n, std::memory_order_relaxed) + n > kUDPDialQueuePortBytes) {
      portKept_->fetch_sub(n, std::memory_order_relaxed);
      break;
    }
    queue_.emplace_back(static_cast<const char*>(d.data()), d.size());
    queuedBytes_ += d.size();
    bytes += d.size();
  }
  return bytes;
}

void udpSession::release() {
  portKept_->fetch_sub(static_cast<int64_t>(queuedBytes_), std::memory_order_relaxed);
  queue_ = {};
  queuedBytes_ = 0;
}

void udpSession::open() {
  std::lock_guard lk(qmu_);
  if (!queue_.empty()) {
    std::array<asio::const_buffer, kUDPDialQueue> kept;
    for (size_t j = 0; j < queue_.size(); ++j) kept[j] = asio::buffer(queue_[j]);
    (void)conn->sendBatch({kept.data(), queue_.size()});
  }
  release();
  ready_.store(true, std::memory_order_release);
}

void udpSession::fail() {
  std::lock_guard lk(qmu_);
  failed_ = true;
  release();
}

namespace {
// Datagrams are moved in batches: one system call reads (or sends) up to kBatch of them, so a
// burst costs a few calls and wakes the far side once, not once per datagram.
constexpr unsigned kBatch = 16;

struct Batch {
  std::unique_ptr<char[]> buf{new char[size_t{kBatch} * kDatagramBuffer]};
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];

  // Reads what is waiting, up to kBatch datagrams; -1 with errno when nothing could be read.
  int receive(int fd) {
    for (unsigned j = 0; j < kBatch; ++j) {
      iov[j] = {buf.get() + size_t{j} * kDatagramBuffer, kDatagramBuffer};
      msgs[j] = {};
      msgs[j].msg_hdr.msg_name = &from[j];
      msgs[j].msg_hdr.msg_namelen = sizeof from[j];
      msgs[j].msg_hdr.msg_iov = &iov[j];
      msgs[j].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  asio::const_buffer datagram(int j) const { return {iov[j].iov_base, msgs[j].msg_len}; }
  udp::endpoint sender(int j) const {
    udp::endpoint e;
    std::memcpy(e.data(), &from[j], std::min<size_t>(msgs[j].msg_hdr.msg_namelen, e.capacity()));
    e.resize(msgs[j].msg_hdr.msg_namelen);
    return e;
  }
};
// The calling thread's batch, for work that does not suspend while using it.
Batch* threadBatch() {
  thread_local std::unique_ptr<Batch> b;
  if (!b) b = std::make_unique<Batch>();
  return b.get();
}
}  // namespace

tamsel::Status listener::openUDP(const std::string& addr, handedSockets* handed) {
  udpAddr_ = addr;
  const size_t threads = b_->ioCount();
  const bool inherit = handed && !handed->fds.empty();
  const size_t want = inherit ? handed->fds.size() : std::min(threads, kUDPSocketsPerPort);
  // Each listener's readers take the next threads in turn, so that with several ports every
  // thread reads for as many of them as any other (within one).
  static std::atomic<size_t> nextThread{0};
  udpHome_ = nextThread.fetch_add(want, std::memory_order_relaxed) % threads;
  if (inherit) {
    // The sockets of the listener this one replaces, bound and in one group already.
    for (size_t i = 0; i < want; ++i) {
      int& fd = handed->fds[i];
      int domain = AF_INET;
      socklen_t len = sizeof domain;
      ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
      udp::socket s(b_->ioAt(udpHome_ + i).get_executor());
      boost::system::error_code ec;
      s.assign(domain == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
      if (ec) return tamsel::fail("listen udp " + addr + ": " + tamsel::net::errText(ec), ec);
      fd = -1;  // the socket owns it now
      udps_.push_back(std::make_unique<udp::socket>(std::move(s)));
    }
  } else if (want > 1) {
    // Our sockets share the port through SO_REUSEPORT, which would as well share it with any
    // other program of this user that holds it. A bind without the option fails while anyone
    // holds the port, so a port in use is told as such instead of being split with its holder.
    auto probe = tamsel::net::listenUDP(ex_, addr, false);
    if (!probe) return tamsel::fail(probe.error());
    boost::system::error_code ec;
    probe->close(ec);
  }
  // Socket i on thread home+i: the listeners' readers (and their sessions, on the thread after
  // each reader) are spread over every thread in turn.
  for (size_t i = udps_.size(); i < want; ++i) {
    auto s = tamsel::net::listenUDP(b_->ioAt(udpHome_ + i).get_executor(), addr, want > 1);
    if (!s) {
      if (i == 0) return tamsel::fail(s.error());
      break;  // out of descriptors: fewer readers, the first ones serve
    }
    udps_.push_back(std::make_unique<udp::socket>(std::move(*s)));
  }
  reapTimer_ = std::make_unique<asio::steady_timer>(ex_);
  // Each task holds the listener from its creation on (not only once it starts running on its
  // thread): the listener may be closed and dropped before then.
  auto self = shared_from_this();
  for (size_t i = 0; i < udps_.size(); ++i) asio::co_spawn(udps_[i]->get_executor(), serveUDP(self, i), asio::detached);
  asio::co_spawn(ex_, reapUDP(self), asio::detached);
  return {};
}

std::vector<size_t> listener::udpThreads() const {
  std::vector<size_t> out;
  for (auto& u : udps_)
    for (size_t k = 0; k < b_->ioCount(); ++k)
      if (static_cast<asio::execution_context*>(&b_->ioAt(k)) == &asio::query(u->get_executor(), asio::execution::context))
        out.push_back(k);
  return out;
}

asio::awaitable<void> listener::serveUDP(std::shared_ptr<listener> self, size_t i) {
  auto& sock = *udps_[i];
  auto sex = sock.get_executor();
  asio::steady_timer pause(sex);
  std::unique_ptr<Batch> batch;
  struct Group {
    udp::endpoint from;
    std::shared_ptr<udpSession> s;
    std::array<asio::const_buffer, kBatch> dgrams;  // at most a batch: nothing allocated per batch
    size_t n = 0;
  };
  std::vector<Group> groups;  // reserved below: pointers into it stay valid within a batch
  bool full = false;  // the last read filled a batch: more is likely waiting, read before waiting
  bool drained = false;  // the last read found the queue empty, with no wait since
  for (;;) {
    groups.clear();  // no session is held while waiting
    if (!full) {
      auto [ec] = drained ? co_await tamsel::net::waitDrained(sock, udp::socket::wait_read, nothrow)
                          : co_await sock.async_wait(udp::socket::wait_read, nothrow);
      drained = false;
      if (ec || done_) {
        if (done_) co_return;
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(nothrow);
        continue;
      }
    } else {
      // Through the thread's queue, so that the other work of this thread runs in between.
      co_await asio::post(sex, asio::use_awaitable);
      if (done_) co_return;
    }
    if (!batch) {  // taken with the first datagram
      batch = std::make_unique<Batch>();
      groups.reserve(kBatch);
    }
    int n = batch->receive(sock.native_handle());
    full = n == static_cast<int>(kBatch);
    drained = !full && (n >= 0 || errno == EAGAIN);
    if (n < 0) {
      if (errno == EAGAIN) continue;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(nothrow);
      continue;
    }
    auto set = snapshot();
    auto ms = set->front();
    // The batch's datagrams grouped by client, in order: one send per session (clients'
    // datagrams arrive interleaved). Nothing here waits: a new client's dial runs on its own.
    Group* cur = nullptr;
    for (int j = 0; j < n; ++j) {
      const auto from = batch->sender(j);
      if (!cur || from != cur->from) {
        cur = nullptr;
        for (auto& g : groups)
          if (g.from == from) cur = &g;
      }
      if (!cur) {
        std::shared_ptr<udpSession> found;
        {
          std::lock_guard lk(mu_);
          if (auto it = sessions_.find(from); it != sessions_.end()) found = it->second;
        }
        if (!found) found = newSession(ms, from, i);
        if (!found) continue;  // refused by a cap: dropped
        found->last.store(nowNanos(), std::memory_order_relaxed);
        groups.push_back(Group{from, std::move(found), {}, 0});
        cur = &groups.back();
      }
      cur->dgrams[cur->n++] = batch->datagram(j);
    }
    int64_t in = 0;
    for (auto& g : groups) in += static_cast<int64_t>(g.s->send({g.dgrams.data(), g.n}));
    ms->bytesIn.fetch_add(in, std::memory_order_relaxed);
  }
}

std::shared_ptr<udpSession> listener::newSession(const std::shared_ptr<mapState>& ms, const udp::endpoint& from,
                                                 size_t i) {
  const auto& cfg = b_->config();
  auto s = std::make_shared<udpSession>(asio::any_io_executor(), &dialKept_);
  bool room;
  {
    std::lock_guard lk(mu_);
    // Another reader may have made it meanwhile: a client moves between our sockets while the
    // kernel's group of them grows at open.
    if (auto it = sessions_.find(from); it != sessions_.end()) return it->second;
    room = static_cast<int64_t>(sessions_.size()) < cfg.UDPSessionsPerPort;
    if (room && b_->udpSessions.fetch_add(1, std::memory_order_relaxed) >= cfg.UDPSessions) {
      b_->udpSessions.fetch_sub(1, std::memory_order_relaxed);
      room = false;
    }
    if (room) {
      // Its thread is set before any other thread can see it.
      s->reader = udpHome_ + i;
      s->replies = b_->udpSessionStarted(s->reader);
      s->ex = b_->ioAt(s->replies).get_executor();
      sessions_[from] = s;
    }
  }
  if (!room) {
    refused();
    return nullptr;
  }
  asio::co_spawn(s->ex, dialSession(shared_from_this(), ms, from, s, i), asio::detached);
  return s;
}

void listener::refused() {
  b_->udpRefused.fetch_add(1, std::memory_order_relaxed);
  refused_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = nowNanos();
  int64_t at = refusedLogAt_.load(std::memory_order_relaxed);
  const int64_t every = std::chrono::duration_cast<std::chrono::nanoseconds>(kUDPRefusedLogEvery).count();
  if ((at != 0 && now - at < every) || !refusedLogAt_.compare_exchange_strong(at, now)) return;
  const auto& cfg = b_->config();
  tamsel::log::logf("udp " + udpAddr_ + ": session limit reached (" + std::to_string(cfg.UDPSessionsPerPort) +
                    " per port, " + std::to_string(cfg.UDPSessions) + " in all): " +
                    std::to_string(refused_.exchange(0)) + " datagram(s) from new clients refused");
}

void listener::forget(const udp::endpoint& client, const std::shared_ptr<udpSession>& s) {
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(client); it != sessions_.end() && it->second == s) {
    sessions_.erase(it);
    b_->udpSessions.fetch_sub(1, std::memory_order_relaxed);
    b_->udpSessionEnded(s->reader, s->replies);
  }
}

asio::awaitable<void> listener::dialSession(std::shared_ptr<listener> self, std::shared_ptr<mapState> ms,
                                            udp::endpoint client, std::shared_ptr<udpSession> s, size_t i) {
  auto d = co_await ms->dialOff("udp", -1, off_);
  // closed: the reaper or the listener's close came while dialing (this is the session's
  // thread, as theirs is); done_: close() came, before or after it looked at this session.
  if (!d || s->closed || done_) {
    if (d) d->conn->close();
    s->fail();  // what it kept is dropped; the client's next datagram tries again
    forget(client, s);
    co_return;
  }
  s->conn = std::move(d->conn);
  s->open();
  ms->conns.fetch_add(1);
  co_await pumpBack(std::move(ms), client, std::move(s), i);
}

asio::awaitable<void> listener::pumpBack(std::shared_ptr<mapState> ms, udp::endpoint client,
                                         std::shared_ptr<udpSession> s, size_t i) {
  auto self = shared_from_this();
  // Replies go out through the listening socket this client writes to, a batch per call.
  auto sendBack = [&](std::span<const iovec> dgrams) {
    std::shared_lock lk(fdMu_);  // the descriptor stays ours while we send on it
    if (done_) return false;
    // No room: these replies are lost. Any other failure ends the session.
    return tamsel::net::sendDatagrams(udps_[i]->native_handle(), client.data(),
                                      static_cast<socklen_t>(client.size()), dgrams) == 0;
  };
  if (auto* us = s->conn->osUDP()) {
    bool full = false, drained = false;  // as in serveUDP
    for (;;) {
      if (!full) {
        auto [ec] = drained ? co_await tamsel::net::waitDrained(*us, udp::socket::wait_read, nothrow)
                            : co_await us->async_wait(udp::socket::wait_read, nothrow);
        if (ec) break;
      } else {
        co_await asio::post(us->get_executor(), asio::use_awaitable);
        if (s->closed) break;
      }
      // Read and sent back without a suspension in between, so the sessions of a thread share
      // one batch buffer: a session holds no buffer of its own.
      Batch* batch = threadBatch();
      int n = batch->receive(us->native_handle());
      full = n == static_cast<int>(kBatch);
      drained = !full && (n >= 0 || errno == EAGAIN);
      if (n < 0) {
        if (errno == EAGAIN) continue;
        break;  // the target refused (or the socket closed): the session ends
      }
      int64_t out = 0;
      for (int j = 0; j < n; ++j) {
        batch->iov[j].iov_len = batch->msgs[j].msg_len;
        out += batch->msgs[j].msg_len;
      }
      if (!sendBack({batch->iov, static_cast<size_t>(n)})) break;
      ms->bytesOut.fetch_add(out, std::memory_order_relaxed);
      s->last.store(nowNanos(), std::memory_order_relaxed);
    }
  } else {
    std::unique_ptr<char[]> buf(new char[kDatagramBuffer]);
    for (;;) {
      auto n = co_await s->conn->read(asio::buffer(buf.get(), kDatagramBuffer));
      if (!n) break;
      iovec iov{buf.get(), *n};
      if (!sendBack({&iov, 1})) break;
      ms->bytesOut.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
      s->last.store(nowNanos(), std::memory_order_relaxed);
    }
  }
  s->conn->close();
  forget(client, s);
}

asio::awaitable<void> listener::reapUDP(std::shared_ptr<listener> self) {
  const int64_t idle = std::chrono::duration_cast<std::chrono::nanoseconds>(kUDPIdle).count();
  while (!done_) {
    reapTimer_->expires_after(kUDPReapEvery);
    co_await reapTimer_->async_wait(nothrow);  // cancelled by close
    if (done_) co_return;
    const int64_t now = nowNanos();
    std::lock_guard lk(mu_);
    for (auto& [k, s] : sessions_)
      if (now - s->last.load(std::memory_order_relaxed) > idle) s->closeConn();
  }
}

}  // namespace pellar
