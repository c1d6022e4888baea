// The agent object. Pellar owns every piece of live state for the life of the process: the
// per-mapping states, the listeners, the tunnel, the log queue and the caches, and the locks that
// guard them. The control loops (configuration poll, report loop, retry loop, log shipper) run on
// threads of their own and do blocking control-plane requests; all traffic runs as coroutines on
// the I/O threads.
//
// Lock order: Pellar::mu is taken before a listener's mu, a mapState's mu, the Traefik manager's
// mu or a tunnel Device's lock, never while one of those is held; reportMu before dockerMu;
// mailMu and sts.mu are taken alone; nothing else nests.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pellar/config.h"
#include "pellar/mail.h"

#include "pellar/gate.h"
#include "pellar/mapstate.h"
#include "tamsel/model/model.h"
#include "tamsel/net/context.h"
#include "tamsel/result.h"
#include "tamsel/wg/keyfile.h"

namespace tamsel::log {
class Batch;
}

namespace tamsel::http {
class Client;
class Certificate;
struct ClientHelloInfo;
}
namespace tamsel::netstack {
class Listener;
}
namespace tamsel::wg {
class Device;
}
namespace tamsel::acme {
class Manager;
struct Certificate;
}

namespace pellar {

namespace model = tamsel::model;
namespace net = tamsel::net;
using tamsel::Result;
using tamsel::Status;

class listener;
class traefikMgr;

// The listening sockets of a replaced UDP listener, duplicated for its successor on the same
// address: the successor serves them at once instead of binding the address again, which would
// fail while the old sockets' threads are still busy and have not closed them. Unused ones are
// closed.
struct handedSockets {
  std::vector<int> fds;
  handedSockets() = default;
  handedSockets(handedSockets&& o) noexcept : fds(std::exchange(o.fds, {})) {}
  handedSockets& operator=(handedSockets&& o) noexcept;
  ~handedSockets();
};

// An I/O context whose end can be taken in two steps across several contexts: a connection's
// pending operation on one context may hold a socket of another, so every context is shut down
// (pending work destroyed) before any is destroyed.
class IoContext : public boost::asio::io_context {
 public:
  IoContext() : boost::asio::io_context(1) {}
  using boost::asio::io_context::destroy;
  using boost::asio::io_context::shutdown;
};

// What a dial needs to know of the configuration, published whole by each apply so that traffic
// never waits for the agent's lock.
struct DialView {
  std::set<std::string> local;                 // sites reached directly
  std::map<std::string, std::string> peerIP;   // site ID -> tunnel address
  std::shared_ptr<tamsel::wg::Device> tun;     // the tunnel device, held by each dial that uses it
};

// Hashes std::string and std::string_view alike, so that maps keyed by text are searched with a
// view without building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Our own time limits and sizes.
inline constexpr auto kRequestLimit = std::chrono::seconds(40);  // every control-plane request
inline constexpr auto kPollRetry = std::chrono::seconds(3);      // after a failed poll
inline constexpr auto kRetryEvery = std::chrono::seconds(20);    // re-apply while something failed
inline constexpr auto kReportEvery = std::chrono::seconds(20);
inline constexpr auto kShipEvery = std::chrono::seconds(3);
inline constexpr size_t kLogQueue = 5000;
inline constexpr size_t kShipBatch = 200;
inline constexpr size_t kShipKeepMax = 20000;
inline constexpr size_t kErrBodyMax = 512;                    // of an error answer, the part read
inline constexpr size_t kConfigMax = size_t{64} << 20;          // a larger configuration is refused
inline constexpr size_t kTrimAfter = size_t{1} << 20;           // memory is handed back after larger ones
inline constexpr size_t kBlockingThreads = 4;  // the pool for work kept off the I/O threads (signing, freeing large states)
inline constexpr int64_t kBurstSessions = 32;  // connections or mail sessions at once that make a burst
inline constexpr size_t kSocketStates = 256;  // sockets' reactor state made at start, over all I/O threads (32 each at least)
inline constexpr auto kDockerCache = std::chrono::seconds(15);
inline constexpr auto kDockerLimit = std::chrono::seconds(5);
inline constexpr size_t kOpenInParallelFrom = 64;  // new listeners in one apply
inline constexpr size_t kOpenWorkers = 4;          // threads that open them, at most one per I/O thread
inline constexpr int64_t kPerThreadListeners = 64;  // TCP listeners with a socket per I/O thread, at most
inline constexpr auto kWarmLimit = std::chrono::seconds(120);       // one certificate warm-up
inline constexpr auto kWarmAfterError = std::chrono::minutes(3);    // a failed name is warmed again after
inline constexpr auto kWarmAfterValid = std::chrono::hours(12);     // any other name after
inline constexpr const char* kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kLetsEncryptStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr const char* kCertRequesting = "requesting\u2026";

// The built-in certificates: the manager and what the agent knows of each host name.
struct acmeState {
  std::shared_ptr<tamsel::acme::Manager> mgr;  // none until the first configuration is applied
  std::string email;                            // the manager was built with these two
  bool staging = false;
  std::map<std::string, std::chrono::steady_clock::time_point> tried;  // when warming last started
  std::map<std::string, std::string> certs;  // status text per host name
};

class Pellar {
 public:
  static Result<std::unique_ptr<Pellar>> New(Config cfg);
  ~Pellar();

