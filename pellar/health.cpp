// Target health checks: a loop per mapping runs rounds of one probe per target, replaces the
// mapping's health list whole after each round, and sends a report when a flag changed. A probe
// is a connect (directly, or a tunnel stream confirmed by reading for a moment).
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellar/agent.h"

namespace pellar {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kDefaultInterval = std::chrono::seconds(30);
constexpr auto kDownInterval = std::chrono::seconds(5);
constexpr auto kTunnelConfirm = std::chrono::milliseconds(800);
constexpr const char* kSiteCouldNotConnect = "the site couldn't connect to the target";
}  // namespace

asio::awaitable<std::pair<bool, std::string>> mapState::check(net::Context round, size_t i) {
  auto self = shared_from_this();
  const auto& t = m.Targets[i];
  // HTTP health paths are probed by the HTTP gateway's checker; until it is built, a web mapping
  // with a health path is probed like any other: by connecting.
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
    if (ctx.done()) co_return;  // stopped before its first round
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
