// The reconcile: one configuration in, live objects out. Mapping states are kept while their
// signature (the mapping's JSON without its access epoch) is unchanged; mappings are grouped by
// listen key into bind sets (one per port of a range, with the port's offset) and redirect sets;
// listeners are kept, replaced, opened or closed by key; one report follows.
#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "tamsel/log/log.h"
#include "tamsel/net/conn.h"
#include "tamsel/net/spawn.h"

namespace pellar {

namespace asio = boost::asio;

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
    net::spawnHeld(io(), ms, ms->healthLoop());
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

void Pellar::apply(const model::EdgeConfig& cfg) {
  {
    std::lock_guard lk(mu);
    if (ctx_.done()) return;  // stopping: a retry that raced the stop sequence opens nothing
    version = cfg.Version;
    last = std::make_shared<const model::EdgeConfig>(cfg);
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
    std::set<std::string> seen;
    for (auto& m : cfg.Mappings) {
      seen.insert(m.ID);
      auto bare = m;
      bare.AuthEpoch = 0;
      auto sig = model::encode(bare);
      auto it = maps.find(m.ID);
      if (it != maps.end() && it->second->sig == sig) {
        it->second->epoch.store(m.AuthEpoch);
        continue;
      }
      if (it != maps.end()) it->second->stop();
      auto ms = newMapState(std::move(sig), m);
      ms->epoch.store(m.AuthEpoch);
      maps[m.ID] = ms;
    }
    for (auto it = maps.begin(); it != maps.end();) {
      if (!seen.count(it->first)) {
        it->second->stop();
        it = maps.erase(it);
      } else {
        ++it;
      }
    }

    // Bind sets, in configuration order, and redirect sets.
    struct bindSet {
      std::vector<std::shared_ptr<mapState>> ms;
      int64_t off = 0;
    };
    std::vector<std::string> keys;  // first-seen order
    std::map<std::string, bindSet> binds;
    for (auto& m : cfg.Mappings) {
      auto ms = maps[m.ID];
      for (int64_t p = m.Port; p <= m.LastPort(); ++p) {
        auto k = listenKey(m, p);
        auto [it, fresh] = binds.try_emplace(k);
        if (fresh) {
          it->second.off = p - m.Port;
          keys.push_back(k);
        }
        it->second.ms.push_back(ms);
      }
    }
    std::vector<std::string> rkeys;
    std::map<std::string, std::vector<std::shared_ptr<mapState>>> redirects;
    for (auto& m : cfg.Mappings) {
      if (m.Proto != "https" || !m.RedirectHTTP) continue;
      auto k = "tcp|" + net::joinHostPort(m.BindIP, 80);
      if (binds.count(k)) continue;
      auto [it, fresh] = redirects.try_emplace(k);
      if (fresh) rkeys.push_back(k);
      it->second.push_back(maps[m.ID]);
    }

    for (auto it = listeners.begin(); it != listeners.end();) {
      if (!binds.count(it->first) && !redirects.count(it->first)) {
        it->second->close();
        it = listeners.erase(it);
      } else {
        ++it;
      }
    }
    status.clear();
    for (auto& k : keys) ensureListener(k, binds[k].ms, binds[k].off, false);
    for (auto& k : rkeys) ensureListener(k, redirects[k], 0, true);
  }
  reportSoon();
}

}  // namespace pellar