  // Blocks until stop fires; returns no error after a clean stop.
  Status Run(net::Context stop);

  // --- used by the traffic paths ---
  void logAccess(model::LogEntry e);  // never waits; drops when the queue is full
  // The I/O contexts, one per thread: each connection, session and loop lives on one of them
  // (taken in turn) and never moves, so its operations need no lock.
  boost::asio::io_context& io();
  size_t ioCount() const { return ios_.size(); }
  boost::asio::io_context& ioAt(size_t i) { return *ios_[i % ios_.size()]; }
  size_t nextIo() { return nextIo_.fetch_add(1, std::memory_order_relaxed) % ios_.size(); }  // in turn
  // Relayed TCP connections each I/O thread serves. A listener with a socket per thread serves a
  // connection on the thread that accepted it (own), unless another carries clearly fewer.
  size_t lightestIo(size_t own) const;
  // The thread's most relays at once since its last burst ended: when a thread that served at
  // least kBurstSessions at once has none left, the burst is over and memory goes back.
  void relayStarted(size_t i) {
    const int64_t n = ioLoad_[i].n.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > ioLoad_[i].peak.load(std::memory_order_relaxed)) ioLoad_[i].peak.store(n, std::memory_order_relaxed);
  }
  void relayEnded(size_t i) {
    if (ioLoad_[i].n.fetch_sub(1, std::memory_order_relaxed) != 1 || ioLoad_[i].peak.load(std::memory_order_relaxed) < kBurstSessions) return;
    ioLoad_[i].peak.store(0, std::memory_order_relaxed);
    burstEnded();
  }
  // UDP sessions: each loads the thread that reads its client's datagrams (the kernel's choice of
  // the listener's sockets) and the thread that serves its target's replies, which is ours to
  // choose: the one carrying the fewest sessions' halves, the reader's next thread on a tie, so
  // that an uneven spread of clients over the sockets is evened out. Returns that thread.
  size_t udpSessionStarted(size_t reader);
  void udpSessionEnded(size_t reader, size_t replies) {
    ioLoad_[reader % ios_.size()].udp.fetch_sub(1, std::memory_order_relaxed);
    ioLoad_[replies].udp.fetch_sub(1, std::memory_order_relaxed);
  }
  // Listeners with a socket per I/O thread: few, so that many mappings cost few descriptors.
  bool takeSocketPerThread();
  void dropSocketPerThread() { perThreadListeners_.fetch_sub(1, std::memory_order_relaxed); }
  const net::Context& ctx() const { return ctx_; }
  // The blocking pool: one-off reports, and CPU-heavy steps of a connection (DKIM signing) that
  // would otherwise hold up every other connection of its I/O thread.
  boost::asio::thread_pool& blockingPool() { return *blocking_; }
  // One status report from a background thread (after an apply, a health change, a certificate
  // result). Requests fold: while one report is in flight at most one more waits, and it carries
  // every change asked for until it starts.
  void reportSoon();

  // The access gate's inputs from the configuration (read under mu) and the mapping's epoch.
  gateKeys gateKeysFor(const mapState& ms);
  // The certificate for one handshake of an "https" listener.
  Result<std::shared_ptr<const tamsel::http::Certificate>> getCert(const tamsel::http::ClientHelloInfo& hello);

  // Opens one connection to a target: directly for a local site, otherwise through the tunnel.
  boost::asio::awaitable<Result<Dialed>> dialTarget(std::string siteID, std::string host, int64_t port,
                                                   std::string proto);

