// Readiness checks of the mail policies: reverse DNS of the source address, the HELO name
// resolving back to it, outbound port 25 from it, and the publication of each DKIM key. A run
// checks every policy in parallel (one task each, on this I/O context), replaces the results
// whole and sends a report; runs start after a change of the policies and every 15 minutes.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellar/agent.h"
#include "pellar/mail.h"
#include "tamsel/dns/resolver.h"
#include "tamsel/netguard/netguard.h"

namespace pellar {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

asio::ip::address unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Connects to the probe target from src (a name is resolved first).
asio::awaitable<Result<tamsel::net::ConnPtr>> probeDial(std::string target, std::string host, uint16_t port,
                                                        std::optional<asio::ip::address> src) {
  std::vector<asio::ip::address> addrs;
  boost::system::error_code ec;
  auto lit = asio::ip::make_address(host, ec);
  if (!ec) {
    addrs.push_back(lit);
  } else {
    auto* r = tamsel::dns::Resolver::of(co_await asio::this_coro::executor);
    if (!r) co_return tamsel::fail("dial tcp " + target + ": no resolver");
    auto a = co_await r->lookupIP(host);
    if (!a) co_return tamsel::fail(tamsel::Error::wrap("dial tcp " + target, a.error()));
    addrs = std::move(*a);
  }
  tamsel::Error last("dial tcp " + target + ": no address of the source address's family");
  for (auto& a : addrs) {
    if (src && unmapped(*src).is_v4() != unmapped(a).is_v4()) continue;
    auto c = co_await tamsel::netguard::dialAddress(a, port, src, kPort25ProbeLimit);
    if (c) co_return std::move(*c);
    last = c.error();
  }
  co_return tamsel::fail(last);
}

// Whether the first line the server sends begins with "220".
asio::awaitable<bool> greets(tamsel::net::Conn& c) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos && line.size() < sizeof buf) {
    auto n = co_await c.read(asio::buffer(buf, sizeof buf - line.size()));
    if (!n) break;
    line.append(buf, *n);
  }
  co_return line.starts_with("220");
}

// The port-25 probe: the Port25 text. (One result variable for every way out: g++ 12 mixes up
// same-named locals of different scopes in a coroutine frame.)
asio::awaitable<std::string> probe25(std::string target, std::optional<asio::ip::address> src) {
  const std::string blocked = "can't connect out on port 25 from this address (";
  const std::string tail = "); many hosts block it, so ask your provider to open it";
  auto ex = co_await asio::this_coro::executor;
  std::string result;
  auto hp = tamsel::net::splitHostPort(target);
  int port = 0;
  if (hp) {
    for (char c : hp->second) port = std::isdigit(static_cast<unsigned char>(c)) && port < 65536 ? port * 10 + (c - '0') : 1 << 20;
    if (hp->second.empty() || port > 65535) result = blocked + "dial tcp " + target + ": invalid port" + tail;
  } else {
    result = blocked + hp.error().msg + tail;
  }
  if (result.empty()) {
    asio::steady_timer limit(ex, kPort25ProbeLimit);
    auto dialing = probeDial(target, hp->first, static_cast<uint16_t>(port), src);
    auto d = co_await (std::move(dialing) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (d.index() == 1) {
      result = blocked + "dial tcp " + target + ": i/o timeout" + tail;
    } else if (auto& c = std::get<0>(d); !c) {
      result = blocked + c.error().msg + tail;
    } else {
      asio::steady_timer greet(ex, kPort25ProbeLimit);
      auto reading = greets(**c);
      auto g = co_await (std::move(reading) || greet.async_wait(asio::as_tuple(asio::use_awaitable)));
      (*c)->close();
      result = g.index() == 0 && std::get<0>(g) ? "open" : "connected, but the server didn't greet us normally";
    }
  }
  co_return result;
}

}  // namespace

asio::awaitable<std::map<std::string, std::string>> Pellar::checkDKIM(std::vector<model::DKIMSigner> signers) {
  std::map<std::string, std::string> out;
  for (auto& s : signers) {
    const std::string name = s.Selector + "._domainkey." + s.Domain;
    auto txt = co_await lookupTXT(name);
    std::string status = "missing";
    if (txt && !txt->empty()) {
      status = "mismatch";
      for (auto rec : *txt) {
        std::erase(rec, ' ');
        if (rec.find("p=" + s.PublicKey) != std::string::npos) status = "published";
      }
    }
    out[s.KeyID] = status;
  }
  co_return out;
}

asio::awaitable<model::MailCheck> Pellar::mailCheck(model::MailPolicy p) {
  model::MailCheck r;
  r.CheckedAt = model::Time::now();
  r.PTR = model::List<std::string>::emptyPresent();
  std::optional<asio::ip::address> src;
  {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(p.SourceIP, ec);
    if (!ec) src = a;
  }
  const std::string helo = lower(p.HeloName);
  auto* res = tamsel::dns::Resolver::of(co_await asio::this_coro::executor);
  if (res) {
    if (auto names = co_await res->lookupAddr(p.SourceIP)) {
      for (auto n : *names) {
        if (!n.empty() && n.back() == '.') n.pop_back();
        n = lower(n);
        if (n == helo) r.PTRMatchesHelo = true;
        r.PTR.push_back(std::move(n));
      }
    }
    if (src && !p.HeloName.empty()) {
      if (auto addrs = co_await res->lookupIP(p.HeloName)) {
        for (auto& a : *addrs)
          if (unmapped(a) == unmapped(*src)) r.HeloResolves = true;
      }
    }
  }
  if (!p.DKIM.empty()) {
    std::vector<model::DKIMSigner> signers(p.DKIM.begin(), p.DKIM.end());
    auto m = co_await checkDKIM(signers);
    for (auto& [k, v] : m) r.DKIM[k] = v;
  }
  // Arguments are named first throughout: g++ 12 destroys a temporary inside a co_await
  // expression twice.
  const std::string target = cfg_.MailProbe.empty() ? kDefaultProbe : cfg_.MailProbe;
  r.Port25 = co_await probe25(target, src);
  co_return r;
}

asio::awaitable<void> Pellar::runMailChecks() {
  std::vector<model::MailPolicy> policies;
  {
    std::lock_guard lk(mu);
    for (auto& [id, p] : mail) policies.push_back(p);
  }
  // One task per policy on this (single-threaded) context; the last to end wakes the run.
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::map<std::string, model::MailCheck>>();
  auto left = std::make_shared<size_t>(policies.size());
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  for (auto& p : policies) {
    asio::co_spawn(ex, mailCheck(p), [results, left, done, id = p.ID](std::exception_ptr, model::MailCheck c) {
      (*results)[id] = std::move(c);
      if (--*left == 0) done->cancel();
    });
  }
  if (*left > 0) (void)co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lk(mu);
    mailChecks = std::move(*results);
  }
  reportSoon();
}

void Pellar::startMailChecks() { asio::co_spawn(io(), runMailChecks(), asio::detached); }

void Pellar::mailCheckLoop() {
  while (sleepFor(kMailCheckEvery)) {
    auto f = asio::co_spawn(io(), runMailChecks(), asio::use_future);
    f.wait();
  }
}

}  // namespace pellar
