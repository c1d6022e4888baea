// UDP sessions: the reader task of a UDP listener keeps one session per client address. The first
// datagram from a new address dials a target; later ones go to the same target; a return task
// per session sends the target's datagrams back to the client; the reaper closes sessions idle
// for more than a minute.
//
// Threads: each listening socket (one per I/O thread, the kernel keeping each client on one) is
// read only by its serveUDP; a client's session lives on that same thread, where its pumpBack
// reads the target's replies and its connection is closed. Sends are
// single non-blocking system calls on the descriptors, safe from any thread.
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

asio::awaitable<void> listener::serveUDP(size_t i) {
  auto self = shared_from_this();
  std::unique_ptr<char[]> buf(new char[kDatagramBuffer]);
  auto& sock = *udps_[i];
  asio::steady_timer pause(sock.get_executor());
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf.get(), kDatagramBuffer), from, nothrow);
    if (ec) {
      if (done_) co_return;
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(nothrow);
      continue;
    }
    auto set = snapshot();
    auto ms = set->front();
    std::shared_ptr<udpSession> s;
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(from); it != sessions_.end()) s = it->second;
    }
    if (!s) {
      // The session lives on this reader's thread: a datagram and its reply cross no thread.
      auto sex = sock.get_executor();
      auto d = co_await ms->dialOff("udp", -1, off_);
      if (!d) continue;  // dropped; the next datagram from this address tries again
      s = std::make_shared<udpSession>(sex.target<asio::io_context::executor_type>()
                                           ? *sex.target<asio::io_context::executor_type>()
                                           : ex_);
      s->conn = std::move(d->conn);
      {
        std::lock_guard lk(mu_);
        sessions_[from] = s;
      }
      if (done_) s->closeConn();  // closed while dialing: close() did not see this session
      ms->conns.fetch_add(1);
      asio::co_spawn(s->ex, pumpBack(ms, from, s, i), asio::detached);
    }
    s->last.store(nowNanos(), std::memory_order_relaxed);
    ms->bytesIn.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    (void)s->conn->send(asio::buffer(buf.get(), n));  // a lost datagram is UDP's to lose
  }
}

asio::awaitable<void> listener::pumpBack(std::shared_ptr<mapState> ms, udp::endpoint client,
                                         std::shared_ptr<udpSession> s, size_t i) {
  auto self = shared_from_this();
  std::unique_ptr<char[]> buf(new char[kDatagramBuffer]);
  for (;;) {
    auto n = co_await s->conn->read(asio::buffer(buf.get(), kDatagramBuffer));
    if (!n) break;
    ssize_t sent;
    {
      std::shared_lock lk(fdMu_);  // the descriptor stays ours while we send on it
      if (done_) break;
      do {
        sent = ::sendto(udps_[i]->native_handle(), buf.get(), *n, MSG_DONTWAIT, client.data(),
                        static_cast<socklen_t>(client.size()));
      } while (sent < 0 && errno == EINTR);
    }
    if (sent < 0 && errno != EAGAIN && errno != ENOBUFS) break;
    ms->bytesOut.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
    s->last.store(nowNanos(), std::memory_order_relaxed);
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
    auto [ec] = co_await reapTimer_->async_wait(nothrow);
    if (done_) co_return;
    const int64_t now = nowNanos();
    std::lock_guard lk(mu_);
    for (auto& [k, s] : sessions_)
      if (now - s->last.load(std::memory_order_relaxed) > idle) s->closeConn();
  }
}

}  // namespace pellar
