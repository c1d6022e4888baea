// The device's real backend: the protocol engine between a UDP socket and a user-space TCP/IP
// stack, and one timer for the engine's deadlines.
//
//   socket --recvmmsg batch (GRO)--> engine.decrypt --ip packets--> stack.inputNow (this thread)
//                                                  \--replies (handshake, cookie, queued data)--> socket
//   stack packet-out (its thread, or a thread writing to a connection) --> engine.encrypt, framed
//     with its counter under the stack's lock --> the stack's flush gives the run a ticket
//     --> the release (lock let go of) seals it on that thread --> socket in ticket order
//   timer (one per device) --> engine.tick --> retries, rekeys, keepalives --> socket
//
// The socket's reader and the timer run on one thread of the device's own; encryption runs on
// whichever thread the stack sends from, outside the stack's lock, so several connections encrypt
// on several cores while the datagrams still leave in the order of their counters. With crypto
// threads (opt-in, below) long runs are sealed by them, receive batches are opened by them and
// this thread together, and the stack's thread takes the packets in. Output buffers are per
// thread and reused: the steady state allocates nothing per packet.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <array>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>

#include "tamsel/net/runloop.h"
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

// Threads that seal and open transport datagrams beside the device's own thread and the stack's
// writers. Opt-in (PELLAR_WG_CRYPTO_THREADS: a count, or "auto" for one fewer than the CPUs the
// process may run on, at most kMaxWorkers): each hand-off wakes a thread, which costs CPU and, on
// a machine whose cores are busy, latency, so by default the writers seal their own runs (outside
// the stack's lock) and the device's thread opens what it receives. They sleep while idle.
constexpr size_t kMaxWorkers = 3;
constexpr size_t kChunk = 16;       // transport datagrams opened per job of a receive batch
constexpr size_t kHandOffRun = 8;   // datagrams of a run that a worker seals in place of its thread

size_t workerCount() {
  const char* env = std::getenv("PELLAR_WG_CRYPTO_THREADS");
  if (!env || !*env) return 0;
  if (std::strcmp(env, "auto") != 0) return std::min<size_t>(std::strtoul(env, nullptr, 10), kMaxWorkers * 4);
  size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  return std::min(cpus - 1, kMaxWorkers);
}

class Workers {
 public:
  struct Job {
    void (*run)(void* ctx, void* arg);
    void* ctx;
    void* arg;
  };

