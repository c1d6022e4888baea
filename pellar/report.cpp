// What the agent tells the control plane: the status report (addresses, key, per-mapping status
// with certificate state and target health, traffic counters swapped out of the mapping states,
// containers, mail readiness) every 20 s and after changes; and the log shipper, which drains the
// log queue into batches posted every 3 s or at 200 records.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <iterator>

#include <boost/asio/ip/address.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "tamsel/docker/docker.h"
#include "tamsel/http/client.h"
#include "tamsel/log/log.h"
#include "tamsel/net/runloop.h"

namespace pellar {

namespace asio = boost::asio;

model::List<std::string> localIPs() {
  auto out = model::List<std::string>::emptyPresent();
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (auto* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = asio::ip::address_v4(b);
      if (a.to_v4().is_loopback() || (a.to_v4().to_uint() >> 16) == 0xA9FE) continue;  // 169.254/16
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      auto v6 = asio::ip::address_v6(b);
      if (v6.is_loopback() || v6.is_link_local()) continue;
      a = v6;
    } else {
      continue;
    }
    out.push_back(a.to_string());
  }
  freeifaddrs(ifs);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Pellar::certStatus(const model::Mapping& m) {
  if (m.Hostname.starts_with("*")) {
    if (!tr) return "issued per subdomain on first visit";
    if (cfg_.Traefik.NoACME) return "self-signed (Traefik default certificate)";
    if (!cfg_.Traefik.ACMEDNS.empty()) return "wildcard certificate via DNS challenge";
    return "error: wildcard certificates need -acme-dns <provider>";
  }
  auto it = acme.certs.find(m.Hostname);
  return it == acme.certs.end() ? "pending" : it->second;
}

std::optional<model::List<model::Container>> Pellar::containers() {
  if (!cfg_.Docker) return std::nullopt;
  std::lock_guard lk(dockerMu);
  auto now = std::chrono::steady_clock::now();
  if (dockerAt && now - *dockerAt < kDockerCache) return dockerList;
  auto res = tamsel::docker::List(ctx_);
  dockerAt = std::chrono::steady_clock::now();
  if (res) {
    dockerList = std::move(*res);
  } else {
    dockerList.reset();
  }
  return dockerList;
}

// Reports and logs are not cut short by the stop signal: a report begun finishes.
Status Pellar::postJSON(const std::string& path, std::string body) {
  tamsel::http::Request req;
  req.method = "POST";
  req.url = cfg_.Corvane + path;
  req.headers = {{"Authorization", "Bearer " + cfg_.Token}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = kRequestLimit;
  auto res = http_->Do(req, net::Context::background());
  if (!res) return tamsel::fail(res.error());
  return {};
}

void Pellar::report() {
  std::lock_guard rlk(reportMu);
  reportLocked();
}

void Pellar::reportLocked() {
  model::EdgeReport r;
  r.IPs = localIPs();
  if (auto c = containers()) {
    r.Containers = std::move(*c);
    r.Containers.present = true;
  }
  r.PublicKey = wgPub_;
  r.Status = model::Map<model::MappingStatus>::emptyPresent();
  r.Stats = model::Map<model::Stat>::emptyPresent();
  r.MailChecks = model::Map<model::MailCheck>::emptyPresent();
  {
    std::lock_guard lk(mu);
    for (auto& [id, mc] : mailChecks) r.MailChecks[id] = mc;
    for (auto& [id, ms] : maps) {
      model::MappingStatus st;
      if (auto it = status.find(id); it != status.end()) st.Error = it->second;
      if (ms->m.Proto == "https") st.Cert = certStatus(ms->m);
      {
        std::lock_guard mlk(ms->mu);
        st.Targets.assign(ms->health.begin(), ms->health.end());
      }
      r.Status[id] = std::move(st);
    }
    for (auto& [id, ms] : maps) {
      model::Stat s{ms->conns.exchange(0), ms->bytesIn.exchange(0), ms->bytesOut.exchange(0)};
      if (s.Conns || s.BytesIn || s.BytesOut) r.Stats[id] = s;
    }
  }
  auto res = postJSON("/edge/report", model::encode(r));
  if (res) return;
  tamsel::log::logf("report: " + res.error().msg);
  std::lock_guard lk(mu);
  for (auto& [id, s] : r.Stats) {
    auto it = maps.find(id);
    if (it == maps.end()) continue;
    it->second->conns.fetch_add(s.Conns);
    it->second->bytesIn.fetch_add(s.BytesIn);
    it->second->bytesOut.fetch_add(s.BytesOut);
  }
}

void Pellar::reportLoop() {
  do {
    report();
  } while (sleepFor(kReportEvery));
}

bool Pellar::flushLogs(std::vector<model::LogEntry>& batch) {
  if (batch.empty()) return true;
  model::List<model::LogEntry> list;
  list.swap(batch);
  list.present = true;
  auto res = postJSON("/edge/logs", model::encode(list));
  if (res || list.size() > kShipKeepMax) {
    list.clear();  // delivered, or too many to keep: dropped
  }
  batch.swap(list);  // the storage is kept for the next batch
  return bool(res);
}

// Records are taken from the queue into the batch, which goes out when it reaches 200 records or
// at each tick. A batch kept after a POST without answer waits for the next tick: the records that
// arrive meanwhile stay in the queue (producers drop them once it is full), so an absent control
// plane costs one attempt per tick and never a loop. The queue's lock is held only to take records
// out; producers wake this task only when a batch is due.
void Pellar::shipLogs() {
  // The batch's storage is kept from one batch to the next: made whole here, before any traffic,
  // rather than grown in steps among the buffers of the first burst of connections.
  std::vector<model::LogEntry> batch;
  batch.reserve(kShipBatch);
  // Swapped with the queue at each take: both storages go back and forth between the two, and
  // records move out of the one the shipper holds, so no record's memory is freed on this thread.
  std::vector<model::LogEntry> taken;
  taken.reserve(kShipBatch);
  auto nextTick = std::chrono::steady_clock::now() + shipEvery_;
  bool held = false;  // the last POST got no answer: the batch waits for the tick
  size_t shipped = 0;  // records taken since the last tick that trimmed the heap
  size_t filled = 0;   // the most records in the batch since its pages last went back
  std::unique_lock lk(logMu);
  logq.reserve(kShipBatch);
  while (!stopping) {
    shipWakeAt = held ? kLogQueue + 1 : kShipBatch - batch.size();
    logCv.wait_until(lk, nextTick, [&] { return stopping || logq.size() >= shipWakeAt; });
    shipWakes.fetch_add(1, std::memory_order_relaxed);
    if (stopping) break;
    const bool tick = std::chrono::steady_clock::now() >= nextTick;
    if (!held || tick) {
      // Up to a full batch; at a tick everything queued.
      size_t want = tick ? logq.size() : std::min(logq.size(), kShipBatch - batch.size());
      if (want == logq.size()) {
        taken.swap(logq);
      } else {
        // Only the few records beyond a batch stay: they move to the front of the queue.
        auto cut = logq.begin() + static_cast<std::ptrdiff_t>(want);
        taken.assign(std::make_move_iterator(logq.begin()), std::make_move_iterator(cut));
        logq.erase(logq.begin(), cut);
      }
    }
    lk.unlock();
    shipped += taken.size();
    for (auto& e : taken) batch.push_back(std::move(e));
    filled = std::max(filled, batch.size());
    taken.clear();
    // After a tick that took a backlog of thousands, the grown storage is not kept.
    if (taken.capacity() > 4 * kShipBatch) {
      taken = std::vector<model::LogEntry>();
      taken.reserve(kShipBatch);
    }
    if (tick || batch.size() >= kShipBatch) {
      if (tick) {
        nextTick = std::chrono::steady_clock::now() + shipEvery_;
        pruneMailRates(std::chrono::steady_clock::now());
      }
      held = !flushLogs(batch) && !batch.empty();
      // A tick after a burst can take thousands of records at once; their storage is not kept
      // for the batches of 200 that follow.
      if (batch.empty() && batch.capacity() > kShipBatch) {
        batch = std::vector<model::LogEntry>();
        batch.reserve(kShipBatch);
      }
      // At a tick, the pages of the batch's storage that records filled since they last went
      // back once it is empty (a few records refill a page; a burst's fill them all).
      if (tick && batch.empty() && filled > kShipBatch / 8) {
        tamsel::net::dropPages(batch.data(), batch.capacity() * sizeof(model::LogEntry));
        filled = 0;
      }
      // After a burst of records, at the next tick: the take's storage (which an I/O thread may
      // have grown among its buffers), this thread's cache of the blocks it freed (theirs too)
      // and the top of its heap that encoding them left.
      if (tick && shipped > kShipBatch) {
        taken = std::vector<model::LogEntry>();
        taken.reserve(kShipBatch);
        // The queue's storage too, once an I/O thread grew it past a batch: its records move to
        // storage made here, and the grown one is freed with the lock released.
        std::vector<model::LogEntry> fresh;
        fresh.reserve(kShipBatch);
        lk.lock();
        if (logq.capacity() > kShipBatch && logq.size() <= kShipBatch) {
          std::move(logq.begin(), logq.end(), std::back_inserter(fresh));
          logq.swap(fresh);
        }
        lk.unlock();
        fresh = std::vector<model::LogEntry>();
        tamsel::net::beginHeapHandBack();
        tamsel::net::releaseThreadCache();
        tamsel::net::trimThreadHeap();
        tamsel::net::endHeapHandBack();
        tamsel::net::releaseThreadStack();
        shipped = 0;
      }
    }
    lk.lock();
  }
}

}  // namespace pellar
