// Target health checks: a loop per mapping runs rounds of one probe per target, replaces the
// mapping's health list whole after each round, and sends a report when a flag changed. A probe
// is a connect (directly, or a tunnel stream confirmed by reading for a moment), or for a web
// mapping with a health path, one HTTP request over the same kind of connection.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellar/agent.h"
#include "tamsel/http/transport.h"

namespace pellar {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kDefaultInterval = std::chrono::seconds(30);
constexpr auto kDownInterval = std::chrono::seconds(5);
constexpr auto kTunnelConfirm = std::chrono::milliseconds(800);
constexpr auto kHTTPCheckLimit = std::chrono::seconds(6);
constexpr const char* kSiteCouldNotConnect = "the site couldn't connect to the target";
constexpr const char* kHealthAgent = "pellar-healthcheck";

asio::awaitable<Result<net::ConnPtr>> dialProbe(Pellar* b, model::Target t) {
  auto d = co_await b->dialTarget(t.SiteID, t.Host, t.Port, "tcp");
  if (!d) co_return tamsel::fail(d.error());
  co_return std::move(d->conn);
}
}  // namespace

// One GET of the health path over a connection of its own (no reuse), certificates unchecked,
// redirects not followed: the answer's status is the result.
asio::awaitable<std::pair<bool, std::string>> mapState::checkHTTP(net::Context round, const model::Target& t) {
  auto self = shared_from_this();
  tamsel::http::TransportOptions o;
  o.dial = [b = b, t](std::string, std::string) { return dialProbe(b, t); };
  o.maxIdlePerKey = 0;
  o.insecureSkipVerify = true;
  tamsel::http::Transport tr(std::move(o));
  tamsel::http::TransportRequest req;
  req.scheme = m.BackendHTTPS ? "https" : "http";
  req.addr = m.BackendHTTPS ? "target:443" : "target:80";
  req.serverName = "target";
  req.target = !m.HealthPath.empty() && m.HealthPath.front() == '/' ? m.HealthPath : "/" + m.HealthPath;
  std::string host = m.RewriteHost;
  if (host.empty()) host = m.Hostname.rfind("*.", 0) == 0 ? m.Hostname.substr(2) : m.Hostname;
  req.host = host.empty() ? "target" : host;
  req.header.set("User-Agent", kHealthAgent);
  req.contentLength = 0;
  const std::string url = req.scheme + "://target" + m.HealthPath;
  auto failed = [&](const std::string& cause) { return std::pair{false, "Get \"" + url + "\": " + cause}; };

  asio::steady_timer limit(co_await asio::this_coro::executor, kHTTPCheckLimit);
  auto r = co_await (tr.roundTrip(req) || limit.async_wait(nothrow) || round.wait());
  tr.closeIdle();
  if (r.index() == 1) co_return failed(net::kDeadlineExceeded);
  if (r.index() == 2) co_return failed(round.err());
  auto& res = std::get<0>(r);
  if (!res) co_return failed(res.error().msg);
  const int status = res->status;
  if (res->upgraded) res->upgraded->conn->close();
  if (status >= 200 && status <= 399) co_return std::pair{true, std::string()};
  co_return std::pair{false, "health check got HTTP " + std::to_string(status)};
}

asio::awaitable<std::pair<bool, std::string>> mapState::check(net::Context round, size_t i) {
  auto self = shared_from_this();
  const auto& t = m.Targets[i];
  if (m.Web() && !m.HealthPath.empty()) co_return co_await checkHTTP(round, t);
  auto d = co_await b->dialTarget(t.SiteID, t.Host, t.Port, "tcp");
  if (!d) co_return std::pair{false, d.error().msg};
  auto conn = std::move(d->conn);
  if (!d->tunnel) {
    conn->close();
    co_return std::pair{true, std::string()};
  }
  char byte;
  asio::steady_timer confirm(co_await asio::this_coro::executor, kTunnelConfirm);
  auto r = co_await (conn->read(asio::buffer(&byte, 1)) || confirm.async_wait(nothrow));
  conn->close();
  if (r.index() == 1) co_return std::pair{true, std::string()};  // the site kept the stream open
  auto& n = std::get<0>(r);
  if (n) co_return std::pair{true, std::string()};                 // the target talks first
  const auto& msg = n.error().msg;
  if (n.error().code == asio::error::eof || msg.find("closed") != std::string::npos ||
      msg.find("reset") != std::string::npos)
    co_return std::pair{false, std::string(kSiteCouldNotConnect)};
  co_return std::pair{false, msg};
}

asio::awaitable<void> mapState::healthLoop() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  const auto base = m.HealthSeconds >= 1 ? std::chrono::seconds(m.HealthSeconds) : kDefaultInterval;
  asio::steady_timer wait(ex);
  for (bool first = true;; first = false) {
    if (!first) {
      std::chrono::steady_clock::duration d = base;
      {
        std::lock_guard lk(mu);
        for (auto& h : health)
          if (!h.Healthy) d = std::min<std::chrono::steady_clock::duration>(d, kDownInterval);
      }
      wait.expires_after(d);
      auto r = co_await (wait.async_wait(nothrow) || ctx.wait());
      if (r.index() == 1 || ctx.done()) co_return;
    }
    // One round: every target probed at once; the list replaced whole.
    std::vector<model::TargetHealth> fresh(m.Targets.size());
    auto pending = std::make_shared<size_t>(fresh.size());
    asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
    for (size_t i = 0; i < fresh.size(); ++i) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<mapState> ms, size_t i, std::vector<model::TargetHealth>* out, std::shared_ptr<size_t> left,
             asio::steady_timer* done) -> asio::awaitable<void> {
            auto [ok, detail] = co_await ms->check(ms->ctx, i);
            (*out)[i] = model::TargetHealth{ok, detail};
            if (--*left == 0) done->cancel();
          }(self, i, &fresh, pending, &allDone),
          asio::detached);
    }
    // A probe may finish within co_spawn (a local refusal needs no wait); all on this thread.
    if (*pending > 0) co_await allDone.async_wait(nothrow);
    if (ctx.done()) co_return;
    bool changed = false;
    {
      std::lock_guard lk(mu);
      for (size_t i = 0; i < fresh.size(); ++i)
        if (i >= health.size() || health[i].Healthy != fresh[i].Healthy) changed = true;
      health = std::move(fresh);
    }
    if (changed) b->reportSoon();
  }
}

}  // namespace pellar
