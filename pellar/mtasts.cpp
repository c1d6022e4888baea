// MTA-STS (RFC 8461): the TXT record "_mta-sts.<domain>" names the policy's id; the policy file
// comes from https://mta-sts.<domain>/.well-known/mta-sts.txt through the guarded client and is
// cached by domain until its max_age, refetched when the id changes. Every failure falls back to
// a fresh cached policy or to none.
#include <charconv>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/mail.h"
#include "tamsel/dns/resolver.h"
#include "tamsel/netguard/netguard.h"

namespace pellar {

namespace asio = boost::asio;

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// One trailing dot is dropped and the rest lower-cased, so "MX.Example.com." from DNS and
// "mx.example.com" from a policy compare equal.
std::string withoutDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return lower(s);
}

// "unknown mode %q": the mode quoted with backslash escapes.
std::string quote(std::string_view s) {
  std::string o = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range; with a signed
  // char they would be negative and pass the c < 0x20 test. A newline comes out as the four
  // characters \x0a, so the error text stays on one line.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o.push_back('\\');
      o.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else {
      o.push_back(static_cast<char>(c));
    }
  }
  return o + "\"";
}

}  // namespace

// A wildcard entry stands for exactly one label: "*.example.com" accepts "mx1.example.com" but
// neither "example.com" nor "a.b.example.com". Both sides go through withoutDot first. An empty MX
// list allows no host.
bool STSPolicy::Allows(std::string_view hostIn) const {
  const std::string host = withoutDot(hostIn);
  for (auto& entry : MX) {
    const std::string e = withoutDot(entry);
    if (e.starts_with("*.")) {
      // The suffix keeps its leading dot, so "notexample.com" cannot match "*.example.com". It is
      // a view into e, which must stay alive while it is used.
      std::string_view suffix = std::string_view(e).substr(1);  // ".parent"
      if (host.size() > suffix.size() && host.ends_with(suffix)) {
        std::string_view label = std::string_view(host).substr(0, host.size() - suffix.size());
        if (!label.empty() && label.find('.') == std::string_view::npos) return true;
      }
    } else if (host == e) {
      return true;
    }
  }
  return false;
}

Result<STSPolicy> parseSTS(std::string_view textIn) {
  std::string text;
  text.reserve(textIn.size());
  for (size_t i = 0; i < textIn.size(); ++i) {
    // Only a CR directly before an LF is dropped here; any other CR stays part of its line.
    if (textIn[i] == '\r' && i + 1 < textIn.size() && textIn[i + 1] == '\n') continue;
    text.push_back(textIn[i]);
  }
  STSPolicy p;
  std::string version;
  size_t at = 0;
  while (at <= text.size()) {
    size_t lf = text.find('\n', at);
    std::string_view line = std::string_view(text).substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    // After the last line the position becomes size + 1, which ends the loop; size itself still
    // counts as a start, so an empty text is one empty line.
    at = lf == std::string::npos ? text.size() + 1 : lf + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = lower(trimSpace(line.substr(0, colon)));
    std::string_view value = trimSpace(line.substr(colon + 1));
    // Each mx line adds an entry, while a repeated version, mode or max_age overwrites the earlier
    // value. Unknown keys are ignored.
    if (key == "version") {
      version = value;
    } else if (key == "mode") {
      p.Mode = lower(value);
    } else if (key == "mx") {
      p.MX.emplace_back(value);
    } else if (key == "max_age") {
      // std::from_chars takes no plus sign, so one is removed by hand: "+86400" gives 86400, "++1"
      // is refused.
      std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
      int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The number must use up the whole value: "86400s" stops early and is refused, as are
      // negative values and ones too large for int64_t.
      const bool ok = !digits.empty() && !digits.starts_with('+') && ec == std::errc() && end == digits.data() + digits.size() && v >= 0;
      if (!ok) return tamsel::fail("bad max_age");
      p.MaxAge = std::chrono::seconds(std::min(v, kSTSMaxAge));
    }
  }
  // These checks wait until all lines are read, so the order of keys in the policy does not
  // matter. The version is compared with its case, whereas the mode was lower-cased.
  if (version != "STSv1") return tamsel::fail("not an STSv1 policy");
  if (p.Mode != "enforce" && p.Mode != "testing" && p.Mode != "none") return tamsel::fail("unknown mode " + quote(p.Mode));
  // Mode "none" may leave out mx, but it still needs a positive max_age.
  if (p.Mode != "none" && p.MX.empty()) return tamsel::fail("policy lists no mx");
  if (p.MaxAge.count() <= 0) return tamsel::fail("policy has no max_age");
  return p;
}

