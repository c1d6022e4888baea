// Traefik mode: the agent runs an external Traefik for the http/https mappings.
//
//   apply --sync--> static.yml / dynamic.yml in <data>/traefik --> Traefik (a supervised child)
//   visitor --> Traefik --forward-auth--> gate listener (127.0.0.1) --> the access gate
//           --> Traefik --> relay of the mapping (127.0.0.1) --> dial --> target
//   Traefik's access.log --tail--> LogEntry records and counters;  probe --> certificate texts
//
// Tasks: run (the agent's lifetime) with the access-log tail and the certificate probe, one
// supervision task at a time, the gate server (on the I/O threads, for the process's life), and
// per mapping one relay accept loop.
//
// Lock order: the agent's mu before traefikMgr::mu; nothing here takes the agent's mu while
// holding traefikMgr::mu.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pellar/config.h"
#include "pellar/mapstate.h"
#include "tamsel/net/context.h"
#include "tamsel/result.h"

namespace tamsel::http {
class ResponseWriter;
struct ServerRequest;
}  // namespace tamsel::http

namespace pellar {

class Pellar;

// Our own time limits and sizes of Traefik mode.
inline constexpr auto kTraefikRestart = std::chrono::seconds(3);
inline constexpr auto kGateHeaderTimeout = std::chrono::seconds(10);
inline constexpr auto kDynamicRepeat1 = std::chrono::seconds(1);
inline constexpr auto kDynamicRepeat2 = std::chrono::seconds(4);
inline constexpr auto kTailEvery = std::chrono::seconds(1);
inline constexpr auto kTailCutoff = std::chrono::seconds(2);
inline constexpr int64_t kTailFirstMax = int64_t{4} << 20;   // at start, only the last 4 MiB are read
inline constexpr int64_t kTailTruncateAt = int64_t{64} << 20;  // the log is emptied past this size
inline constexpr size_t kTailLineMax = size_t{1} << 20;       // a longer line is skipped unread
inline constexpr auto kProbeFirst = std::chrono::seconds(4);
inline constexpr auto kProbeEvery = std::chrono::seconds(30);
inline constexpr auto kCertProbeLimit = std::chrono::seconds(3);
inline constexpr size_t kLogLineMax = size_t{64} << 10;  // a longer output line ends its chunk
inline constexpr int kPrioExact = 5000;
inline constexpr int kPrioWildcard = 2000;
inline constexpr int kPrioGate = 1000;  // added for the gate router
inline constexpr int64_t kAuthBodyMax = 8192;
inline constexpr const char* kLEStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr const char* kDefaultCertCN = "TRAEFIK DEFAULT CERT";

// A JSON tree for the configuration files: objects keep their keys sorted.
struct jsonValue;
using jsonObject = std::map<std::string, jsonValue>;
using jsonArray = std::vector<jsonValue>;
struct jsonValue {
  std::variant<bool, int64_t, std::string, jsonArray, jsonObject> v;
  jsonValue() : v(false) {}
  jsonValue(bool b) : v(b) {}
  jsonValue(int v_) : v(int64_t{v_}) {}
  jsonValue(int64_t v_) : v(v_) {}
  jsonValue(const char* s) : v(std::string(s)) {}
  jsonValue(std::string s) : v(std::move(s)) {}
  jsonValue(jsonArray a) : v(std::move(a)) {}
  jsonValue(jsonObject o) : v(std::move(o)) {}
};
// Two-space indentation, one key or element per line, no final line feed.
std::string encodeIndented(const jsonValue& v);
std::string encodeCompact(const jsonValue& v);

// "ep-" + the bind address with every run of other characters than letters and digits as "_",
// "-" + the port.
std::string epName(std::string_view bindIP, int64_t port);
// The router rule of a host name, and whether it is a wildcard.
std::pair<std::string, bool> hostRule(std::string_view hostname);
// The first element of an X-Forwarded-For value, trimmed.
std::string firstIP(std::string_view xff);
// Writes the tree to path + ".tmp" (mode 0600) and renames it over path; the error text, empty on
// success.
std::string writeJSONAtomic(const std::string& path, const jsonValue& tree);

// Turns what it is given into log lines behind a prefix.
class lineLogger {
 public:
  explicit lineLogger(std::string prefix) : prefix(std::move(prefix)) {}
  size_t Write(std::string_view chunk);  // always takes the whole chunk
  std::string prefix;
};

// One access-log line, as far as it is read.
struct traefikLine {
  std::string StartUTC;
  std::string RouterName;
  std::string ClientHost;
  std::string RequestMethod;
  std::string RequestHost;
  std::string RequestPath;
  int64_t DownstreamStatus = 0;
  int64_t DownstreamSize = 0;
  int64_t RequestSize = 0;
  int64_t DurationNanos = 0;
};
// Decodes one line; fails on anything but a JSON object with fields of the right types.
tamsel::Result<traefikLine> decodeTraefikLine(std::string_view line);

class traefikMgr : public std::enable_shared_from_this<traefikMgr> {
 public:
  // Finds the executable, creates the working directory and opens the gate listener.
  static tamsel::Result<std::shared_ptr<traefikMgr>> newTraefik(Pellar* b, const Config& cfg);
  ~traefikMgr();