  // --- mail egress (mail.h) ---
  // Serves the mail egress protocol on a listener until accepting fails.
  boost::asio::awaitable<void> serveMail(MailAccept accept);
  boost::asio::awaitable<void> serveMail(boost::asio::ip::tcp::acceptor& l);
  // Serves one site connection to its end and closes it.
  boost::asio::awaitable<void> handleMail(net::ConnPtr c);
  bool mailRateOK(const model::MailPolicy& p);
  bool mailRateAt(const model::MailPolicy& p, std::chrono::steady_clock::time_point now);  // tests: a chosen clock
  // Drops the sends that have left the window, and the storage a busier minute left: a policy
  // without sends in the last minute holds nothing. At each tick of the log shipper.
  void pruneMailRates(std::chrono::steady_clock::time_point now);
  boost::asio::awaitable<std::expected<std::vector<MailHost>, smtpErr>> lookupMail(std::string domain);
  boost::asio::awaitable<std::optional<STSPolicy>> stsFor(std::string domain);
  boost::asio::awaitable<Result<std::vector<std::string>>> lookupTXT(std::string name);
  // Readiness: one run over every policy, then a report.
  boost::asio::awaitable<void> runMailChecks();
  boost::asio::awaitable<model::MailCheck> mailCheck(model::MailPolicy p);
  boost::asio::awaitable<std::map<std::string, std::string>> checkDKIM(std::vector<model::DKIMSigner> signers);
  void startMailChecks();  // a run in a task of its own

  // --- the reconcile and the report ---
  void apply(const model::EdgeConfig& cfg);
  void apply(std::shared_ptr<const model::EdgeConfig> cfg);  // kept as `last` without a copy
  void report();
  Result<std::optional<model::EdgeConfig>> fetchConfig(const net::Context& stop);

  // --- built-in certificates ---
  void configureACME(const std::string& email, bool staging);  // caller holds mu
  tamsel::Status hostPolicy(const std::string& name);          // takes mu
  // The built-in certificates' answer to one handshake (getCert without an embedder's source):
  // a cached certificate, one issued on the spot (the handshake waits, within the manager's
  // limit), or the validation certificate.
  Result<std::shared_ptr<const tamsel::http::Certificate>> acmeCert(const tamsel::http::ClientHelloInfo& hello);
  // Before the TLS handshake of an "https" connection: peeks at the ClientHello (nothing is
  // consumed) and, when its name has no certificate yet, waits for the issuance without holding
  // the I/O thread, so that the handshake's certificate callback answers at once.
  boost::asio::awaitable<void> certReady(boost::asio::ip::tcp::socket& s);
  void warmCerts(const std::vector<model::Mapping>& mappings);  // caller holds mu
  // For tests: the clock of the warm-up windows, and how many warm tasks were started.
  void setCertClock(std::function<std::chrono::steady_clock::time_point()> now) { certNow_ = std::move(now); }
  uint64_t warmStarts() const { return warmStarts_.load(); }

  const Config& config() const { return cfg_; }
  const std::string& publicKey() const { return wgPub_; }

  // For tests: the log shipper's tick (set before Run), and how often the shipper has woken.
  void setShipTick(std::chrono::steady_clock::duration d) { shipEvery_ = d; }
  // For tests: how tunnel devices are made (private key, tunnel address, UDP port); set before
  // the first apply. By default tamsel::wg::Device::New.
  using DeviceMaker = std::function<Result<std::shared_ptr<tamsel::wg::Device>>(const std::string& key,
                                                                                const std::string& ip, int64_t port)>;
  void setDeviceMaker(DeviceMaker m) { makeDevice_ = std::move(m); }
  // For tests: how often the mail readiness checks were started by a policy change.
  int mailCheckStarts() const { return mailCheckStarts_.load(); }
  uint64_t shipperWakes() const { return shipWakes.load(std::memory_order_relaxed); }
  // For tests: the records waiting in the log queue, oldest first.
  std::vector<model::LogEntry> queuedLogs() {
    std::lock_guard lk(logMu);
    return {logq.begin(), logq.end()};
  }
  // For tests: takes every record waiting in the log queue.
  std::vector<model::LogEntry> drainLogs();

 private:
  explicit Pellar(Config cfg);
  friend class listener;
  class mailCount;
  // After a burst of connections or mail sessions: memory back to the system right away, and
  // again after the log shipper's next tick, unless another burst has ended meanwhile.
  void burstEnded();
  // Freed memory back to the system: the tunnel device and each I/O thread give back their
  // buffers (and an idle resolver channel), each I/O thread and each thread of the blocking pool empties its allocator cache,
  // then the heaps are trimmed, off the I/O threads.
  void handBackMemory();
  friend struct mapState;
  friend class traefikMgr;

