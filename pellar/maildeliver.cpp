// Outbound delivery: the candidate servers of a transaction (the smarthost, or the recipient
// domain's MX hosts, filtered by an enforce-mode MTA-STS policy), then each address in turn,
// from the policy's source address, past the address guard, with STARTTLS whenever offered
// (verified when required) and MAIL FROM. The first server that accepts MAIL FROM carries the
// transaction; the last failure met is what the site hears.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellar/agent.h"
#include "pellar/mail.h"
#include "tamsel/dns/resolver.h"
#include "tamsel/netguard/netguard.h"
#include "tamsel/smtp/client.h"

namespace pellar {

namespace asio = boost::asio;
namespace smtp = tamsel::smtp;
using namespace boost::asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

namespace {

bool isV4(const asio::ip::address& a) { return a.is_v4() || a.to_v6().is_v4_mapped(); }

// A host's addresses within the resolve limit; an address literal as it is.
asio::awaitable<Result<std::vector<asio::ip::address>>> resolveHost(const std::string& host) {
  boost::system::error_code ec;
  auto lit = asio::ip::make_address(host, ec);
  // A literal is answered before the resolver is asked for, so it works even on a context that has
  // none.
  if (!ec) co_return std::vector<asio::ip::address>{lit};
  if (host.empty()) co_return tamsel::fail("no host");
  auto* r = tamsel::dns::Resolver::of(co_await asio::this_coro::executor);
  if (!r) co_return tamsel::fail("no resolver");
  asio::steady_timer t(co_await asio::this_coro::executor, kResolveLimit);
  auto lookup = r->lookupIP(host);
  // Whichever ends first cancels the other. Index 1 means the timer ran out; index 0 carries the
  // lookup's own result, which may itself be an error. as_tuple turns the cancelled wait's error
  // into a value instead of an exception.
  auto res = co_await (std::move(lookup) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (res.index() == 1) co_return tamsel::fail("i/o timeout");
  co_return std::move(std::get<0>(res));
}

}  // namespace

// Failures carry the SMTP reply to pass on: 451 for a lookup that may work later, 5xx for a domain
// that takes no mail or wasn't found.
asio::awaitable<std::expected<std::vector<MailHost>, smtpErr>> Pellar::lookupMail(std::string domain) {
  using Out = std::expected<std::vector<MailHost>, smtpErr>;
  // The hook stands in for DNS altogether: its list is returned as it is, without the null-MX test
  // or the address fallback below.
  if (cfg_.MailLookup) {
    auto r = cfg_.MailLookup(domain);
    if (!r) co_return Out(std::unexpect, smtpErr{451, "4.4.1 " + r.error().msg});
    co_return *r;
  }
  auto* res = tamsel::dns::Resolver::of(co_await asio::this_coro::executor);
  if (!res) co_return Out(std::unexpect, smtpErr{451, "4.4.1 DNS lookup for " + domain + " failed: no resolver"});
  auto mx = co_await res->lookupMX(domain);
  std::vector<tamsel::dns::MX> records;
  // A not_found answer leaves records empty and goes on to the address fallback. Any other failure
  // ends here with 451, so that a DNS outage isn't taken for a domain without MX records.
  if (mx) {
    records = std::move(*mx);
  } else if (mx.error().code != tamsel::dns::make_error_code(tamsel::dns::Errc::not_found)) {
    co_return Out(std::unexpect, smtpErr{451, "4.4.1 DNS lookup for " + domain + " failed: " + mx.error().msg});
  }
  // A lone MX record of "." is the null MX, by which a domain declares that it accepts no mail. It
  // has to be caught before the fallback and before "." could become a candidate host.
  if (records.size() == 1 && records[0].host == ".")
    co_return Out(std::unexpect, smtpErr{556, "5.1.10 " + domain + " does not accept mail"});
  std::vector<MailHost> out;
  for (auto& r : records) {
    std::string h = r.host;
    // "mx1.example.com." becomes "mx1.example.com", the form MailHost asks for and the one connect
    // uses as the TLS name.
    if (h.size() > 1 && h.back() == '.') h.pop_back();
    out.push_back({std::move(h), kSMTPPort});
  }
  // Without MX records the domain itself is the mail server, provided it has an address. Only its
  // name is kept; connect resolves it again.
  if (out.empty()) {
    auto addrs = co_await res->lookupIP(domain);
    if (!addrs || addrs->empty()) co_return Out(std::unexpect, smtpErr{550, "5.1.2 domain " + domain + " not found"});
    out.push_back({domain, kSMTPPort});
  }
  co_return out;
}

// Walks every address of every candidate in order. A failed step closes the client if there is
// one, stores its error in result and moves on to the next address, so result holds the latest
// failure. On failure the returned client is null and the error is set.
asio::awaitable<mailSession::connected> mailSession::connect(std::string d, std::string sender) {
  auto failed = [](smtpErr e) { return connected{nullptr, "", std::move(e)}; };
  const Config& cfg = agent.config();
  std::vector<MailHost> candidates;
  bool requireTLS = policy.RequireTLS;
  std::string reason = "this egress requires it";
  if (!policy.Smarthost.empty()) {
    MailHost h;
    if (auto hp = tamsel::net::splitHostPort(policy.Smarthost)) {
      h.Host = hp->first;
      const std::string& p = hp->second;
      // At most five digits keeps stoll from overflowing: "587" gives 587, while "99999" gets
      // through and is refused by the range check before dialling. Other text leaves the port at
      // 0.
      if (!p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), ::isdigit)) h.Port = std::stoll(p);
    }
    candidates.push_back(std::move(h));
  } else {
    auto list = co_await agent.lookupMail(d);
    if (!list) co_return failed(list.error());
    candidates = std::move(*list);
    // Only deliveries by MX consult the MTA-STS policy, and only "enforce" changes anything: it
    // narrows the candidates and demands TLS even where the egress policy doesn't.
    auto sts = co_await agent.stsFor(d);
    if (sts && sts->Mode == "enforce") {
      std::erase_if(candidates, [&](const MailHost& h) { return !sts->Allows(h.Host); });
      if (candidates.empty())
        co_return failed({451, "4.7.5 " + d + "'s MTA-STS policy doesn't allow delivery to any of its listed mail servers"});
      viaSTS = true;
      requireTLS = true;
      reason = "the recipient's MTA-STS policy requires it";
    }
  }
  // An empty or unreadable SourceIP leaves source unset, which also switches off the address
  // family filter below.
  std::optional<asio::ip::address> source;
  {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(policy.SourceIP, ec);
    if (!ec) source = a;
  }
  smtpErr result{451, "4.4.1 could not reach any mail server for " + d};
  for (auto& cand : candidates) {
    auto addrs = co_await resolveHost(cand.Host);
    if (!addrs) {
      result = {451, "4.4.1 cannot resolve " + cand.Host};
      continue;
    }
    for (auto& a : *addrs) {
      // A socket bound to an IPv4 source can't reach an IPv6 address, or the reverse. The skip
      // leaves result alone, so if nothing else was tried the general 451 above is reported.
      if (source && isV4(*source) != isV4(a)) continue;
      // The guard judges the resolved address, the same one that is dialled next, and not the
      // name.
      if (!cfg.MailAllowPrivate && tamsel::netguard::Blocked(a)) {
        result = {554, "5.7.1 not allowed: " + cand.Host + " is an internal address"};
        continue;
      }
      if (cand.Port < 0 || cand.Port > 65535) {
        result = {451, "4.4.1 cannot connect to " + cand.Host + ": invalid port"};
        continue;
      }
      auto conn = co_await tamsel::netguard::dialAddress(a, static_cast<uint16_t>(cand.Port), source,
                                                         std::chrono::duration_cast<std::chrono::milliseconds>(kMailDialLimit));
      if (!conn) {
        result = {451, "4.4.1 cannot connect to " + cand.Host + ": " + conn.error().msg};
        continue;
      }
      // The deadline is a fixed point in time, taken anew for each address once its connection is
      // up.
      auto c = std::make_unique<smtp::Client>(std::move(*conn), Steady::now() + kConversation);
      if (auto st = co_await c->open(); !st) {
        c->close();
        result = asSMTPErr(st.error());
        continue;
      }
      if (auto st = co_await c->hello(policy.HeloName); !st) {
        c->close();
        result = asSMTPErr(st.error());
        continue;
      }
      if (c->extension("STARTTLS")) {
        tamsel::net::TLSOptions o{cand.Host, requireTLS, cfg.MailRootCAs};
        // A failed handshake gives up this connection even when TLS is optional; there is no
        // fallback to plain text on it.
        if (auto st = co_await c->startTLS(o); !st) {
          c->close();
          result = {451, "4.4.1 TLS to " + cand.Host + " failed: " + st.error().msg};
          continue;
        }
      } else if (requireTLS) {
        c->close();
        result = {451, "4.4.1 " + cand.Host + " does not offer TLS and " + reason};
        continue;
      }
      if (auto st = co_await c->mail(sender); !st) {
        c->close();
        result = asSMTPErr(st.error());
        // A 5xx reply to MAIL FROM is a refusal of the sender and ends the whole walk: 550 returns
        // at once, 450 tries the next address. A 5xx at the greeting or HELO doesn't stop it.
        if (result.Code >= 500) co_return failed(result);
        continue;
      }
      co_return connected{std::move(c), cand.Host, std::nullopt};
    }
  }
  co_return failed(result);
}

}  // namespace pellar