// The client is held by reference and must outlive the awaited fetch; the domain is a copy owned
// by the coroutine.
asio::awaitable<Result<STSPolicy>> fetchSTS(tamsel::netguard::Client& c, std::string domain) {
  const std::string url = "https://mta-sts." + domain + "/.well-known/mta-sts.txt";
  const tamsel::net::Context none;
  auto r = co_await c.get(url, none, kSTSMaxBody);
  if (!r) co_return tamsel::fail(r.error());
  if (r->status != 200) co_return tamsel::fail("policy server answered " + std::to_string(r->status) + " " + r->reason);
  co_return parseSTS(r->body);
}

asio::awaitable<Result<std::vector<std::string>>> Pellar::lookupTXT(std::string name) {
  // A configured lookup function replaces the resolver entirely.
  if (cfg_.MailLookupTXT) co_return cfg_.MailLookupTXT(name);
  auto* r = tamsel::dns::Resolver::of(co_await asio::this_coro::executor);
  if (!r) co_return tamsel::fail("lookup " + name + ": no resolver");
  co_return co_await r->lookupTXT(name);
}

asio::awaitable<std::optional<STSPolicy>> Pellar::stsFor(std::string domain) {
  if (cfg_.MailSTS) {
    auto r = cfg_.MailSTS(domain);
    // A failed result and an empty policy from the configured function both mean "no policy".
    if (!r || !*r) co_return std::nullopt;
    co_return **r;
  }
  std::string id;
  const std::string txtName = "_mta-sts." + domain;
  if (auto txt = co_await lookupTXT(txtName)) {
    for (auto& rec : *txt) {
      std::string_view t = trimSpace(rec);
      if (!t.starts_with("v=STSv1")) continue;
      size_t at = 0;
      // Splits the record at semicolons: "v=STSv1; id=abc7;" yields "v=STSv1", "id=abc7" and an
      // empty piece without "=", which is skipped.
      while (at <= t.size()) {
        size_t semi = t.find(';', at);
        std::string_view piece = trimSpace(t.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
        at = semi == std::string_view::npos ? t.size() + 1 : semi + 1;
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == "id") id = piece.substr(eq + 1);
      }
    }
  }
  // Taken before the fetch, so a policy's lifetime also covers the time spent fetching it. The
  // steady clock keeps expiry independent of changes to the system time.
  const auto now = std::chrono::steady_clock::now();
  std::optional<stsEntry> entry;
  {
    // The entry is copied out so that the mutex is released before the co_await below; the map may
    // change while the fetch is suspended.
    std::lock_guard lk(sts.mu);
    if (auto it = sts.m.find(domain); it != sts.m.end()) entry = it->second;
  }
  const bool fresh = entry && now < entry->expires;
  if (!id.empty()) {
    if (fresh && entry->id == id) co_return entry->pol;
    tamsel::netguard::Client c(cfg_.MailAllowPrivate, cfg_.MailRootCAs);
    if (auto p = co_await fetchSTS(c, domain)) {
      std::lock_guard lk(sts.mu);
      sts.m[domain] = stsEntry{id, *p, now + p->MaxAge};
      co_return *p;
    }
  }
  // Reached without an id or after a failed fetch. A fresh entry is used here even if its id
  // differs from the published one.
  if (fresh) co_return entry->pol;
  co_return std::nullopt;
}

}  // namespace pellar