  // reconcile
  std::shared_ptr<mapState> newMapState(std::string sig, const model::Mapping& m);  // caller holds mu
  void startHealth(const std::shared_ptr<mapState>& ms);  // its health loop, unless it has none
  // A listener for key: the open one kept with the new set, or else closed (false); then new
  // ones opened for the rest, and each result recorded (the log line, or the status texts).
  struct pendingListener {
    std::string key;
    std::vector<std::shared_ptr<mapState>> set;
    int64_t off;
    bool redirect;
    handedSockets handed;  // a replaced listener's sockets, for the new one on the same address
  };
  bool keepListener(const std::string& key, const std::vector<std::shared_ptr<mapState>>& set, int64_t off,
                    bool redirect, handedSockets& handed);  // caller holds mu
  // Accept tasks of a large batch of new TCP listeners, by I/O thread: started once the agent's
  // lock is released (the sockets queue connections meanwhile).
  using listenerStarts = std::vector<std::pair<boost::asio::io_context::executor_type, std::vector<std::shared_ptr<listener>>>>;
  listenerStarts openListeners(std::vector<pendingListener>& pending);  // caller holds mu
  void recordOpen(const std::string& key, const std::vector<std::shared_ptr<mapState>>& set, int64_t off,
                  bool redirect, const Result<std::shared_ptr<listener>>& l, tamsel::log::Batch& log);  // caller holds mu
  void configureTunnel(const model::EdgeConfig& cfg);                           // caller holds mu
  void configureMail(const model::EdgeConfig& cfg);                             // caller holds mu
  void makeMailThreadState();                                                   // caller holds mu
  boost::asio::awaitable<void> serveTunnelMail(std::shared_ptr<tamsel::wg::Device> dev,
                                               std::unique_ptr<tamsel::netstack::Listener> l);
  std::string certStatus(const model::Mapping& m);                             // caller holds mu
  void stopAll();

  void reportLocked();  // caller holds reportMu

  // loops
  void reportLoop();
  void mailCheckLoop();
  void retryLoop();
  void shipLogs();
  bool sleepFor(std::chrono::steady_clock::duration d);  // false when the stop signal fired
  bool flushLogs(std::vector<model::LogEntry>& batch);  // false when the POST got no answer
  Status postJSON(const std::string& path, std::string body);  // any HTTP answer is delivery
  std::optional<model::List<model::Container>> containers();

  // The settings and identity, written once.
  Config cfg_;
  std::string wgKey_;
  std::string wgPub_;
  std::unique_ptr<tamsel::http::Client> http_;
  net::Context ctx_;

  // The I/O threads run every traffic coroutine, one context each; the blocking pool runs one-off
  // reports.
  std::vector<std::unique_ptr<IoContext>> ios_;
  std::atomic<size_t> nextIo_{0};
  struct alignas(64) ioLoad {
    std::atomic<int64_t> n{0};
    std::atomic<int64_t> peak{0};
    std::atomic<int64_t> udp{0};  // halves of UDP sessions (udpSessionStarted)
  };
  std::unique_ptr<ioLoad[]> ioLoad_;  // by I/O thread
  std::atomic<int64_t> perThreadListeners_{0};
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::vector<std::thread> ioThreads_;
  std::vector<std::thread> loops_;

 public:
  std::mutex mu;  // guards the fields below, up to the next blank line
  int64_t version = 0;
  std::shared_ptr<const model::EdgeConfig> last;
  std::shared_ptr<tamsel::wg::Device> tun;  // the tunnel device; none while there is no tunnel
  std::string tunIP;                        // the address tun was last created with
  std::map<std::string, std::string> peerIP;  // site ID -> tunnel address
  std::map<std::string, model::MailPolicy> mail;  // mail egress policies by ID
  std::string mailSig;                            // mailPolicySig(mail) as of the last change
  bool mailThreadsReady_ = false;                 // makeMailThreadState has run
  std::shared_ptr<const DKIMKeys> dkimKeys = std::make_shared<DKIMKeys>();  // of the policies in mail
  std::set<std::string> local;
  std::string authKey;
  std::string dashboard;
  std::unordered_map<std::string, std::shared_ptr<mapState>, TextHash, std::equal_to<>> maps;  // by mapping ID
  std::unordered_map<std::string, std::shared_ptr<listener>, TextHash, std::equal_to<>> listeners;  // by listen key
  std::vector<std::weak_ptr<listener>> opened;  // every listener ever opened, for the agent's end
  std::vector<std::shared_ptr<mapState>> liveStates;  // the state of each entry of last->Mappings (none when shadowed)
  std::map<std::string, std::string> status;
  acmeState acme;
  std::map<std::string, model::MailCheck> mailChecks;