  // For the agent's lifetime: the tail and the probe; at the stop, Traefik is stopped.
  void run(tamsel::net::Context stop);
  // One Traefik after another, 3 s apart, until stop fires.
  void supervise(tamsel::net::Context stop);
  // Ends every task of the manager and waits for them (the agent's end).
  void shutdown();

  void setErr(std::string text);
  std::string err();
  std::shared_ptr<mapState> mapByID(std::string_view id);

  // The configuration files from the http/https mappings; restarts Traefik when the static one
  // changed. Called by apply with the agent's mu held.
  void sync(tamsel::net::Context stop, const std::vector<std::shared_ptr<mapState>>& ms, const std::string& acmeEmail,
            bool staging);
  // The gate's key and dashboard, published by apply before sync.
  void setGateKeys(std::string authKey, std::string dashboard);

  // The gate listener's handlers.
  boost::asio::awaitable<void> forwardAuth(tamsel::http::ResponseWriter& w, tamsel::http::ServerRequest& r);
  boost::asio::awaitable<void> gateCallback(tamsel::http::ResponseWriter& w, tamsel::http::ServerRequest& r);

  // Opens the loopback relay of a new mapping state (its port from ports when it is free).
  void startRelay(const std::shared_ptr<mapState>& ms);

  void tailAccessLog(tamsel::net::Context stop);
  void probeCerts(tamsel::net::Context stop);
  std::string probeOne(const std::string& address, const std::string& host);

  const std::string& dir() const { return dir_; }
  int gatePort() const { return gatePort_; }
  std::vector<uint8_t> dynamicBytes();  // for tests: the dynamic file last produced
  int childPid() const { return childPid_.load(); }  // the running Traefik, 0 when none

  traefikMgr(Pellar* b, TraefikConfig cfg, std::string dir);

 private:
  void writeDynamic(const jsonValue& tree);  // caller holds mu
  jsonValue dynamicTree(const std::vector<std::shared_ptr<mapState>>& ms);
  jsonValue staticTree(const std::vector<std::pair<std::string, std::string>>& eps, bool anyHTTPS,
                       const std::string& acmeEmail, bool staging);
  void startSupervision(tamsel::net::Context parent);  // caller holds mu
  // One pass of the tail.
  struct tailState {
    int64_t offset = 0;
    bool first = true;
    uint64_t inode = 0;  // of the file last read: another one is read from its start
    tamsel::model::Time cutoff;
  };
  void tailOnce(tailState& st);
  void useLine(std::string_view text, const tamsel::model::Time& cutoff);
  void probePass();
  void serveGate(std::shared_ptr<void> acceptor);

  Pellar* b_;
  TraefikConfig cfg_;
  std::string dir_;
  int gatePort_ = 0;
  std::atomic<int> childPid_{0};

  struct gateKeysView {
    std::string authKey, dashboard;
  };
  std::atomic<std::shared_ptr<const gateKeysView>> gateKeys_{std::make_shared<const gateKeysView>()};

  std::mutex mu;  // guards the fields below
  std::string staticSig;
  std::optional<tamsel::net::CancelFunc> stop_;
  std::string lastErr;
  std::map<std::string, std::shared_ptr<mapState>, std::less<>> maps;
  std::map<std::string, int, std::less<>> ports;
  std::string dynBytes;
  struct task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<task> supervisors;
  std::optional<tamsel::net::CancelFunc> quit_;  // ends run's tasks at shutdown
  bool shut = false;
};

}  // namespace pellar
