// The agent's life: New loads the WireGuard identity; Run starts the I/O threads and the control
// loops, long-polls the control plane and hands each configuration to apply, and on the stop
// signal closes every listener and mapping. Also the key file, the log queue and the retry loop.
#include "pellar/agent.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <sstream>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <boost/asio.hpp>

#include "pellar/listener.h"
#include "pellar/traefik.h"
#include "tamsel/dns/resolver.h"
#include "tamsel/http/client.h"
#include "tamsel/log/log.h"
#include "tamsel/net/conn.h"
#include "tamsel/net/descriptors.h"
#include "tamsel/net/runloop.h"
#include "tamsel/wg/device.h"
#include "tamsel/wg/keys.h"

namespace pellar {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
// The I/O threads: one per CPU this process may run on (taskset and cgroups narrow it).
unsigned ioThreadCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  auto z = s.find_last_not_of(ws);
  return std::string(s.substr(a, z - a + 1));
}
}  // namespace

int64_t tunnelPort(std::string_view address) {
  auto hp = net::splitHostPort(address);
  if (!hp || hp->second.empty() || hp->second.size() > 18) return 0;
  int64_t v = 0;
  for (char c : hp->second) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

Pellar::Pellar(Config cfg) : cfg_(std::move(cfg)) {}

namespace {

void makeThreadCryptoState() {
  unsigned char b[1];
  (void)RAND_bytes(b, sizeof b);
  (void)RAND_priv_bytes(b, sizeof b);
  ERR_set_mark();
  ERR_pop_to_mark();
}

}  // namespace

// The cryptography library's state of a thread (its random generators, its error queue) is made at
// the thread's first signature or handshake and kept for the thread's life. Made on the I/O
// threads and the pool's when mail is first configured, before any message, it does not sit among
// the first burst's buffers and keep their pages; an agent that sends no mail never makes it.
void Pellar::makeMailThreadState() {
  if (mailThreadsReady_) return;
  mailThreadsReady_ = true;
  for (auto& io : ios_) asio::post(*io, makeThreadCryptoState);
  // One task per thread: each waits for the others, not long (a thread busy with a long task,
  // a report's POST for one, takes its task later, and the others do not wait for it).
  struct round {
    std::mutex mu;
    std::condition_variable cv;
    size_t arrived = 0;
  };
  auto r = std::make_shared<round>();
  for (size_t i = 0; i < kBlockingThreads; ++i)
    asio::post(*blocking_, [r] {
      makeThreadCryptoState();
      std::unique_lock lk(r->mu);
      if (++r->arrived == kBlockingThreads) r->cv.notify_all();
      r->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return r->arrived >= kBlockingThreads; });
    });
}

Result<std::unique_ptr<Pellar>> Pellar::New(Config cfg) {
  std::unique_ptr<Pellar> p(new Pellar(std::move(cfg)));
  p->http_ = std::make_unique<tamsel::http::Client>();
  p->ctx_ = net::Context::background();
  auto key = loadOrCreateKey((fs::path(p->cfg_.DataDir) / "wg.key").string());
  if (!key) return tamsel::fail(key.error());
  auto pub = tamsel::wg::PublicKey(*key);
  if (!pub) return tamsel::fail("invalid WireGuard private key");
  p->wgKey_ = *key;
  p->wgPub_ = *pub;
  const unsigned threads = ioThreadCount();
  p->blocking_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
  p->ioLoad_ = std::make_unique<ioLoad[]>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    p->ios_.push_back(std::make_unique<IoContext>());
    // Target names are resolved on each I/O thread's own context, never by blocking a thread.
    if (auto st = tamsel::dns::Resolver::install(*p->ios_.back(), {p->cfg_.DNS}); !st) return tamsel::fail(st.error());
    p->ioThreads_.emplace_back([io = p->ios_.back().get(), window = std::chrono::microseconds(p->cfg_.BusyPollMicros),
                                states = std::max<size_t>(32, kSocketStates / threads)] {
      ::pthread_setname_np(::pthread_self(), "pellar-io");  // as listed by top -H and /proc
      tamsel::net::reserveSocketStates(*io, states);
      auto work = asio::make_work_guard(*io);
      tamsel::net::runBusyPolling(*io, window);
    });
  }
  if (!p->cfg_.Traefik.Path.empty()) {
    auto t = traefikMgr::newTraefik(p.get(), p->cfg_);
    if (!t) return tamsel::fail(t.error());
    p->tr = std::move(*t);
  }
  return p;
}

