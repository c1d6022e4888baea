// Copy loops of Proxy: the kernel splice path for two OS TCP sockets, the buffered path otherwise.
#include "tamsel/net/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tamsel/net/readiness.h"

namespace tamsel::net {

using namespace boost::asio::experimental::awaitable_operators;
namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kCopyBuffer = 32 * 1024;   // buffered path, per direction, taken on first data
constexpr size_t kSpliceChunk = 1 << 20;     // most bytes moved per splice call
constexpr size_t kScratch = 16 * 1024;       // copy mode: a read of this size means bulk

constexpr int kPipeSize = 256 * 1024;        // capacity asked of each pipe
constexpr size_t kPipePool = 32;             // empty pipes kept per thread

// An empty pipe is a scratch buffer inside the kernel. Relays borrow one from their thread's pool
// only while bytes are in it, so an idle relay holds no pipe (and no descriptors beyond its two
// sockets).
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() = default;
  Pipe(Pipe&& o) noexcept : fd{o.fd[0], o.fd[1]} { o.fd[0] = o.fd[1] = -1; }
  Pipe& operator=(Pipe&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Pipe() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  bool valid() const { return fd[0] >= 0; }
};

thread_local std::vector<Pipe> pipePool;

// The thread's buffer of copy mode, allocated on its first relay: an array in thread-local
// storage would be zeroed, and made resident, in every thread the process starts.
char* scratchBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kScratch]);
  return buffer.get();
}

Pipe borrowPipe() {
  if (!pipePool.empty()) {
    Pipe p = std::move(pipePool.back());
    pipePool.pop_back();
    return p;
  }
  Pipe p;
  if (::pipe2(p.fd, O_NONBLOCK | O_CLOEXEC) == 0) {
    ::fcntl(p.fd[1], F_SETPIPE_SZ, kPipeSize);  // best effort; the default is 64 KiB
  } else {
    p.fd[0] = p.fd[1] = -1;
  }
  return p;
}

void returnPipe(Pipe&& p) {  // only empty pipes come back
  if (p.valid() && pipePool.size() < kPipePool) pipePool.push_back(std::move(p));
}

using clock = std::chrono::steady_clock;

// The half-closed watch of the buffered path, shared by both directions and the watcher.
struct HalfClosed {
  asio::steady_timer timer;  // woken when a direction ends; due when the survivor idled enough
  clock::duration limit;
  clock::time_point last{};  // the survivor's last move, kept once one direction has ended
  int ended = 0;
  HalfClosed(const asio::any_io_executor& ex, clock::duration l) : timer(ex, clock::time_point::max()), limit(l) {}
};

asio::awaitable<uint64_t> bufferedCopy(Conn& from, Conn& to, HalfClosed& hc) {
  uint64_t total = 0;
  std::unique_ptr<char[]> buf;
  if (auto* s = from.osTCP()) {  // wait for data before taking a buffer
    auto [wec] = co_await s->async_wait(tcp::socket::wait_read, nothrow);
    if (wec) co_return 0;
  }
  buf.reset(new char[kCopyBuffer]);
  for (;;) {
    auto n = co_await from.read(asio::buffer(buf.get(), kCopyBuffer));
    if (!n) break;
    if (auto w = co_await to.write(asio::buffer(buf.get(), *n)); !w) break;
    total += *n;
    if (hc.ended > 0) hc.last = clock::now();
  }
  co_return total;
}

asio::awaitable<uint64_t> direction(Conn& from, Conn& to, HalfClosed& hc) {
  uint64_t n = co_await bufferedCopy(from, to, hc);
  to.closeWrite();
  if (++hc.ended == 1) hc.last = clock::now();
  hc.timer.cancel();  // the watcher looks again
  co_return n;
}

// Ends with the relay; closes both connections (which ends the surviving direction) when one
// direction has ended and the other has moved nothing for the limit. True when it cut the relay.
asio::awaitable<bool> watchHalfClosed(Conn& a, Conn& b, HalfClosed& hc) {
  for (;;) {
    if (hc.ended >= 2) co_return false;
    if (hc.ended == 1) {
      if (clock::now() - hc.last >= hc.limit) {
        a.close();
        b.close();
        co_return true;
      }
      hc.timer.expires_at(hc.last + hc.limit);
    }
    co_await hc.timer.async_wait(nothrow);
  }
}
}  // namespace

