// The gate's decision, the sign-in address, the callback and the logout, and the cookie and query
// helpers they share.
#include "pellar/gate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "tamsel/authtoken/authtoken.h"
#include "tamsel/net/conn.h"

namespace pellar {

namespace urls = boost::urls;
namespace at = tamsel::authtoken;

namespace {
// Boost.URL takes its own view type; from a std::string_view it would go through strlen.
urls::string_view bv(std::string_view s) { return urls::string_view(s.data(), s.size()); }
}  // namespace

// Whole seconds since the epoch, the same unit in which callbackReply sets a session's end as now
// + hours * 3600.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- query and form encoding ---

std::string queryEscape(std::string_view s) {
  urls::encoding_opts opt;
  // A space becomes "+", while a literal "+" is not an unreserved character and becomes "%2B". The
  // two therefore stay apart when queryUnescape, which sets the same option, reads the text back.
  opt.space_as_plus = true;
  return urls::encode(bv(s), urls::unreserved_chars, opt);
}

namespace {
std::optional<std::string> queryUnescape(std::string_view s) {
  // The escapes are checked before anything is decoded: a broken one such as "%zz" yields nullopt,
  // and parseQuery then drops the whole pair.
  auto pct = urls::make_pct_string_view(bv(s));
  if (!pct) return std::nullopt;
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  std::string out;
  out.reserve(pct->decoded_size());
  for (char c : urls::decode_view(*pct, opt)) out.push_back(c);
  return out;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto part = raw.substr(0, amp);
    // raw moves past this pair before any check, so each continue below still makes progress and
    // the loop ends. Without a further "&" it becomes empty.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ';' separator is refused rather than guessed at: the pair is dropped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    auto k = queryUnescape(part.substr(0, eq));
    // A part without "=" is a key with an empty value: "a&b=1" gives ("a", "") and ("b", "1").
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string queryValue(std::string_view raw, std::string_view key) {
  for (auto& [k, v] : parseQuery(raw))
    if (k == key) return v;
  return {};
}

requestTarget parseRequestURI(std::string_view uri) {
  requestTarget t;
  // The parsed view points into the caller's uri, so its parts are copied into the strings of the
  // result. path is the decoded form that rules compare; escapedPath keeps the escapes for the
  // return address.
  auto assign = [&](const urls::url_view& u) {
    t.path = u.path();
    t.escapedPath = u.encoded_path();
    t.rawQuery = u.encoded_query();
  };
  // The first byte picks the grammar. A target that starts with "/" must parse in origin form, and
  // is not tried as an absolute URI when that fails.
  if (!uri.empty() && uri.front() == '/') {
    if (auto u = urls::parse_origin_form(bv(uri))) {
      assign(*u);
      return t;
    }
  } else if (auto u = urls::parse_absolute_uri(bv(uri))) {
    assign(*u);
    return t;
  }
  // The query stays empty here, so "/p%zz?x=1" reads as plain "/", without parameters.
  t.path = t.escapedPath = "/";
  return t;
}

std::string hostFromAddr(std::string_view addr) {
  if (auto hp = tamsel::net::splitHostPort(addr)) return hp->first;
  return std::string(addr);
}

// --- cookies ---

namespace {
bool tokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
// Printable ASCII except the quote, the semicolon and the backslash. The parameter is unsigned, so
// bytes from 0x80 up compare as large numbers and are refused; spaces and commas pass.
bool cookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn(name, value) for each well-formed pair of a Cookie header, in order; fn returns false
// to stop.
template <class Fn>
void eachCookie(std::string_view header, Fn fn) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = trimSpace(header.substr(0, semi));
    // The header advances before the pair is judged, so a malformed pair is skipped by continue
    // without ending the walk over the later ones.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto name = part.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return tokenChar(c); })) continue;
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    // That lone quote is then refused by the byte check below, as is a quote left inside the
    // value.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!std::all_of(value.begin(), value.end(), [](char c) { return cookieValueByte(c); })) continue;
    if (!fn(name, value)) return;
  }
}
}  // namespace

std::string cookieValue(std::string_view header, std::string_view name) {
  std::string out;
  // The first pair with the name wins, since returning false ends the walk. The comparison is
  // exact, so "CV_AUTH" is not "cv_auth".
  eachCookie(header, [&](std::string_view n, std::string_view v) {
    if (n != name) return true;
    out = v;
    return false;
  });
  return out;
}

// Rebuilds the header from the pairs that eachCookie accepts instead of cutting text out of it.
// Malformed pairs are therefore lost as well, enclosing quotes go, and a bare name gains "=":
// "cv_auth=t; y="2"; f" becomes "y=2; f=". All pairs named like the session cookie are dropped,
// not just the first.
std::string stripCookie(std::string_view header) {
  std::string out;
  eachCookie(header, [&](std::string_view n, std::string_view v) {
    if (n == kSessionCookie) return true;
    if (!out.empty()) out += "; ";
    out.append(n).append("=").append(v);
    return true;
  });
  return out;
}

// A destination on the mapping's own host: a local path that no browser reads as another host.
// Browsers drop tabs and line breaks from addresses, so "/<tab>/evil" would become "//evil";
// every control character is refused for that reason.
bool safeDest(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Browsers treat a backslash like a slash here, so both "//host" and "/\host" would leave the
  // mapping's host. A single "/" has no second byte to look at.
  if (p.size() > 1 && (p[1] == '/' || p[1] == '\\')) return false;
  return std::none_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// --- rules ---

namespace {
// 16 bytes, IPv4 in its mapped form, so that both forms of one address compare equal.
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view s) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string z(s);
  std::array<uint8_t, 16> a{};
  in_addr v4;
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    // The mapped form is ten zero bytes, two 0xff bytes and the four address bytes, which
    // inet_pton already leaves in network order.
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, z.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool inPrefix(std::string_view cidr, const std::array<uint8_t, 16>& ip) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const auto addrText = cidr.substr(0, slash);
  const auto bitsText = cidr.substr(slash + 1);
  // At most three digits are let through, so std::stoi below can neither throw nor overflow.
  if (bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int bits = std::stoi(std::string(bitsText));
  auto net = parseIP(addrText);
  if (!net) return false;
  // The family is taken from the text, because after parseIP both families are 16 bytes long.
  const bool v4 = addrText.find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return false;
  const int total = v4 ? bits + 96 : bits;
  for (int i = 0; i < total; ++i) {
    // Bits count from the most significant end: i = 9 is byte 1 with mask 0x40.
    const uint8_t m = static_cast<uint8_t>(0x80 >> (i % 8));
    if (((*net)[i / 8] & m) != (ip[i / 8] & m)) return false;
  }
  return true;
}
}  // namespace

bool ruleMatches(std::string_view, std::string_view match, std::string_view value, std::string_view path,
                 std::string_view clientIP) {
  // A plain byte prefix, with case and without regard to segments: "/api" matches "/api/x" and
  // also "/apis". An empty value matches every path.
  if (match == "path") return path.substr(0, value.size()) == value;
  if (match == "ip") {
    auto ip = parseIP(clientIP);
    if (!ip) return false;
    // A single address is compared whole; a value with a slash does not parse as one and goes on
    // to the prefix check. A value that is neither matches nothing.
    if (auto v = parseIP(value)) return *v == *ip;
    return inPrefix(value, *ip);
  }
  return false;
}

// --- the decision ---

std::string signInAddress(std::string_view dashboard, std::string_view mappingID, std::string_view scheme,
                          std::string_view host, std::string_view uri) {
  const auto t = parseRequestURI(uri);
  std::string share;
  bool haveShare = false;
  std::map<std::string, std::vector<std::string>> rest;  // sorted keys, values in order
  for (auto& [k, v] : parseQuery(t.rawQuery)) {
    if (k == kShareParam) {
      // Only the first share value counts, even when it is empty, hence the flag beside the
      // string. All of them are kept out of the return address.
      if (!haveShare) share = v;
      haveShare = true;
      continue;
    }
    // Repeated keys keep their order under one sorted key: "z=2&a=b+c&a=0" comes out as
    // "a=b+c&a=0&z=2".
    rest[k].push_back(v);
  }
  std::string ret;
  ret.append(scheme).append("://").append(host).append(t.escapedPath);
  bool first = true;
  for (auto& [k, vs] : rest)
    for (auto& v : vs) {
      ret += first ? '?' : '&';
      first = false;
      ret.append(queryEscape(k)).append("=").append(queryEscape(v));
    }
  while (!dashboard.empty() && dashboard.back() == '/') dashboard.remove_suffix(1);
  std::string out;
  // The return address is escaped as a whole, on top of the escapes it already holds, so "/a%20b"
  // travels as "%2Fa%2520b" and one decoding restores it.
  out.append(dashboard).append("/auth/r/").append(mappingID).append("?return=").append(queryEscape(ret));
  if (!share.empty()) out.append("&share=").append(queryEscape(share));
  return out;
}

// Rules come first and the first match ends the search, so a deny holds even for a visitor with a
// valid session. Without a match, a protected mapping asks for a session and an open one lets the
// request through. The cookie header is stripped up front, so both kinds of allowed request
// forward it without the session cookie.
gateDecision decideWith(const tamsel::model::Mapping& m, const gateKeys& k, const gateRequest& r, int64_t now) {
  gateDecision d;
  d.cookie = stripCookie(r.cookie);
  d.result = "allowed";
  const auto t = m.Rules.empty() ? requestTarget{} : parseRequestURI(r.uri);  // only rules look at the path
  for (const auto& rule : m.Rules) {
    if (!ruleMatches(rule.Action, rule.Match, rule.Value, t.path, r.clientIP)) continue;
    // A fresh record is returned, so the stripped cookies already in d do not go out with a
    // refusal. Any action other than "deny" falls through to the bypass below.
    if (rule.Action == "deny") return gateDecision{false, 403, "", "", "", "denied"};
    d.result = "bypass";
    d.allow = true;
    return d;
  }
  if (m.Auth_.Protected()) {
    // The token must fit this mapping's ID, the session kind and the current epoch, so a login
    // token or one issued before the epoch was raised is refused. An absent cookie arrives as an
    // empty text.
    if (auto tok = at::Verify(k.authKey, cookieValue(r.cookie, kSessionCookie), at::kSession, m.ID, k.epoch, now)) {
      d.allow = true;
      d.user = tok->Sub;
      return d;
    }
    d.cookie.clear();
    d.result = "auth-required";
    // Only a plain GET or HEAD can be repeated by coming back to the return address. A request
    // with a body or an upgrade would lose its meaning in a redirect, so it gets 401. The method
    // is compared with case.
    if ((r.method == "GET" || r.method == "HEAD") && !r.upgrade) {
      d.status = 302;
      d.location = signInAddress(k.dashboard, m.ID, r.scheme, r.host, r.uri);
    } else {
      d.status = 401;
    }
    return d;
  }
  d.allow = true;
  return d;
}

std::string redirectBody(std::string_view location) {
  std::string esc;
  // One pass over the input, so the "&" of an escape just written is not escaped again. Quotes are
  // covered because the text lands inside the href attribute.
  for (char c : location) {
    switch (c) {
      case '&': esc += "&amp;"; break;
      case '<': esc += "&lt;"; break;
      case '>': esc += "&gt;"; break;
      case '"': esc += "&#34;"; break;
      case '\'': esc += "&#39;"; break;
      default: esc += c;
    }
  }
  return "<a href=\"" + esc + "\">Found</a>.\n\n";
}

gateReply callbackReply(const tamsel::model::Mapping& m, const gateKeys& k, std::string_view uri, bool secure,
                        int64_t now) {
  const auto t = parseRequestURI(uri);
  gateReply rep;
  // The login token is checked before anything else is used; on failure the reply carries neither
  // a cookie nor a redirect.
  auto login = at::Verify(k.authKey, queryValue(t.rawQuery, "t"), at::kLogin, m.ID, k.epoch, now);
  if (!login) {
    rep.status = 403;
    rep.contentType = "text/plain; charset=utf-8";
    rep.body = std::string(kBadLoginToken) + "\n";
    rep.result = "bad-login-token";
    return rep;
  }
  const int64_t hours = m.Auth_.SessionHours > 0 ? m.Auth_.SessionHours : kDefaultSessionHours;
  // The token's end and the cookie's Max-Age both come from hours, so they run out together: 2
  // hours give now + 7200 and Max-Age=7200. Changing one without the other would leave a cookie
  // whose token is refused, or the reverse.
  const auto session = at::Sign(k.authKey, at::Token{m.ID, login->Sub, at::kSession, now + hours * 3600, login->Epoch});
  std::string cookie = std::string(kSessionCookie) + "=" + session + "; Path=/; Max-Age=" + std::to_string(hours * 3600) +
                       "; HttpOnly";
  if (secure) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  std::string dest = queryValue(t.rawQuery, "r");
  // The check sees the text after queryValue has decoded it, so "%2F%2Fhost" is judged as "//host"
  // and replaced by "/". An absent "r" is empty and also ends at "/".
  if (!safeDest(dest)) dest = "/";
  rep.status = 302;
  rep.headers = {{"Set-Cookie", cookie}, {"Location", dest}};
  rep.contentType = "text/html; charset=utf-8";
  rep.body = redirectBody(dest);
  rep.user = login->Sub;
  rep.result = "login";
  return rep;
}

gateReply logoutReply(bool secure) {
  gateReply rep;
  // Max-Age=0 makes the browser drop the cookie. Name and Path must equal those set by
  // callbackReply, or the browser would take it for a different cookie and keep the old one.
  std::string cookie = std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly";
  if (secure) cookie += "; Secure";
  rep.status = 302;
  rep.headers = {{"Set-Cookie", cookie}, {"Location", "/"}};
  rep.contentType = "text/html; charset=utf-8";
  rep.body = redirectBody("/");
  rep.result = "logout";
  return rep;
}

}  // namespace pellar