Pellar::~Pellar() {
  ending_ = true;  // sessions and relays that end from here on start no hand-back of memory
  // Traefik's tasks use the agent: they end first, and Traefik with them.
  if (tr) tr->shutdown();
  endWarming();
  {
    std::lock_guard lk(logMu);
    stopping = true;
  }
  logCv.notify_all();
  sleepCv.notify_all();
  for (auto& t : loops_) t.join();
  if (blocking_) blocking_->join();
  for (auto& io : ios_) io->stop();
  for (auto& t : ioThreads_) t.join();
  // Sockets and timers belong to the I/O context: drop our references first; the frames still
  // parked on the context hold the last ones and go with it.
  {
    std::lock_guard lk(mu);
    for (auto& w : opened)
      if (auto l = w.lock()) l->dropSockets();
    listeners.clear();
    maps.clear();
    liveStates.clear();
    if (tun) tun->Close();
    tun.reset();
  }
  publishDialView(std::make_shared<const DialView>());
  for (auto& io : ios_) io->shutdown();
  for (auto& io : ios_) io->destroy();
  ios_.clear();
}

asio::io_context& Pellar::io() { return *ios_[nextIo()]; }

size_t Pellar::lightestIo(size_t own) const {
  const int64_t mine = ioLoad_[own].n.load(std::memory_order_relaxed);
  int64_t least = mine;
  size_t at = own;
  for (size_t i = 0; i < ios_.size(); ++i) {
    const int64_t n = ioLoad_[i].n.load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      at = i;
    }
  }
  // A margin of one connection and an eighth: the kernel's random choice is kept while it is
  // about even, and a connection moves to another thread (a wake-up there) only to even it out.
  return mine <= least + 1 + least / 8 ? own : at;
}

size_t Pellar::udpSessionStarted(size_t reader) {
  const size_t n = ios_.size();
  reader %= n;
  ioLoad_[reader].udp.fetch_add(1, std::memory_order_relaxed);
  size_t at = (reader + 1) % n;
  int64_t least = ioLoad_[at].udp.load(std::memory_order_relaxed);
  for (size_t k = 2; k <= n; ++k) {
    const size_t i = (reader + k) % n;
    if (const int64_t v = ioLoad_[i].udp.load(std::memory_order_relaxed); v < least) {
      least = v;
      at = i;
    }
  }
  ioLoad_[at].udp.fetch_add(1, std::memory_order_relaxed);
  return at;
}

bool Pellar::takeSocketPerThread() {
  if (ios_.size() < 2) return false;
  // At most kPerThreadListeners, and their extra sockets within an eighth of what listeners may
  // take, so that a small descriptor limit goes to mappings first.
  const int64_t cap = std::min<int64_t>(kPerThreadListeners, tamsel::net::listenCeiling() / (8 * static_cast<int64_t>(ios_.size())));
  if (perThreadListeners_.fetch_add(1, std::memory_order_relaxed) < cap) return true;
  perThreadListeners_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// The burst's log records are freed only once shipped, and until then they hold pages among the
// burst's freed buffers: hence the second hand-back after the shipper's next tick.
void Pellar::burstEnded() {
  if (ending_.load()) return;
  const uint64_t burst = ++bursts_;
  handBackMemory();
  auto t = std::make_shared<asio::steady_timer>(io(), shipEvery_ + std::chrono::seconds(1));
  t->async_wait([this, t, burst](const boost::system::error_code& ec) {
    if (ec || ending_.load() || bursts_.load() != burst) return;
    handBackMemory();
  });
}

// The blocking pool's threads free what the I/O threads made for them (signing's tasks, for
// one), so their caches are emptied too: one task per thread, each waiting for the others (not
// long: a thread busy with other work takes its task later), so that no thread takes two.
void Pellar::handBackMemory() {
  struct poolRound {
    std::mutex mu;
    std::condition_variable cv;
    size_t arrived = 0;
    bool trimmed = false;
  };
  tamsel::net::beginHeapHandBack();
  // The tunnel device's buffers, on its threads (by the time the heaps are trimmed below, or else
  // at the next round), and each I/O thread's for what it sends into the tunnel.
  if (auto v = dialView.load(); v->tun) v->tun->HandBack();
  auto left = std::make_shared<std::atomic<size_t>>(ios_.size());
  for (auto& io : ios_)
    asio::post(*io, [this, io = io.get(), left] {
      tamsel::wg::releaseThreadBuffers();
      if (auto* r = tamsel::dns::Resolver::of(io->get_executor())) r->releaseIdle();
      tamsel::net::releaseHandlerCache();
      tamsel::net::releaseThreadCache();
      tamsel::net::trimThreadHeap();
      tamsel::net::releaseThreadStack();
      if (--*left > 0) return;
      auto round = std::make_shared<poolRound>();
      for (size_t i = 0; i < kBlockingThreads; ++i)
        asio::post(blockingPool(), [round] {
          tamsel::net::releaseHandlerCache();
          tamsel::net::releaseThreadCache();
          tamsel::net::trimThreadHeap();
          tamsel::net::releaseThreadStack();
          std::unique_lock lk(round->mu);
          if (++round->arrived == kBlockingThreads) round->cv.notify_all();
          round->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return round->arrived >= kBlockingThreads; });
          if (round->trimmed) return;
          round->trimmed = true;
          lk.unlock();
          ::malloc_trim(0);
          tamsel::net::endHeapHandBack();
        });
    });
}

