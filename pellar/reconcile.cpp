// The reconcile: one configuration in, live objects out. Mapping states are kept while their
// signature (the mapping's JSON without its access epoch) is unchanged; mappings are grouped by
// listen key into bind sets (one per port of a range, with the port's offset) and redirect sets;
// listeners are kept, replaced, opened or closed by key; one report follows.
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "tamsel/acme/crypto.h"
#include "tamsel/http/transport.h"
#include "pellar/listener.h"
#include "pellar/traefik.h"
#include "tamsel/wg/device.h"
#include "tamsel/log/log.h"
#include "tamsel/net/conn.h"
#include "tamsel/net/descriptors.h"
#include "tamsel/net/spawn.h"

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

// The digest of m's encoding with the epoch zeroed: equal for records that write equal bytes.
std::string signature(const model::Mapping& m) {
  auto bare = m;
  bare.AuthEpoch = 0;
  return tamsel::acme::sha256(model::encode(bare));
}

// Whether two entries of successive configurations are the same service (the epoch aside).
bool samePlace(const model::Mapping& before, const model::Mapping& m) {
  if (before.AuthEpoch == m.AuthEpoch) return before == m;
  auto c = m;
  c.AuthEpoch = before.AuthEpoch;
  return before == c;
}

// Whether a live state serves the mapping m unchanged (the epoch aside). Equal records write
// equal signatures, so the encoding is needed only when the records differ, where two texts with
// different invalid UTF-8 may still write the same bytes.
bool sameService(const mapState& ms, const model::Mapping& m) { return samePlace(ms.m, m) || ms.sig == signature(m); }

// Texts (mapping IDs, listen keys) to small numbers, for one apply: open addressing over an array
// of numbers, the texts themselves looked up through textOf(number), so that indexing thousands of
// mappings allocates once instead of once per entry.
template <class TextOf>
class TextIndex {
 public:
  TextIndex(size_t expected, TextOf textOf)
      : slots_(std::bit_ceil(std::max<size_t>(16, 2 * expected)), kEmpty), textOf_(std::move(textOf)) {}