  explicit Workers(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Workers() { stop(); }
  size_t size() const { return threads_.size(); }

  void post(Job j) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(j);
    }
    cv_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void loop() {
    ::pthread_setname_np(::pthread_self(), "wg-crypto");
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left
      Job j = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      j.run(j.ctx, j.arg);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class EngineBackend final : public Backend {
 public:
  explicit EngineBackend(asio::ip::address ip)
      : ip_(ip), engine_(EngineOptions{.mtu = kTunnelMTU}), workers_(workerCount()), sock_(io_), timer_(io_) {}
  ~EngineBackend() override { close(); }

  Status configure(std::string_view text) override {
    if (auto st = engine_.set(text); !st) return st;
    // What the configuration made due at once (a new peer's first keepalive, which starts its
    // handshake) is sent from this thread rather than after this device's thread wakes up; then
    // the new peers' keys are made ready, a few here and the rest on the device's thread.
    if (running_.load() && engine_.nextDeadline() <= std::chrono::steady_clock::now().time_since_epoch()) {
      Output out;
      engine_.tick(out);
      if (!out.items().empty()) {
        uint64_t ticket;
        {
          std::lock_guard lk(sendMu_);
          if (closed_) return {};
          ticket = nextTicket_++;
          ++inflight_;
        }
        submit(ticket, out);
      }
    }
    rearm();
    if (engine_.wantsPrepare()) engine_.prepare();
    schedulePrepare();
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
    o.release = [this] { releasePending(); };
    auto st = netstack::Stack::New(std::move(o));
    if (!st) return fail(st.error());
    stack_ = std::move(*st);

    engine_.prepare();  // the first handshake message's ephemeral key is ready before anything arrives
    asio::co_spawn(io_, receive(), asio::detached);
    asio::co_spawn(io_, timers(), asio::detached);
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "wg-device");  // as top -H and perf list it
      io_.run();
    });
    running_ = true;
    return {};
  }

  void close() override {
    if (closing_.exchange(true)) return;
    if (stack_) stack_->Close();  // the peers get resets for the aborted connections; then no more packets
    closed_ = true;
    // Runs flushed on other threads before the close are sealed and released there; they use the
    // engine and the socket, so they end before either goes.
    {
      std::unique_lock lk(sendMu_);
      sendCv_.wait(lk, [&] { return inflight_ == 0; });
    }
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
    workers_.stop();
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

  // On the device's thread, between two receive batches and two ticks: the receive buffer's pages
  // (the kernel touches as many as the largest batch filled) and the outputs of that thread and of
  // the runs between threads; on the stack's thread, its run's output.
  void handBack() override {
    if (closing_.load()) return;
    asio::post(io_, [this] {
      if (recvBuf_) net::dropPages(recvBuf_.get(), recvBufSize_);
      recv_ = RecvLists();
      recvOut_.release();
      timerOut_.release();
      for (auto& c : chunks_) c.release();
      {
        std::lock_guard lk(sendMu_);
        for (auto& o : spareOutputs_) o.release();
        for (SealJob* j : freeJobs_) j->out.release();
      }
      handBackThreadHeap();
    });
    (void)netstack::Stack::onStackThread([] {
      releaseThreadBuffers();
      handBackThreadHeap();
    });
  }

  // What the calling thread freed goes back from its allocator cache and its heap's top (the
  // process-wide trim that follows a burst leaves both to each thread).
  static void handBackThreadHeap() {
    net::beginHeapHandBack();
    net::releaseThreadCache();
    net::trimThreadHeap();
    net::endHeapHandBack();
    net::releaseThreadStack();
  }

 private:
  // Sends the output's datagrams, runs of one destination in one call.
  void sendDatagrams(const Output& out) {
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
    for (const auto& it : out.items()) {
      if (it.kind != Output::Kind::datagram) continue;
      auto b = out.bytes(it);
      if (n == kSendGroup || (to && !(*to == it.to))) send();
      to = &it.to;
      iov[n++] = {const_cast<uint8_t*>(b.data()), b.size()};
    }
    send();
  }

  // Sends the output's datagrams (handshake and timer messages) on this thread.
  void flush(Output& out) {
    sendDatagrams(out);
    out.clear();
  }

  // What the stack sent on this thread, framed by the engine with its counters taken but not yet
  // sealed, until the stack's flush: one run per burst of the stack. The flush (still under the
  // stack's core) gives the run a ticket; the release (after the core is let go of) seals it on
  // this thread and sends it in ticket order, so runs of several threads are encrypted at once and
  // still leave in the order the stack made them. Belongs to one backend at a time (owner).
  struct Pending {
    EngineBackend* owner = nullptr;
    Output out;
    uint64_t ticket = 0;
    bool ticketed = false;  // flushed, released next
  };
  static Pending& pending() {
    thread_local Pending p;
    return p;
  }
  friend void tamsel::wg::releaseThreadBuffers();

  void sendPacket(std::span<const uint8_t> p) {
    if (closed_.load(std::memory_order_relaxed)) return;
    auto& pend = pending();
    if (pend.owner != this) {
      // Another backend's run on this thread (two devices in one process): it goes first, whole.
      if (pend.owner && !pend.out.items().empty()) pend.owner->sendNowInOrder();
      pend.owner = this;
    }
    if (pend.ticketed) sendNowInOrder();  // a flush without its release yet (not expected)
    if (engine_.encrypt(p, pend.out, /*sealLater=*/true) != Verdict::sent) rearm();  // a handshake may have started
    if (pend.out.items().size() >= kSendGroup && !handOff(pend)) sendNowInOrder();
  }

  // A long burst: its first runs are sealed by the workers while the stack goes on.
  struct SealJob {
    EngineBackend* self;
    uint64_t ticket;
    Output out;
  };
  // Hands the thread's run to a worker, with its ticket (or a new one); false when there is no
  // worker.
  bool handOff(Pending& pend, std::optional<uint64_t> ticket = std::nullopt) {
    if (workers_.size() == 0) return false;
    SealJob* job;
    {
      std::lock_guard lk(sendMu_);
      if (freeJobs_.empty()) {
        jobs_.push_back(std::make_unique<SealJob>());
        job = jobs_.back().get();
      } else {
        job = freeJobs_.back();
        freeJobs_.pop_back();
      }
      job->self = this;
      if (ticket) {
        job->ticket = *ticket;
      } else {
        job->ticket = nextTicket_++;
        ++inflight_;
      }
    }
    std::swap(job->out, pend.out);
    pend.out.clear();
    workers_.post({[](void* ctx, void*) {
                     auto* j = static_cast<SealJob*>(ctx);
                     j->self->engine_.seal(j->out);
                     j->self->submit(j->ticket, j->out);
                     std::lock_guard lk(j->self->sendMu_);
                     j->self->freeJobs_.push_back(j);
                   },
                   job, nullptr});
    return true;
  }

  // The stack's flush: the run takes its place in the order of sends.
  void flushPending() {
    auto& pend = pending();
    if (pend.owner != this || pend.out.items().empty() || pend.ticketed) return;
    std::lock_guard lk(sendMu_);
    pend.ticket = nextTicket_++;
    pend.ticketed = true;
    ++inflight_;
  }

  // The stack's release: seal outside the stack's core, then send in ticket order. A long run goes
  // to a worker, so the thread gets back to its connection while it is sealed; a short one (acks,
  // a small write) is sealed here, where that costs less than waking a worker.
  void releasePending() {
    // Compares this with the thread's run owner before touching anything: a call for a run that is
    // not ours (or for a backend already gone) does nothing.
    auto& pend = pending();
    if (pend.owner != this || !pend.ticketed) return;
    pend.ticketed = false;
    if (pend.out.items().size() >= kHandOffRun && handOff(pend, pend.ticket)) return;
    engine_.seal(pend.out);
    submit(pend.ticket, pend.out);
  }

  // A run of this thread that cannot wait for its release: ticketed, sealed and submitted at once.
  void sendNowInOrder() {
    auto& pend = pending();
    if (!pend.ticketed) flushPending();
    if (pend.ticketed) releasePending();
  }

  // Sends a sealed run when its turn has come, and then the parked runs that follow it; else parks
  // it for the thread whose run comes before it. Leaves `out` empty either way.
  void submit(uint64_t ticket, Output& out) {
    std::lock_guard lk(sendMu_);
    if (ticket != sendNext_) {
      Output spare;
      if (!spareOutputs_.empty()) {
        spare = std::move(spareOutputs_.back());
        spareOutputs_.pop_back();
      }
      parked_.emplace_back(ticket, std::move(out));
      out = std::move(spare);
      out.clear();
      return;
    }
    sendRun(out);
    for (;;) {
      auto it = std::find_if(parked_.begin(), parked_.end(), [&](auto& e) { return e.first == sendNext_; });
      if (it == parked_.end()) break;
      sendRun(it->second);
      spareOutputs_.push_back(std::move(it->second));
      parked_.erase(it);
    }
  }

  // Caller holds sendMu_.
  void sendRun(Output& out) {
    if (!closed_.load(std::memory_order_relaxed)) sendDatagrams(out);
    out.clear();
    ++sendNext_;
    if (--inflight_ == 0) sendCv_.notify_all();
  }

  // What the engine can compute ahead of the packets that need it (Engine::prepare: the next
  // ephemeral key pair, new peers' static-static DH) runs on this thread between receive batches
  // and timer rounds, a few key computations per turn.
  void schedulePrepare() {
    if (!engine_.wantsPrepare() || preparing_.exchange(true)) return;
    asio::post(io_, [this] { runPrepare(); });
  }
  void runPrepare() {
    if (!closed_ && engine_.prepare()) {
      asio::post(io_, [this] { runPrepare(); });
      return;
    }
    preparing_ = false;
    if (!closed_) schedulePrepare();  // work that came while this turn ran
  }

  // The timer is moved earlier when the engine's next deadline is before the armed one.
  void rearm() {
    const auto next = engine_.nextDeadline();
    if (next.count() >= armed_.load()) return;
    asio::post(io_, [this] { timer_.cancel(); });
  }

  asio::awaitable<void> timers() {
    Output& out = timerOut_;
    while (!closed_) {
      const Time next = engine_.tick(out);
      flush(out);
      schedulePrepare();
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
    // Left uninitialised: the kernel writes what it receives, so only the pages that datagrams
    // reach are ever touched (a fresh device answers its first handshake without faulting in the
    // whole megabyte first).
    recvBuf_.reset(new uint8_t[slots * slotSize]);
    recvBufSize_ = slots * slotSize;
    uint8_t* const bufs = recvBuf_.get();
    std::vector<mmsghdr> msgs(slots);
    std::vector<iovec> iov(slots);
    std::vector<sockaddr_storage> from(slots);
    std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> ctl(slots);
    auto& [dgrams, sender, eps, transport, packets] = recv_;
    Output& out = recvOut_;
    for (;;) {
      auto [ec] = co_await sock_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || closed_) co_return;
      for (;;) {
        for (size_t i = 0; i < slots; ++i) {
          iov[i] = {bufs + i * slotSize, slotSize};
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
          const uint8_t* base = bufs + static_cast<size_t>(i) * slotSize;
          for (size_t off = 0; off < len; off += seg) {
            dgrams.push_back({base + off, std::min(seg, len - off)});
            sender.push_back(static_cast<uint16_t>(i));
            if (dgrams.back()[0] != kTypeTransport) ++handshakes;
          }
        }
        const bool loaded = load_.underLoad(handshakes);
        engine_.setUnderLoad(loaded);
        eps.resize(static_cast<size_t>(got));
        for (int i = 0; i < got; ++i) eps[i] = fromSockaddr(from[i]);
        // Handshake messages first, in order, on this thread; then the transport datagrams, in
        // chunks that the workers and this thread open at once. What they yield goes to the socket
        // and to the stack in the order the datagrams came.
        size_t opened = 0;
        transport.clear();
        for (size_t k = 0; k < dgrams.size(); ++k) {
          if (dgrams[k][0] == kTypeTransport) {
            transport.push_back(static_cast<uint32_t>(k));
            continue;
          }
          // Under load only the first few handshake messages of a batch are looked at; the rest
          // are dropped unread, so that a flood costs little more than its receive calls and the
          // socket keeps up with the sessions' data behind it. Initiators retry.
          if (loaded && ++opened > kHandshakesPerBatch) continue;
          engine_.decrypt(dgrams[k], eps[sender[k]], out);
        }
        flush(out);
        schedulePrepare();
        const size_t chunks = openAll(dgrams, sender, eps, transport);
        packets.clear();
        for (size_t c = 0; c < chunks; ++c) {
          sendDatagrams(chunks_[c]);
          for (const auto& it : chunks_[c].items())
            if (it.kind == Output::Kind::packet) packets.push_back(chunks_[c].bytes(it));
        }
        // With workers (or PELLAR_WG_STACK_THREAD=1) the stack's own thread takes the packets in,
        // and sends what they answer, so this one gets back to the socket while they are processed
        // (always that way, so that a short batch never overtakes a long one still queued);
        // without, they are taken in here at once.
        if (!packets.empty() && stack_) {
          if (workers_.size() > 0 || stackThread_) {
            stack_->input(packets);
          } else {
            stack_->inputNow(packets);
          }
        }
        for (size_t c = 0; c < chunks; ++c) chunks_[c].clear();
        rearm();
        if (static_cast<size_t>(got) < slots) break;
      }
    }
  }

  // Opens the transport datagrams of a batch into chunks_[0..n) (n returned): kChunk datagrams per
  // chunk, taken by the workers and this thread alike, so a batch that the workers do not get to
  // in time is opened here.
  size_t openAll(const std::vector<std::span<const uint8_t>>& dgrams, const std::vector<uint16_t>& sender,
                 const std::vector<Endpoint>& eps, const std::vector<uint32_t>& transport) {
    const size_t n = (transport.size() + kChunk - 1) / kChunk;
    if (n == 0) return 0;
    if (chunks_.size() < n) chunks_.resize(n);
    open_ = {&dgrams, &sender, &eps, &transport};
    // A helper that wakes after its batch is done finds another generation in openNext_ and leaves
    // without touching the next batch.
    const uint64_t gen = ++openGen_ & 0xFFFFFFFFu;
    const uint64_t tag = gen << 32 | n;
    openDone_.store(0, std::memory_order_relaxed);
    openNext_.store(gen << 32, std::memory_order_release);
    const size_t helpers = std::min(n - 1, workers_.size());
    for (size_t i = 0; i < helpers; ++i)
      workers_.post({[](void* ctx, void* arg) {
                       static_cast<EngineBackend*>(ctx)->openChunks(reinterpret_cast<uintptr_t>(arg));
                     },
                     this, reinterpret_cast<void*>(static_cast<uintptr_t>(tag))});
    openChunks(tag);
    if (helpers == 0) return n;  // all opened here
    std::unique_lock lk(openMu_);
    openCv_.wait(lk, [&] { return openDone_.load(std::memory_order_acquire) == n; });
    return n;
  }

  // Takes chunks of the batch `tag` (generation, chunk count) until none is left.
  void openChunks(uint64_t tag) {
    const uint64_t gen = tag >> 32, n = tag & 0xFFFFFFFFu;
    for (;;) {
      uint64_t v = openNext_.load(std::memory_order_acquire);
      if (v >> 32 != gen || (v & 0xFFFFFFFFu) >= n) return;
      if (!openNext_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) continue;
      const size_t c = v & 0xFFFFFFFFu;
      const Batch& b = open_;  // stable while chunk c is not done
      const size_t end = std::min(b.transport->size(), (c + 1) * kChunk);
      for (size_t i = c * kChunk; i < end; ++i) {
        const uint32_t k = (*b.transport)[i];
        engine_.decrypt((*b.dgrams)[k], (*b.eps)[(*b.sender)[k]], chunks_[c]);
      }
      if (openDone_.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        std::lock_guard lk(openMu_);
        openCv_.notify_one();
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
  Workers workers_;
  // Opt-in: received packets go to the stack's thread, a second core for the receiving side at
  // the cost of a wake-up per batch (more streams' throughput, more CPU per byte).
  const bool stackThread_ = [] {
    const char* e = std::getenv("PELLAR_WG_STACK_THREAD");
    return e && std::strcmp(e, "1") == 0;
  }();
  std::unique_ptr<netstack::Stack> stack_;
  asio::io_context io_{1};
  udp::socket sock_;
  bool v6_ = false;
  asio::steady_timer timer_;
  // The receive batch being opened (set by the device's thread, read by the workers it wakes).
  struct Batch {
    const std::vector<std::span<const uint8_t>>* dgrams = nullptr;
    const std::vector<uint16_t>* sender = nullptr;
    const std::vector<Endpoint>* eps = nullptr;
    const std::vector<uint32_t>* transport = nullptr;
  } open_;
  std::vector<Output> chunks_;
  std::unique_ptr<uint8_t[]> recvBuf_;  // the receive batch's buffers, made when receiving starts
  size_t recvBufSize_ = 0;
  struct RecvLists {
    std::vector<std::span<const uint8_t>> dgrams;   // the batch's datagrams, cut out of the buffers
    std::vector<uint16_t> sender;                   // the buffer each one came in
    std::vector<Endpoint> eps;                      // each buffer's sender
    std::vector<uint32_t> transport;                // the transport datagrams among them
    std::vector<std::span<const uint8_t>> packets;  // the batch's inner packets, for the stack
  } recv_;
  Output recvOut_, timerOut_;  // what the receive batch and the timers' tick send
  uint64_t openGen_ = 0;
  std::atomic<uint64_t> openNext_{0};  // generation << 32 | next chunk
  std::atomic<size_t> openDone_{0};
  std::mutex openMu_;
  std::condition_variable openCv_;

  std::mutex sendMu_;  // the order of sends (below)
  uint64_t nextTicket_ = 0, sendNext_ = 0;
  size_t inflight_ = 0;  // runs ticketed and not yet sent (or dropped)
  std::condition_variable sendCv_;  // inflight_ came down to 0 (close() waits for it)
  std::vector<std::pair<uint64_t, Output>> parked_;  // sealed runs waiting for an earlier one
  std::vector<Output> spareOutputs_;                 // their buffers, for reuse
  std::vector<std::unique_ptr<SealJob>> jobs_;       // runs handed to the workers (reused)
  std::vector<SealJob*> freeJobs_;
  std::atomic<int64_t> armed_{kNever.count()};  // the timer's deadline on the engine's clock
  std::atomic<bool> preparing_{false};  // a prepare turn is posted or running
  std::atomic<bool> running_{false};    // up: the socket is open and this device's thread runs
  std::atomic<bool> closing_{false};  // close() has begun
  std::atomic<bool> closed_{false};   // the stack is closed: the reader and the timer end
  std::thread thread_;
};

}  // namespace

void releaseThreadBuffers() {
  auto& p = EngineBackend::pending();
  if (!p.ticketed && p.out.items().empty()) p.out.release();
}

Result<std::shared_ptr<Device>> Device::New(std::string_view privateKey, std::string_view address, int64_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail("invalid tunnel address " + std::string(address));
  if (port < 0 || port > 65535) return fail("configure wireguard: listen_port: invalid value");
  return Make(std::make_unique<EngineBackend>(ip), privateKey, address, port);
}

}  // namespace tamsel::wg