  // Traefik mode only: the manager of the Traefik process (written once by New).
  std::shared_ptr<traefikMgr> tr;

  std::mutex mailMu;  // guards mailRate; held for one rate check
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> mailRate;  // policy ID -> sends of the last minute
  stsCache sts;  // MTA-STS policies by recipient domain (its own lock)

  std::atomic<std::shared_ptr<const DialView>> dialView{std::make_shared<const DialView>()};
  // Bumped after each new view: a reader that keeps what it took from the view (a listener's
  // direct plan) loads the view again only when this has changed.
  std::atomic<uint64_t> dialViewGen{0};
  void publishDialView(std::shared_ptr<const DialView> v) {
    dialView.store(std::move(v));
    dialViewGen.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int64_t> udpSessions{0};  // live UDP sessions of every listener (cap: Config::UDPSessions)
  std::atomic<int64_t> udpRefused{0};   // new UDP clients refused by a session cap, ever

 private:
  std::mutex logMu;  // guards logq; held only to push or pop
  std::condition_variable logCv;   // wakes the shipper: a batch is due, or the stop
  std::condition_variable sleepCv; // wakes the sleeping report and retry loops at the stop
  // The queue's storage and the shipper's are swapped at each take, so that in the steady state a
  // record costs no allocation on the I/O thread and no free of that thread's memory on the shipper's.
  std::vector<model::LogEntry> logq;
  bool stopping = false;  // guarded by logMu: wakes the shipper and the sleeping loops
  size_t shipWakeAt = kShipBatch;  // guarded by logMu: queued records at which the shipper wants waking
  std::chrono::steady_clock::duration shipEvery_ = kShipEvery;
  std::atomic<uint64_t> shipWakes{0};
  DeviceMaker makeDevice_;
  std::atomic<int> mailCheckStarts_{0};
  std::atomic<int> mailOpen_{0};  // mail sessions open now
  std::atomic<int> mailPeak_{0};  // the most open at once since memory was last handed back
  std::atomic<uint64_t> bursts_{0};  // bursts ended; the later hand-back waits for its burst to be the last
  std::atomic<bool> ending_{false};  // the agent is being destroyed: no hand-back is started

  // Warm tasks, one thread each: held until they end, cancelled and joined at the agent's end.
  struct warmTask {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> over;
    net::CancelFunc cancel;
  };
  void startWarm(const std::string& name);  // caller holds mu
  void endWarming();  // the agent's end: stops the warm tasks and the manager
  std::mutex warmMu;  // guards warms; taken after mu or alone
  std::list<warmTask> warms;
  std::function<std::chrono::steady_clock::time_point()> certNow_ = [] { return std::chrono::steady_clock::now(); };
  std::atomic<uint64_t> warmStarts_{0};
  // The manager's certificates in the HTTP server's form, made once per certificate.
  std::mutex tlsMu;  // guards tlsForms; taken alone
  std::map<const tamsel::acme::Certificate*, std::pair<std::weak_ptr<const tamsel::acme::Certificate>,
                                                       std::shared_ptr<const tamsel::http::Certificate>>>
      tlsForms;

  std::atomic<bool> bigConfig_{false};  // the configuration last fetched was larger than kTrimAfter

  std::mutex reportMu;  // one report at a time
  std::mutex soonMu;    // guards soonWaiting
  bool soonWaiting = false;  // a one-off report is posted and has not started collecting yet
  std::mutex dockerMu;  // guards dockerAt and dockerList
  std::optional<std::chrono::steady_clock::time_point> dockerAt;
  std::optional<model::List<model::Container>> dockerList;
};

// The port of a "host:port" text; 0 when it cannot be split or the port is not decimal.
int64_t tunnelPort(std::string_view address);
// The mail policy signature: what, of the policies, the readiness checks depend on.
// Reads the key file, or creates it with a new key when it is missing, unreadable or blank.
using tamsel::wg::loadOrCreateKey;
// The listen key of a mapping on port p: "tcp|host:port" / "udp|host:port".
std::string listenKey(const model::Mapping& m, int64_t port);
// The machine's addresses: no loopback, no link-local, sorted; [] when none.
model::List<std::string> localIPs();

}  // namespace pellar