  std::optional<uint32_t> find(std::string_view text) const {
    for (size_t i = start(text);; i = (i + 1) & mask()) {
      if (slots_[i] == kEmpty) return std::nullopt;
      if (textOf_(slots_[i]) == text) return slots_[i];
    }
  }
  // Stores v under the text textOf(v), replacing the number stored for an equal text.
  void put(uint32_t v) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    const std::string_view text = textOf_(v);
    for (size_t i = start(text);; i = (i + 1) & mask()) {
      if (slots_[i] == kEmpty) {
        slots_[i] = v;
        ++used_;
        return;
      }
      if (textOf_(slots_[i]) == text) {
        slots_[i] = v;
        return;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  size_t mask() const { return slots_.size() - 1; }
  size_t start(std::string_view text) const { return std::hash<std::string_view>{}(text) & mask(); }
  void grow() {
    std::vector<uint32_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    used_ = 0;
    for (uint32_t v : old)
      if (v != kEmpty) put(v);
  }

  std::vector<uint32_t> slots_;
  size_t used_ = 0;
  TextOf textOf_;
};
}  // namespace

// Appends the listen key "tcp|host:port" / "udp|host:port" (an IPv6 host in brackets) to out.
void appendListenKey(std::string& out, bool udp, std::string_view bindIP, int64_t port) {
  out.append(udp ? "udp|" : "tcp|");
  if (bindIP.find(':') != std::string_view::npos) {
    out.append("[").append(bindIP).append("]");
  } else {
    out.append(bindIP);
  }
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  out.append(":").append(digits, end);
}

std::string listenKey(const model::Mapping& m, int64_t port) {
  std::string k;
  appendListenKey(k, m.Proto == "udp", m.BindIP, port);
  return k;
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
  // Web mappings are served by the built-in reverse proxy, or in Traefik mode through its relay.
  if (tr && m.Web()) {
    tr->startRelay(ms);
  } else if (m.Web()) {
    ms->initProxy();
  }
  return ms;
}

void Pellar::startHealth(const std::shared_ptr<mapState>& ms) {
  if (ms->m.Proto != "udp" && ms->m.HealthSeconds != -1) net::spawnHeld(io(), ms, ms->healthLoop());
}

void mapState::stop() {
  cancel();
  if (transport) transport->closeIdle();
  closeRelay();
}

bool Pellar::keepListener(const std::string& key, const MapSet& set, int64_t off, bool redirect,
                          handedSockets& handed) {
  auto it = listeners.find(key);
  if (it == listeners.end()) return false;
  if (it->second->redirect() == redirect && it->second->setMappings(set, off)) return true;
  // A UDP listener replaced by another on the same address hands it its sockets; any other
  // is closed, and its successor binds the address anew.
  if (it->second->kind() == "udp" && !redirect && set.front()->m.Proto == "udp")
    handed = it->second->closeHandingOver();
  else
    it->second->close();
  listeners.erase(it);
  return false;
}

void Pellar::recordOpen(const std::string& key, const MapSet& set, int64_t off, bool redirect,
                        const Result<std::shared_ptr<listener>>& l, tamsel::log::Batch& log) {
  if (l) {
    listeners[key] = *l;
    // Listeners closed since are dropped from the list now and then, not on every open.
    if (opened.size() >= 2 * listeners.size() + 64) std::erase_if(opened, [](auto& w) { return w.expired(); });
    opened.push_back(*l);
    if (off == 0) log.add("listening " + key + " (" + std::to_string(set.size()) + " mapping(s))");
    return;
  }
  log.add("open " + key + ": " + l.error().msg);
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

Pellar::listenerStarts Pellar::openListeners(std::vector<pendingListener>& pending) {
  // Opening is a handful of system calls per socket: a large batch is shared among a few
  // short-lived threads. Results are recorded in order, so the log reads as if opened one by one.
  if (pending.size() >= kOpenInParallelFrom) {
    size_t sockets = 0;
    for (auto& p : pending) sockets += !p.redirect && p.set.front()->m.Proto == "udp" ? kUDPSocketsPerPort : 1;
    tamsel::net::growDescriptorTable(static_cast<int>(std::min<size_t>(sockets, 1 << 20)));
  }
  // The accept tasks of a large batch start once the caller has released the lock, with one
  // hand-off per I/O thread, rather than waking an I/O thread for each socket while the sockets
  // are still being opened; each socket joins its thread's reactor there.
  const bool batch = pending.size() >= kOpenInParallelFrom;
  std::vector<std::optional<Result<std::shared_ptr<listener>>>> results(pending.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t j; (j = next.fetch_add(1)) < pending.size();) {
      auto& p = pending[j];
      results[j].emplace(listener::open(this, p.set, p.off, p.redirect, !batch, &p.handed));
    }
  };
  const size_t workers = batch ? std::min<size_t>(kOpenWorkers, ioCount()) : 1;
  std::vector<std::thread> helpers;
  for (size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  listenerStarts starts;
  if (batch) {
    for (size_t j = 0; j < pending.size(); ++j) {
      const auto& r = *results[j];
      if (!r || (!pending[j].redirect && pending[j].set.front()->m.Proto == "udp")) continue;
      const auto& ex = (*r)->executor();
      auto it = std::find_if(starts.begin(), starts.end(), [&](const auto& s) { return s.first == ex; });
      if (it == starts.end()) {
        starts.emplace_back(ex, std::vector<std::shared_ptr<listener>>{});
        it = starts.end() - 1;
      }
      it->second.push_back(*r);
    }
  }
  tamsel::log::Batch log;
  for (size_t j = 0; j < pending.size(); ++j)
    recordOpen(pending[j].key, pending[j].set, pending[j].off, pending[j].redirect, *results[j], log);
  return starts;
}

void Pellar::apply(const model::EdgeConfig& cfg) { apply(std::make_shared<const model::EdgeConfig>(cfg)); }

void Pellar::apply(std::shared_ptr<const model::EdgeConfig> next) {
  const model::EdgeConfig& cfg = *next;
  const auto& all = cfg.Mappings;
  // One mapping per ID: a later entry with the same ID replaces an earlier one, which then takes
  // no part at all (no state, no port).
  TextIndex byID(all.size(), [&](uint32_t i) { return std::string_view(all[i].ID); });
  for (uint32_t i = 0; i < all.size(); ++i) byID.put(i);
  std::vector<uint32_t> live;  // indexes into all, in configuration order
  live.reserve(all.size());
  for (uint32_t i = 0; i < all.size(); ++i)
    if (*byID.find(all[i].ID) == i) live.push_back(i);

  std::shared_ptr<const model::EdgeConfig> previous;  // freed after the lock is released
  std::vector<std::shared_ptr<mapState>> fresh;         // new states, whose health checks start last
  listenerStarts starts;                                // new listeners' accept tasks, started last
  {
    std::lock_guard lk(mu);
    if (ctx_.done()) return;  // stopping: a retry that raced the stop sequence opens nothing
    version = cfg.Version;
    previous = std::exchange(last, std::move(next));
    authKey = cfg.AuthKey;
    dashboard = cfg.Dashboard.empty() ? cfg_.Corvane : cfg.Dashboard;
    local = std::set<std::string>(cfg.Local.begin(), cfg.Local.end());

    if (cfg_.Traefik.Path.empty()) configureACME(cfg.AcmeEmail, cfg.AcmeStages);
    configureTunnel(cfg);
    configureMail(cfg);
    auto view = std::make_shared<DialView>();
    view->local = local;
    view->peerIP = peerIP;
    view->tun = tun;
    publishDialView(std::move(view));

    // Mapping states: kept while the signature holds; the epoch is always refreshed. The health
    // checks of new states start once the listeners are in place, so that a large configuration
    // is served first and probed after.
    std::vector<std::shared_ptr<mapState>> states(all.size());  // by index into all
    for (uint32_t i : live) {
      const model::Mapping& m = all[i];
      // Most configurations repeat the last one in the same order: the state at the same place
      // serves m when the previous entry there equals m (its state was made or kept for it).
      if (previous && i < liveStates.size() && liveStates[i] && samePlace(previous->Mappings[i], m)) {
        liveStates[i]->epoch.store(m.AuthEpoch);
        states[i] = std::move(liveStates[i]);
        continue;
      }
      auto it = maps.find(m.ID);
      if (it != maps.end() && sameService(*it->second, m)) {
        it->second->epoch.store(m.AuthEpoch);
        states[i] = it->second;
        continue;
      }
      if (it != maps.end()) it->second->stop();
      auto ms = newMapState(signature(m), m);
      ms->epoch.store(m.AuthEpoch);
      states[i] = ms;
      fresh.push_back(ms);
      if (it != maps.end()) {
        it->second = std::move(ms);
      } else {
        maps.emplace(m.ID, std::move(ms));
      }
    }
    // Every live ID has its state now; any further entry is a mapping that went away.
    for (auto it = maps.begin(); maps.size() > live.size() && it != maps.end();) {
      if (!byID.find(it->first)) {
        it->second->stop();
        it = maps.erase(it);
      } else {
        ++it;
      }
    }

    // Listen keys: the bind sets in configuration order (one key per port of a range, the offset
    // from the mapping that first produced it), then the redirect sets. A mapping whose ports do
    // not all lie in 1-65535 opens nothing and gets one status text.
    status.clear();
    struct listenSet {
      uint32_t at, len;  // the key's text in keyText
      int64_t off;
      bool redirect;
      uint32_t first = 0, count = 0;  // its mappings: members[first, first + count)
    };
    std::string keyText;
    std::vector<listenSet> sets;
    sets.reserve(live.size());
    TextIndex byKey(live.size(), [&](uint32_t k) { return std::string_view(keyText).substr(sets[k].at, sets[k].len); });
    std::vector<std::pair<uint32_t, uint32_t>> joins;  // (set, mapping index), in configuration order
    joins.reserve(live.size());
    // The set for the key that was appended to keyText at `at`; a new one when the key is new.
    auto setFor = [&](size_t at, int64_t off, bool redirect) -> std::optional<uint32_t> {
      auto k = byKey.find(std::string_view(keyText).substr(at));
      if (k) {
        keyText.resize(at);
        if (sets[*k].redirect != redirect) return std::nullopt;  // a redirect where a bind set listens
        return k;
      }
      sets.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(keyText.size() - at), off, redirect});
      byKey.put(static_cast<uint32_t>(sets.size() - 1));
      return static_cast<uint32_t>(sets.size() - 1);
    };
    std::vector<std::shared_ptr<mapState>> traefikSet;  // Traefik mode: the http/https mappings
    for (uint32_t i : live) {
      const model::Mapping& m = all[i];
      if (tr && m.Web()) {
        traefikSet.push_back(states[i]);
        continue;
      }
      if (auto bad = portBoundsError(m); !bad.empty()) {
        status[m.ID] = std::move(bad);
        continue;
      }
      for (int64_t p = m.Port; p <= m.LastPort(); ++p) {
        const size_t at = keyText.size();
        appendListenKey(keyText, m.Proto == "udp", m.BindIP, p);
        joins.push_back({*setFor(at, p - m.Port, false), i});
      }
    }
    for (uint32_t i : live) {
      const model::Mapping& m = all[i];
      if (tr || m.Proto != "https" || !m.RedirectHTTP || status.count(m.ID)) continue;
      const size_t at = keyText.size();
      appendListenKey(keyText, false, m.BindIP, 80);
      if (auto k = setFor(at, 0, true)) joins.push_back({*k, i});
    }
    // Each set's mappings side by side, in configuration order.
    for (auto& [k, i] : joins) sets[k].count++;
    for (uint32_t k = 0, at = 0; k < sets.size(); at += sets[k].count, ++k) sets[k].first = at;
    std::vector<uint32_t> members(joins.size());
    {
      std::vector<uint32_t> fill(sets.size(), 0);
      for (auto& [k, i] : joins) members[sets[k].first + fill[k]++] = i;
    }
    auto keyOf = [&](const listenSet& ls) { return std::string_view(keyText).substr(ls.at, ls.len); };

    // The open listener of each set, if any; the others are closed first (their ports may be
    // what a new listener binds), and when every open one is wanted none needs looking at.
    std::vector<listener*> current(sets.size(), nullptr);
    size_t wanted = 0;
    for (size_t k = 0; k < sets.size(); ++k) {
      if (auto it = listeners.find(keyOf(sets[k])); it != listeners.end()) {
        current[k] = it->second.get();
        ++wanted;
      }
    }
    for (auto it = listeners.begin(); wanted < listeners.size() && it != listeners.end();) {
      if (!byKey.find(it->first)) {
        it->second->close();
        it = listeners.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<pendingListener> pending;  // opened once every old listener is kept or closed
    for (size_t k = 0; k < sets.size(); ++k) {
      const listenSet& ls = sets[k];
      const auto key = keyOf(ls);
      if (current[k]) {
        // Unchanged: the listener already serves exactly these states.
        auto& l = *current[k];
        auto cur = l.snapshot();
        if (l.redirect() == ls.redirect && l.off() == ls.off && cur->size() == ls.count &&
            std::equal(cur->begin(), cur->end(), members.begin() + ls.first,
                       [&](const auto& have, uint32_t i) { return have == states[i]; }))
          continue;
      }
      MapSet set;
      set.reserve(ls.count);
      for (uint32_t j = 0; j < ls.count; ++j) set.push_back(states[members[ls.first + j]]);
      std::string keyCopy(key);
      handedSockets handed;
      if (!keepListener(keyCopy, set, ls.off, ls.redirect, handed))
        pending.push_back({std::move(keyCopy), std::move(set), ls.off, ls.redirect, std::move(handed)});
    }
    starts = openListeners(pending);
    if (tr) {
      tr->setGateKeys(authKey, dashboard);
      tr->sync(ctx_, traefikSet, cfg.AcmeEmail, cfg.AcmeStages);
      if (auto e = tr->err(); !e.empty())
        for (auto& ms : traefikSet) status[ms->m.ID] = e;
    }
    liveStates = std::move(states);
    if (cfg_.Traefik.Path.empty()) warmCerts(cfg.Mappings);
  }
  for (auto& [ex, ls] : starts)
    asio::post(ex, [ls = std::move(ls)] {
      for (auto& l : ls) l->start();
    });
  // Health loops start once the listeners serve, after the lock: a state dropped meanwhile by
  // another configuration has its stop signal raised, and its loop ends at once. Thousands of
  // them are started off this path.
  if (fresh.size() < kOpenInParallelFrom) {
    for (auto& ms : fresh) startHealth(ms);
  } else {
    asio::post(*blocking_, [this, fresh = std::move(fresh)] {
      for (auto& ms : fresh) startHealth(ms);
    });
  }
  reportSoon();
  // The configuration replaced is freed off this path: a large one takes a while. After a large
  // document the pages freed by its decoding and by the states it replaced go back to the system.
  const bool big = bigConfig_.exchange(false);
  if (previous.use_count() == 1 || big) {
    asio::post(*blocking_, [old = std::move(previous), big]() mutable {
      old.reset();
      if (big) ::malloc_trim(0);
    });
  }
}

}  // namespace pellar