namespace {
class SocketRelay;

// The half-closed relays of one I/O context, watched by one timer, due at the earliest moment one
// of them may have idled for its limit: a relay joins when its first direction ends and leaves
// when it ends, so a short connection costs no timer of its own.
class HalfClosedWatch : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit HalfClosedWatch(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void add(SocketRelay* r, const asio::any_io_executor& ex);
  void remove(SocketRelay* r);

 private:
  void shutdown() override {
    down_ = true;
    relays_.clear();
    timer_.reset();
  }
  void arm(clock::time_point at);
  void sweep();

  std::vector<SocketRelay*> relays_;
  std::optional<asio::steady_timer> timer_;  // made with the first relay
  clock::time_point armedFor_ = clock::time_point::max();
  bool down_ = false;
};

// Both directions of relaySockets, each from -> pipe -> to, the pipe borrowed only while it holds bytes.
class SocketRelay : public std::enable_shared_from_this<SocketRelay> {
 public:
  SocketRelay(tcp::socket a, tcp::socket b, std::function<void(Copied)> done, clock::duration idleLimit)
      : a_(std::move(a)), b_(std::move(b)), done_(std::move(done)), idleLimit_(idleLimit) {
    boost::system::error_code ec;
    // A socket that has had an asynchronous operation is non-blocking already.
    if (!a_.native_non_blocking()) a_.native_non_blocking(true, ec);
    if (!b_.native_non_blocking()) b_.native_non_blocking(true, ec);
    dirs_[0].from = &a_;
    dirs_[0].to = &b_;
    dirs_[1].from = &b_;
    dirs_[1].to = &a_;
  }
  // The first side has usually sent already (a request); the second has not been asked yet, so
  // it starts by waiting rather than by a read that would find nothing.
  void start(RelayPrimed p) {
    Dir& d = dirs_[0];
    d.moved = p.aMoved;
    d.stash = std::move(p.aStash);
    if (p.aDrained && d.stash.empty()) {
      wait(0, true);
    } else {
      copyStep(0);
    }
    wait(1, p.bUnpolled);
  }
  ~SocketRelay() {
    if (watch_) watch_->remove(this);
  }

  // For the watch.
  clock::time_point due() const { return lastMove_ + idleLimit_; }
  size_t slot = 0;  // in the watch's list
  // The surviving direction has moved nothing for the limit: its pending wait is cancelled,
  // which ends it and with it the relay.
  void cut() {
    boost::system::error_code ec;
    a_.cancel(ec);
    b_.cancel(ec);
  }

 private:
  struct Dir {
    tcp::socket* from = nullptr;
    tcp::socket* to = nullptr;
    uint64_t moved = 0;
    Pipe pipe;  // holds bytes not yet written to `to`, else empty (not borrowed)
    size_t pending = 0;
    std::string stash;  // copy mode: bytes read but not yet written (only while `to` is full)
    bool bulk = false;  // a full read was seen: move through the kernel from now on
    bool noPipe = false;  // no pipe could be had (descriptor table full): copy mode for good
    bool ended = false;
  };

  void moved(Dir& d, uint64_t n) {
    d.moved += n;
    if (halfClosed_) lastMove_ = clock::now();
  }