void Pellar::logAccess(model::LogEntry e) {
  bool due;
  {
    // The lock is held only for a push or a take: a producer that finds it taken tries again a
    // few times before it sleeps on it, which spares both sides a system call.
    std::unique_lock lk(logMu, std::try_to_lock);
    for (int i = 0; !lk && i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      (void)lk.try_lock();
    }
    if (!lk) lk.lock();
    if (logq.size() >= kLogQueue) return;  // full: dropped without notice
    logq.push_back(std::move(e));
    due = logq.size() == shipWakeAt;  // once per batch; otherwise the shipper's tick takes it
  }
  if (due) logCv.notify_one();
}

std::vector<model::LogEntry> Pellar::drainLogs() {
  std::lock_guard lk(logMu);
  std::vector<model::LogEntry> out;
  out.swap(logq);
  return out;
}

bool Pellar::sleepFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(logMu);
  return !sleepCv.wait_for(lk, d, [&] { return stopping; });
}

void Pellar::reportSoon() {
  {
    std::lock_guard lk(soonMu);
    if (soonWaiting) return;  // the waiting report has not read the state yet: it carries this change
    soonWaiting = true;
  }
  asio::post(*blocking_, [this] {
    std::lock_guard rlk(reportMu);
    {
      std::lock_guard lk(soonMu);
      soonWaiting = false;
    }
    reportLocked();
  });
}

Result<std::optional<model::EdgeConfig>> Pellar::fetchConfig(const net::Context& stop) {
  int64_t v;
  {
    std::lock_guard lk(mu);
    v = version;
  }
  tamsel::http::Request req;
  req.url = cfg_.Corvane + "/edge/config?v=" + std::to_string(v);
  req.headers = {{"Authorization", "Bearer " + cfg_.Token}};
  req.timeout = kRequestLimit;
  req.maxBody = kConfigMax;
  req.maxErrorBody = kErrBodyMax;
  auto res = http_->Do(req, stop);
  if (!res) return tamsel::fail(res.error());
  if (res->status == 204) return std::optional<model::EdgeConfig>();
  if (res->status == 200) {
    auto c = model::decodeEdgeConfig(res->body);
    const bool big = res->body.size() > kTrimAfter;
    std::string().swap(res->body);
    // The text and its parse tree are gone: hand their pages back rather than keep the peak, and
    // again once the apply that follows has freed what the document replaces.
    if (big) ::malloc_trim(0);
    bigConfig_.store(big);
    if (!c) return tamsel::fail(c.error());
    return std::optional<model::EdgeConfig>(std::move(*c));
  }
  std::string_view body(res->body);
  body = body.substr(0, kErrBodyMax);
  return tamsel::fail("corvane said " + std::to_string(res->status) + ": " + trim(body));
}

Status Pellar::Run(net::Context stop) {
  ctx_ = stop;
  {
    std::lock_guard lk(logMu);
    stopping = false;
  }
  auto wake = stop.onDone([this] {
    {
      std::lock_guard lk(logMu);
      stopping = true;
    }
    logCv.notify_all();
    sleepCv.notify_all();
  });
  tamsel::log::logf("pellar started; WireGuard public key " + wgPub_ + ", UDP " + cfg_.TunnelAddr);
  if (tr) {
    loops_.emplace_back([this, stop] { tr->run(stop); });
    tamsel::log::logf("serving http/https with Traefik (" + cfg_.Traefik.Path + ")");
  }
  loops_.emplace_back([this] { reportLoop(); });
  loops_.emplace_back([this] { retryLoop(); });
  loops_.emplace_back([this] { shipLogs(); });
  loops_.emplace_back([this] { mailCheckLoop(); });

  while (!stop.done()) {
    auto c = fetchConfig(stop);
    if (stop.done()) break;
    if (!c) {
      tamsel::log::logf("config: " + c.error().msg);
      sleepFor(kPollRetry);
      continue;
    }
    if (*c) apply(std::make_shared<const model::EdgeConfig>(std::move(**c)));
  }
  stopAll();
  return {};
}

void Pellar::stopAll() {
  std::lock_guard lk(mu);
  for (auto& [k, l] : listeners) l->close();
  listeners.clear();
  for (auto& [id, ms] : maps) ms->stop();
  maps.clear();
  liveStates.clear();
  if (tun) tun->Close();
  tun.reset();
  publishDialView(std::make_shared<const DialView>());
}

void Pellar::retryLoop() {
  while (sleepFor(kRetryEvery)) {
    std::shared_ptr<const model::EdgeConfig> cfg;
    bool due = false;
    {
      std::lock_guard lk(mu);
      for (auto& [id, text] : status)
        if (!text.empty()) due = true;
      if (!due)
        for (auto& [host, state] : acme.certs)
          if (state.rfind("error", 0) == 0) due = true;
      cfg = last;
    }
    if (due && cfg) apply(std::move(cfg));
  }
}

}  // namespace pellar
