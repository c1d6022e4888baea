// The live state of one mapping: its copy of the Mapping, its stop signal, the health of each
// target, the round-robin position, the traffic counters since the last report and the live
// access epoch. Created and stopped by the reconciler; read by listeners, dialing, health checks
// and the report.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamsel/model/model.h"
#include "tamsel/net/conn.h"
#include "tamsel/net/context.h"

namespace tamsel::http {
class Transport;
}

namespace pellar {

class Pellar;

// Site ports of the tunnel and the dial limits.
inline constexpr auto kTunnelDialLimit = std::chrono::seconds(6);
inline constexpr auto kDirectDialLimit = std::chrono::seconds(8);

struct Dialed {
  tamsel::net::ConnPtr conn;
  bool tunnel = false;  // a TCP stream through the tunnel
};

struct mapState : std::enable_shared_from_this<mapState> {
  Pellar* b = nullptr;
  tamsel::model::Mapping m;  // as it was when this state was created; m.AuthEpoch may be stale
  std::string sig;  // SHA-256 of m's encoding (epoch zeroed): a large mapping is not kept twice
  tamsel::net::Context ctx;  // this mapping's own stop signal
  tamsel::net::CancelFunc cancel;

  std::mutex mu;  // guards health
  std::vector<tamsel::model::TargetHealth> health;

  std::atomic<uint64_t> rr{0};
  std::atomic<int64_t> conns{0};
  std::atomic<int64_t> bytesIn{0};
  std::atomic<int64_t> bytesOut{0};
  std::atomic<int64_t> epoch{0};

  // Traefik mode: the loopback relay that Traefik's service for this mapping points at; set once
  // when the state is made (relayPort 0: no relay could be opened).
  std::shared_ptr<tamsel::net::tcp::acceptor> relayLn;
  int relayPort = 0;
  void closeRelay();  // closes relayLn and waits (bounded) until its port is free

  // Target indexes in the order to try them: healthy first, each list in rotation order.
  std::vector<size_t> order();
  // The first of order() without the rest of it: -1 for a mapping without targets.
  int64_t first();
  // Tries the targets in order (preferred index first when >= 0), adding off to each port.
  boost::asio::awaitable<tamsel::Result<Dialed>> dialOff(std::string proto, int preferred, int64_t off);
  boost::asio::awaitable<tamsel::Result<Dialed>> dial(int preferred) { return dialOff("tcp", preferred, 0); }

  // HTTP mappings: the client transport towards the targets, pooled per target key; made once by
  // initProxy and never changed after.
  std::shared_ptr<tamsel::http::Transport> transport;
  void initProxy();

  // Health checks: one probe of target i, and the loop of rounds.
  boost::asio::awaitable<std::pair<bool, std::string>> check(tamsel::net::Context round, size_t i);
  boost::asio::awaitable<std::pair<bool, std::string>> checkHTTP(tamsel::net::Context round, const tamsel::model::Target& t);
  boost::asio::awaitable<void> healthLoop();

  void stop();
};

}  // namespace pellar
