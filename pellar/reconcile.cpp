// The reconcile: one configuration in, live objects out. Mapping states are kept while their
// signature (the mapping's JSON without its access epoch) is unchanged; mappings are grouped by
// listen key into bind sets (one per port of a range, with the port's offset) and redirect sets;
// listeners are kept, replaced, opened or closed by key; one report follows.
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "tamsel/log/log.h"
#include "tamsel/net/conn.h"

namespace pellar {

namespace asio = boost::asio;

namespace {
constexpr int64_t kPortMin = 1;
constexpr int64_t kPortMax = 65535;

// The status text of a mapping whose ports do not all lie in 1-65535; empty when they do.
std::string portBoundsError(const model::Mapping& m) {
  const int64_t lastPort = m.LastPort();
  if (m.Port >= kPortMin && lastPort <= kPortMax) return {};
  if (lastPort > m.Port && m.PortEnd != 0)  // an absent end (0) names no range, even below port 0
    return "port range " + std::to_string(m.Port) + "-" + std::to_string(lastPort) + " is out of bounds";
  return "port " + std::to_string(m.Port) + " is out of bounds";
}

std::string signature(const model::Mapping& m) {
  auto bare = m;
  bare.AuthEpoch = 0;
  return model::encode(bare);
}

// Whether a live state serves the mapping m unchanged (the epoch aside). Equal records write
// equal signatures, so the encoding is needed only when the records differ, where two texts with
// different invalid UTF-8 may still write the same bytes.
bool sameService(const mapState& ms, const model::Mapping& m) {
  if (ms.m.AuthEpoch == m.AuthEpoch) {
    if (ms.m == m) return true;
  } else {
    auto c = m;
    c.AuthEpoch = ms.m.AuthEpoch;
    if (ms.m == c) return true;
  }
  return ms.sig == signature(m);
}
}  // namespace

std::string listenKey(const model::Mapping& m, int64_t port) {
  return std::string(m.Proto == "udp" ? "udp|" : "tcp|") + net::joinHostPort(m.BindIP, port);
}

std::shared_ptr<mapState> Pellar::newMapState(std::string sig, const model::Mapping& m) {
  auto ms = std::make_shared<mapState>();
  auto [ctx, cancel] = net::withCancel(ctx_);
  ms->b = this;
  ms->m = m;
  ms->sig = std::move(sig);
  ms->ctx = ctx;
  ms->cancel = cancel;
  ms->health.assign(m.Targets.size(), model::TargetHealth{true, "not checked yet"});
  if (m.Proto != "udp" && m.HealthSeconds != -1) {
    asio::co_spawn(io(), ms->healthLoop(), asio::detached);
  }
  return ms;
}

void mapState::stop() { cancel(); }

void Pellar::configureTunnel(const model::EdgeConfig& cfg) {
  // The sites' tunnel addresses are known from the configuration; the user-space WireGuard device
  // that would carry them is brought up here once the tunnel is built. Without it, tun stays
  // false and dialing refuses targets behind sites with "site is not connected".
  peerIP.clear();
  for (auto& p : cfg.Peers) peerIP[p.SiteID] = p.IP;
  tunIP = cfg.TunnelIP;
}

void Pellar::ensureListener(const std::string& key, std::vector<std::shared_ptr<mapState>> set, int64_t off,
                            bool redirect) {
  if (auto it = listeners.find(key); it != listeners.end()) {
    if (it->second->redirect() == redirect && it->second->setMappings(set, off)) return;
    it->second->close();
    listeners.erase(it);
  }
  auto l = listener::open(this, set, off, redirect);
  if (l) {
    listeners[key] = *l;
    std::erase_if(opened, [](auto& w) { return w.expired(); });
    opened.push_back(*l);
    if (off == 0) tamsel::log::logf("listening " + key + " (" + std::to_string(set.size()) + " mapping(s))");
    return;
  }
  tamsel::log::logf("open " + key + ": " + l.error().msg);
  if (redirect) return;
  auto port = key.substr(key.rfind(':') + 1);
  for (auto& ms : set) {
    auto it = status.find(ms->m.ID);
    if (it == status.end() || it->second.empty()) {
      status[ms->m.ID] = "port " + port + ": " + l.error().msg;
    } else if (!it->second.ends_with("(and others)")) {
      it->second += " (and others)";
    }
  }
}

void Pellar::apply(const model::EdgeConfig& cfg) { apply(std::make_shared<const model::EdgeConfig>(cfg)); }

void Pellar::apply(std::shared_ptr<const model::EdgeConfig> next) {
  const model::EdgeConfig& cfg = *next;
  // One mapping per ID: a later entry with the same ID replaces an earlier one, which then takes
  // no part at all (no state, no port).
  std::vector<const model::Mapping*> live;
  live.reserve(cfg.Mappings.size());
  {
    std::unordered_map<std::string_view, size_t> lastAt;
    lastAt.reserve(cfg.Mappings.size());
    for (size_t i = 0; i < cfg.Mappings.size(); ++i) lastAt[cfg.Mappings[i].ID] = i;
    for (size_t i = 0; i < cfg.Mappings.size(); ++i)
      if (lastAt[cfg.Mappings[i].ID] == i) live.push_back(&cfg.Mappings[i]);
  }
  std::shared_ptr<const model::EdgeConfig> previous;  // freed after the lock is released
  {
    std::lock_guard lk(mu);
    if (ctx_.done()) return;  // stopping: a retry that raced the stop sequence opens nothing
    version = cfg.Version;
    previous = std::exchange(last, std::move(next));
    authKey = cfg.AuthKey;
    dashboard = cfg.Dashboard.empty() ? cfg_.Corvane : cfg.Dashboard;
    local = std::set<std::string>(cfg.Local.begin(), cfg.Local.end());

    configureTunnel(cfg);
    auto view = std::make_shared<DialView>();
    view->local = local;
    view->peerIP = peerIP;
    view->tun = tun;
    dialView.store(view);

    // Mapping states: kept while the signature holds; the epoch is always refreshed.
    std::unordered_set<std::string_view> seen;
    seen.reserve(live.size());
    std::vector<std::shared_ptr<mapState>> states;  // beside live
    states.reserve(live.size());
    for (const model::Mapping* m : live) {
      seen.insert(m->ID);
      auto it = maps.find(m->ID);
      if (it != maps.end() && sameService(*it->second, *m)) {
        it->second->epoch.store(m->AuthEpoch);
        states.push_back(it->second);
        continue;
      }
      if (it != maps.end()) it->second->stop();
      auto ms = newMapState(signature(*m), *m);
      ms->epoch.store(m->AuthEpoch);
      states.push_back(ms);
      if (it != maps.end()) {
        it->second = std::move(ms);
      } else {
        maps.emplace(m->ID, std::move(ms));
      }
    }
    for (auto it = maps.begin(); it != maps.end();) {
      if (!seen.count(it->first)) {
        it->second->stop();
        it = maps.erase(it);
      } else {
        ++it;
      }
    }

    // Bind sets, in configuration order, and redirect sets. A mapping whose ports do not all lie
    // in 1-65535 opens nothing and gets one status text.
    status.clear();
    struct bindSet {
      std::vector<std::shared_ptr<mapState>> ms;
      int64_t off = 0;
    };
    std::vector<std::pair<std::string, bindSet>> binds;  // first-seen order
    std::unordered_map<std::string, size_t> bindAt;       // key -> index in binds
    binds.reserve(live.size());
    bindAt.reserve(live.size());
    for (size_t i = 0; i < live.size(); ++i) {
      const model::Mapping& m = *live[i];
      if (auto bad = portBoundsError(m); !bad.empty()) {
        status[m.ID] = std::move(bad);
        continue;
      }
      for (int64_t p = m.Port; p <= m.LastPort(); ++p) {
        auto k = listenKey(m, p);
        auto [it, fresh] = bindAt.try_emplace(k, binds.size());
        if (fresh) binds.push_back({std::move(k), bindSet{{}, p - m.Port}});
        binds[it->second].second.ms.push_back(states[i]);
      }
    }
    std::vector<std::pair<std::string, MapSet>> redirects;
    std::unordered_map<std::string, size_t> redirectAt;
    for (size_t i = 0; i < live.size(); ++i) {
      const model::Mapping& m = *live[i];
      if (m.Proto != "https" || !m.RedirectHTTP || status.count(m.ID)) continue;
      auto k = "tcp|" + net::joinHostPort(m.BindIP, 80);
      if (bindAt.count(k)) continue;
      auto [it, fresh] = redirectAt.try_emplace(k, redirects.size());
      if (fresh) redirects.push_back({std::move(k), {}});
      redirects[it->second].second.push_back(states[i]);
    }

    for (auto it = listeners.begin(); it != listeners.end();) {
      if (!bindAt.count(it->first) && !redirectAt.count(it->first)) {
        it->second->close();
        it = listeners.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [k, set] : binds) ensureListener(k, std::move(set.ms), set.off, false);
    for (auto& [k, set] : redirects) ensureListener(k, std::move(set), 0, true);
  }
  reportSoon();
}

}  // namespace pellar
