// UDP sessions: the reader task of a UDP listener keeps one session per client address. The first
// datagram from a new address dials a target; later ones go to the same target; a return task
// per session sends the target's datagrams back to the client; the reaper closes sessions idle
// for more than a minute.
//
// Threads: each listening socket (one per I/O thread, the kernel keeping each client on one) is
// read only by its serveUDP. A client's session lives on the next I/O thread, where its pumpBack
// reads the target's replies and its connection is closed: the two directions of a busy client
// run on two cores instead of sharing one. Sends are single non-blocking system calls on the
// descriptors, safe from any thread.
#include <sys/socket.h>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"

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
  asio::post(ex, [c = conn.get()] { c->close(); });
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
}  // namespace

asio::awaitable<void> listener::serveUDP(size_t i) {
  auto self = shared_from_this();
  auto& sock = *udps_[i];
  auto sex = sock.get_executor();
  auto back = udps_[(i + 1) % udps_.size()]->get_executor();  // the sessions' thread
  asio::steady_timer pause(sex);
  std::unique_ptr<Batch> batch;
  std::vector<asio::const_buffer> group;  // consecutive datagrams for one session
  for (;;) {
    auto [ec] = co_await sock.async_wait(udp::socket::wait_read, nothrow);
    if (ec || done_) {
      if (done_) co_return;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(nothrow);
      continue;
    }
    if (!batch) batch = std::make_unique<Batch>();  // taken with the first datagram
    int n = batch->receive(sock.native_handle());
    if (n < 0) {
      if (errno == EAGAIN) continue;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(nothrow);
      continue;
    }
    auto set = snapshot();
    auto ms = set->front();
    std::shared_ptr<udpSession> cur;
    udp::endpoint curFrom;
    int64_t in = 0;
    auto flush = [&] {
      if (cur && !group.empty()) (void)cur->conn->sendBatch(group);  // lost datagrams are UDP's to lose
      group.clear();
    };
    for (int j = 0; j < n; ++j) {
      const auto from = batch->sender(j);
      if (!cur || from != curFrom) {
        flush();
        cur.reset();
        curFrom = from;
        {
          std::lock_guard lk(mu_);
          if (auto it = sessions_.find(from); it != sessions_.end()) cur = it->second;
        }
        if (!cur) {
          // Dialed on the session's thread, so that its socket's reads complete there.
          auto d = co_await asio::co_spawn(back, ms->dialOff("udp", -1, off_), asio::use_awaitable);
          if (!d) continue;  // dropped; the next datagram from this address tries again
          cur = std::make_shared<udpSession>(back);
          cur->conn = std::move(d->conn);
          {
            std::lock_guard lk(mu_);
            sessions_[from] = cur;
          }
          if (done_) cur->closeConn();  // closed while dialing: close() did not see this session
          ms->conns.fetch_add(1);
          asio::co_spawn(cur->ex, pumpBack(ms, from, cur, i), asio::detached);
        }
        cur->last.store(nowNanos(), std::memory_order_relaxed);
      }
      auto d = batch->datagram(j);
      in += static_cast<int64_t>(d.size());
      group.push_back(d);
    }
    flush();
    ms->bytesIn.fetch_add(in, std::memory_order_relaxed);
  }
}

asio::awaitable<void> listener::pumpBack(std::shared_ptr<mapState> ms, udp::endpoint client,
                                         std::shared_ptr<udpSession> s, size_t i) {
  auto self = shared_from_this();
  // Replies go out through the listening socket this client writes to, a batch per call.
  auto sendBack = [&](mmsghdr* msgs, unsigned n) {
    std::shared_lock lk(fdMu_);  // the descriptor stays ours while we send on it
    if (done_) return false;
    for (unsigned j = 0; j < n; ++j) {
      msgs[j].msg_hdr.msg_name = client.data();
      msgs[j].msg_hdr.msg_namelen = static_cast<socklen_t>(client.size());
    }
    for (unsigned sent = 0; sent < n;) {
      int k = ::sendmmsg(udps_[i]->native_handle(), msgs + sent, n - sent, MSG_DONTWAIT);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return errno == EAGAIN || errno == ENOBUFS;  // no room: these replies are lost
      sent += static_cast<unsigned>(k);
    }
    return true;
  };
  if (auto* us = s->conn->osUDP()) {
    std::unique_ptr<Batch> batch;
    for (;;) {
      auto [ec] = co_await us->async_wait(udp::socket::wait_read, nothrow);
      if (ec) break;
      if (!batch) batch = std::make_unique<Batch>();
      int n = batch->receive(us->native_handle());
      if (n < 0) {
        if (errno == EAGAIN) continue;
        break;  // the target refused (or the socket closed): the session ends
      }
      int64_t out = 0;
      for (int j = 0; j < n; ++j) {
        batch->iov[j].iov_len = batch->msgs[j].msg_len;
        out += batch->msgs[j].msg_len;
      }
      if (!sendBack(batch->msgs, static_cast<unsigned>(n))) break;
      ms->bytesOut.fetch_add(out, std::memory_order_relaxed);
      s->last.store(nowNanos(), std::memory_order_relaxed);
    }
  } else {
    std::unique_ptr<char[]> buf(new char[kDatagramBuffer]);
    for (;;) {
      auto n = co_await s->conn->read(asio::buffer(buf.get(), kDatagramBuffer));
      if (!n) break;
      iovec iov{buf.get(), *n};
      mmsghdr m{};
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
      if (!sendBack(&m, 1)) break;
      ms->bytesOut.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
      s->last.store(nowNanos(), std::memory_order_relaxed);
    }
  }
  s->conn->close();
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(client); it != sessions_.end() && it->second == s) sessions_.erase(it);
}

asio::awaitable<void> listener::reapUDP() {
  auto self = shared_from_this();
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
