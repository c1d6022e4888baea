// Target selection and dialing: the rotation over healthy targets (order), the walk over them
// (dialOff), and one connection to one target (dialTarget): directly when its site is local to the
// edge, otherwise through the tunnel to the site, which connects on the edge's behalf.
#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/udptunnel.h"
#include "tamsel/tunnel/header.h"
#include "tamsel/wg/device.h"

namespace pellar {

namespace asio = boost::asio;
namespace tunnel = tamsel::tunnel;

std::vector<size_t> mapState::order() {
  const size_t n = m.Targets.size();
  std::vector<size_t> out;
  if (n == 0) return out;
  // One target is tried whatever its health: no turn to take and no health to read, so nothing
  // that the threads serving this mapping would contend for.
  if (n == 1) return {0};
  const uint64_t start = rr.fetch_add(1) % n;
  out.reserve(n);
  std::vector<size_t> down;
  std::lock_guard lk(mu);
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    (i < health.size() && !health[i].Healthy ? down : out).push_back(i);
  }
  out.insert(out.end(), down.begin(), down.end());
  return out;
}

int64_t mapState::first() {
  const size_t n = m.Targets.size();
  if (n <= 1) return n == 1 ? 0 : -1;
  const uint64_t start = rr.fetch_add(1) % n;
  std::lock_guard lk(mu);
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (i >= health.size() || health[i].Healthy) return static_cast<int64_t>(i);
  }
  return static_cast<int64_t>(start);  // every one is down: the turn's own
}

asio::awaitable<Result<Dialed>> mapState::dialOff(std::string proto, int preferred, int64_t off) {
  auto self = shared_from_this();
  auto idx = order();
  if (idx.empty()) co_return tamsel::fail("mapping has no targets");
  if (preferred >= 0 && static_cast<size_t>(preferred) < m.Targets.size()) {
    std::vector<size_t> withFirst{static_cast<size_t>(preferred)};
    for (auto i : idx)
      if (i != static_cast<size_t>(preferred)) withFirst.push_back(i);
    idx.swap(withFirst);
  }
  tamsel::Error last;
  for (auto i : idx) {
    const auto& t = m.Targets[i];
    auto d = co_await b->dialTarget(t.SiteID, t.Host, t.Port + off, proto);
    if (d) co_return std::move(*d);
    last = d.error();
  }
  co_return tamsel::fail(last);
}

asio::awaitable<Result<Dialed>> Pellar::dialTarget(std::string siteID, std::string host, int64_t port,
                                                  std::string proto) {
  auto view = dialView.load();
  if (view->local.count(siteID)) {
    Result<net::ConnPtr> c;
    if (proto == "udp") {
      c = co_await net::dialUDP(host, port, kDirectDialLimit);
    } else {
      c = co_await net::dialTCP(host, port, kDirectDialLimit);
    }
    if (!c) co_return tamsel::fail(c.error());
    co_return Dialed{std::move(*c), false};
  }
  auto peer = view->peerIP.find(siteID);
  if (!view->tun || peer == view->peerIP.end() || peer->second.empty()) co_return tamsel::fail("site is not connected");
  // The view holds the device: one replaced or closed meanwhile stays alive until this dial ends,
  // and its connections fail.
  std::shared_ptr<tamsel::wg::Device> dev = view->tun;
  const std::string ip = peer->second;
  view.reset();
  auto [limit, release] = net::withTimeout(ctx_, kTunnelDialLimit, co_await asio::this_coro::executor);
  if (proto == "udp") {
    auto c = co_await dev->DialContext(limit, "udp", net::joinHostPort(ip, tunnel::kSiteDatagramPort));
    release();
    if (!c) co_return tamsel::fail(c.error());
    co_return Dialed{std::make_unique<udpTunnel>(std::move(*c), tunnel::encodeHeader(proto, host, port)), false};
  }
  auto c = co_await dev->DialContext(limit, "tcp", net::joinHostPort(ip, tunnel::kSiteStreamPort));
  release();
  if (!c) co_return tamsel::fail("site is not reachable through the tunnel");
  if (auto st = co_await writeStreamHeader(**c, proto, host, port); !st) {
    (*c)->close();
    co_return tamsel::fail(st.error());
  }
  co_return Dialed{std::move(*c), true};
}

}  // namespace pellar
