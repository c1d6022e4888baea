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

#include <array>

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
// The calling thread's batch, for work that does not suspend while using it.
Batch* threadBatch() {
  thread_local std::unique_ptr<Batch> b;
  if (!b) b = std::make_unique<Batch>();
  return b.get();
}
}  // namespace

asio::awaitable<void> listener::serveUDP(size_t i) {
  auto self = shared_from_this();
  auto& sock = *udps_[i];
  auto sex = sock.get_executor();
  auto back = udps_[(i + 1) % udps_.size()]->get_executor();  // the sessions' thread
  asio::steady_timer pause(sex);
  std::unique_ptr<Batch> batch;
  struct Group {
    udp::endpoint from;
    std::shared_ptr<udpSession> s;
    std::array<asio::const_buffer, kBatch> dgrams;  // at most a batch: nothing allocated per batch
    size_t n = 0;
  };
  std::vector<Group> groups;  // reserved below: pointers into it stay valid within a batch
  for (;;) {
    auto [ec] = co_await sock.async_wait(udp::socket::wait_read, nothrow);
    if (ec || done_) {
      if (done_) co_return;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(nothrow);
      continue;
    }
    if (!batch) {  // taken with the first datagram
      batch = std::make_unique<Batch>();
      groups.reserve(kBatch);
    }
    int n = batch->receive(sock.native_handle());
    if (n < 0) {
      if (errno == EAGAIN) continue;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(nothrow);
      continue;
    }
    auto set = snapshot();
    auto ms = set->front();
    // The batch's datagrams grouped by client, in order: one send per session (clients'
    // datagrams arrive interleaved).
    groups.clear();
    Group* cur = nullptr;
    int64_t in = 0;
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
        if (!found) {
          // Dialed on the session's thread, so that its socket's reads complete there.
          auto d = co_await asio::co_spawn(back, ms->dialOff("udp", -1, off_), asio::use_awaitable);
          if (!d) continue;  // dropped; the next datagram from this address tries again
          found = std::make_shared<udpSession>(back);
          found->conn = std::move(d->conn);
          {
            std::lock_guard lk(mu_);
            sessions_[from] = found;
          }
          if (done_) found->closeConn();  // closed while dialing: close() did not see this session
          ms->conns.fetch_add(1);
          asio::co_spawn(found->ex, pumpBack(ms, from, found, i), asio::detached);
        }
        found->last.store(nowNanos(), std::memory_order_relaxed);
        groups.push_back(Group{from, std::move(found), {}, 0});
        cur = &groups.back();
      }
      auto d = batch->datagram(j);
      in += static_cast<int64_t>(d.size());
      cur->dgrams[cur->n++] = d;
    }
    for (auto& g : groups) (void)g.s->conn->sendBatch({g.dgrams.data(), g.n});  // lost ones are UDP's to lose
    ms->bytesIn.fetch_add(in, std::memory_order_relaxed);
  }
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
    for (;;) {
      auto [ec] = co_await us->async_wait(udp::socket::wait_read, nothrow);
      if (ec) break;
      // Read and sent back without a suspension in between, so the sessions of a thread share
      // one batch buffer: a session holds no buffer of its own.
      Batch* batch = threadBatch();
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