  // Small messages are cheapest as one read and one write through a scratch buffer of the
  // thread; once a read fills it, the direction carries bulk and switches to splice.
  void copyStep(int i) {
    Dir& d = dirs_[i];
    char* const scratch = scratchBuffer();
    for (;;) {
      if (!d.stash.empty()) {
        ssize_t m = ::send(d.to->native_handle(), d.stash.data(), d.stash.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (m > 0) {
          moved(d, static_cast<uint64_t>(m));
          d.stash.erase(0, static_cast<size_t>(m));
          if (d.stash.empty()) d.stash.shrink_to_fit();
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) return waitWritable(i, true);
        return end(i);
      }
      if (d.bulk) return step(i);
      ssize_t n = ::recv(d.from->native_handle(), scratch, kScratch, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return wait(i, true);
      if (n <= 0) return end(i);  // end of stream or error
      if (static_cast<size_t>(n) == kScratch && !d.noPipe) d.bulk = true;
      ssize_t m = ::send(d.to->native_handle(), scratch, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (m < 0 && errno == EINTR) m = 0;
      if (m < 0 && errno != EAGAIN) return end(i);
      if (m < 0) m = 0;
      moved(d, static_cast<uint64_t>(m));
      if (m < n) d.stash.assign(scratch + m, static_cast<size_t>(n - m));
    }
  }

  // drained: the last call on the socket found it full (empty, for wait) just now.
  void waitWritable(int i, bool drained) {
    auto h = [self = shared_from_this(), i](boost::system::error_code ec) {
      if (ec) return self->end(i);
      self->resume(i);
    };
    if (drained) return waitDrained(*dirs_[i].to, tcp::socket::wait_write, std::move(h));
    dirs_[i].to->async_wait(tcp::socket::wait_write, std::move(h));
  }
  void resume(int i) { dirs_[i].bulk && dirs_[i].stash.empty() ? step(i) : copyStep(i); }

  // Moves what can be moved now; waits (one pending operation) when a socket has no data or no
  // room.
  void step(int i) {
    Dir& d = dirs_[i];
    for (;;) {
      if (d.pending > 0) {
        ssize_t m = ::splice(d.pipe.fd[0], nullptr, d.to->native_handle(), nullptr, d.pending,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          d.pending -= static_cast<size_t>(m);
          moved(d, static_cast<uint64_t>(m));
          if (d.pending == 0) returnPipe(std::move(d.pipe));
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) return waitWritable(i, true);
        return end(i);  // the far side is gone
      }
      if (!d.pipe.valid()) d.pipe = borrowPipe();
      if (!d.pipe.valid()) {  // nothing is in flight here: the scratch buffer carries on
        d.bulk = false;
        d.noPipe = true;
        return copyStep(i);
      }
      ssize_t n = ::splice(d.from->native_handle(), nullptr, d.pipe.fd[1], nullptr, kSpliceChunk,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.pending = static_cast<size_t>(n);
        continue;
      }
      returnPipe(std::move(d.pipe));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return wait(i, true);
      return end(i);  // end of stream or error
    }
  }

  void wait(int i, bool drained) {
    auto h = [self = shared_from_this(), i](boost::system::error_code ec) {
      if (ec) return self->end(i);
      self->resume(i);
    };
    if (drained) return waitDrained(*dirs_[i].from, tcp::socket::wait_read, std::move(h));
    dirs_[i].from->async_wait(tcp::socket::wait_read, std::move(h));
  }

  void end(int i) {
    Dir& d = dirs_[i];
    if (d.ended) return;
    d.ended = true;
    d.pipe = Pipe();  // bytes still in it are lost with the far side
    d.pending = 0;
    d.stash = std::string();
    boost::system::error_code ec;
    // The first end is passed on as a half-close; at the second, closing sends the same FIN.
    if (!dirs_[0].ended || !dirs_[1].ended) {
      d.to->shutdown(tcp::socket::shutdown_send, ec);
      halfClosed_ = true;
      lastMove_ = clock::now();
      auto ex = a_.get_executor();
      watch_ = &asio::use_service<HalfClosedWatch>(asio::query(ex, asio::execution::context));
      watch_->add(this, ex);
      return;
    }
    if (watch_) watch_->remove(this);
    watch_ = nullptr;
    a_.close(ec);
    b_.close(ec);
    if (auto done = std::move(done_)) done(Copied{dirs_[0].moved, dirs_[1].moved});
  }

  tcp::socket a_, b_;
  std::function<void(Copied)> done_;
  Dir dirs_[2];
  HalfClosedWatch* watch_ = nullptr;  // set while half-closed
  clock::duration idleLimit_;
  bool halfClosed_ = false;    // one direction has ended
  clock::time_point lastMove_;  // of the surviving direction, once half-closed
};
void HalfClosedWatch::add(SocketRelay* r, const asio::any_io_executor& ex) {
  if (down_) return;
  r->slot = relays_.size();
  relays_.push_back(r);
  if (!timer_) timer_.emplace(ex, clock::time_point::max());
  if (r->due() < armedFor_) arm(r->due());
}

void HalfClosedWatch::remove(SocketRelay* r) {
  if (down_ || r->slot >= relays_.size() || relays_[r->slot] != r) return;
  relays_[r->slot] = relays_.back();
  relays_[r->slot]->slot = r->slot;
  relays_.pop_back();
  if (relays_.empty() && armedFor_ != clock::time_point::max()) {
    // Nothing left to watch: no wait stays behind to keep the context running.
    armedFor_ = clock::time_point::max();
    timer_->cancel();
  }
}

void HalfClosedWatch::arm(clock::time_point at) {
  armedFor_ = at;
  timer_->expires_at(at);  // a wait already pending ends as aborted
  timer_->async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

void HalfClosedWatch::sweep() {
  armedFor_ = clock::time_point::max();
  const auto now = clock::now();
  auto next = clock::time_point::max();
  // A cut only cancels (its completions are posted): each relay leaves the list when its end
  // runs, later, so the list stays as it is during the walk.
  for (auto* r : relays_) {
    if (r->due() <= now) {
      r->cut();
    } else {
      next = std::min(next, r->due());
    }
  }
  if (next != clock::time_point::max()) arm(next);
}
}  // namespace

void relaySockets(tcp::socket a, tcp::socket b, std::function<void(Copied)> done,
                  std::chrono::steady_clock::duration halfClosedIdle, bool bUnpolled) {
  relaySockets(std::move(a), std::move(b), std::move(done), halfClosedIdle, RelayPrimed{.bUnpolled = bUnpolled});
}

void relaySockets(tcp::socket a, tcp::socket b, std::function<void(Copied)> done,
                  std::chrono::steady_clock::duration halfClosedIdle, RelayPrimed primed) {
  std::make_shared<SocketRelay>(std::move(a), std::move(b), std::move(done), halfClosedIdle)->start(std::move(primed));
}

FirstRead readFirst(int aFd) {
  char* const scratch = scratchBuffer();
  ssize_t n;
  do {
    n = ::recv(aFd, scratch, kScratch, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return FirstRead{scratch, n, n < 0 ? errno : 0};
}

std::optional<RelayPrimed> sendFirst(const FirstRead& r, tcp::socket& b) {
  RelayPrimed p;
  if (r.n < 0 && r.err == EAGAIN) {
    p.aDrained = true;
    return p;
  }
  if (r.n <= 0) return p;  // end of stream or error: the relay's first read meets it again
  ssize_t m;
  do {
    m = ::send(b.native_handle(), r.data, static_cast<size_t>(r.n), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (m < 0 && errno == EINTR);
  if (m < 0) return std::nullopt;
  p.aMoved = static_cast<uint64_t>(m);
  if (m < r.n) p.aStash.assign(r.data + m, static_cast<size_t>(r.n - m));
  // A short read leaves nothing behind; a full one may, and bulk goes through the relay's own
  // read, which switches to the kernel path.
  p.aDrained = static_cast<size_t>(r.n) < kScratch;
  return p;
}

asio::awaitable<Copied> Proxy(Conn& a, Conn& b, std::chrono::steady_clock::duration halfClosedIdle) {
  if (auto *as = a.osTCP(), *bs = b.osTCP(); as && bs) {
    // Two OS sockets: the kernel path, driven by callbacks; this task only waits for its end.
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Copied)>(
        [&](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          relaySockets(
              std::move(*as), std::move(*bs),
              [h, ex](Copied c) {
                // Resumed through the queue, never inside the relay's own call.
                asio::post(ex, [h, c] { std::move (*h)(c); });
              },
              halfClosedIdle);
        },
        asio::use_awaitable);
  }
  HalfClosed hc(co_await asio::this_coro::executor, halfClosedIdle);
  auto [ab, ba, cut] = co_await (direction(a, b, hc) && direction(b, a, hc) && watchHalfClosed(a, b, hc));
  a.close();
  b.close();
  co_return Copied{ab, ba};
}

}  // namespace tamsel::net
