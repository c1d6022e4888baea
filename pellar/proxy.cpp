// The request path of the HTTP listeners: ServeHTTP routes each request by host name, runs the
// gate or one of the reserved paths, and hands allowed requests to forward, which picks the
// target key, rewrites the forwarding headers, sends the request through the mapping's transport
// and streams the answer back (or, for an upgrade, relays both connections). Every request that
// found its mapping ends in one log record and the mapping's counters.
#include "pellar/proxy.h"

#include <strings.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "tamsel/http/transport.h"
#include "tamsel/net/relay.h"

namespace pellar {

namespace asio = boost::asio;
namespace http = tamsel::http;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<tamsel::Result<size_t>> recorder::Write(asio::const_buffer b) {
  if (status == 0) status = 200;
  auto n = co_await w_.Write(b);
  if (n) bytes += static_cast<int64_t>(*n);
  co_return n;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn for each comma-separated token of every value of the named field.
template <class Fn>
void eachToken(const http::HeaderMap& h, std::string_view name, Fn fn) {
  for (auto v : h.values(name)) {
    while (!v.empty()) {
      auto comma = v.find(',');
      if (auto t = trim(v.substr(0, comma)); !t.empty()) fn(t);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
}

bool hasToken(const http::HeaderMap& h, std::string_view name, std::string_view token) {
  bool found = false;
  eachToken(h, name, [&](std::string_view t) { found = found || iequals(t, token); });
  return found;
}

constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                          "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

}  // namespace

void removeHopByHop(http::HeaderMap& h) {
  auto& f = h.fields();
  if (f.size() > 64) {  // past what one word of marks holds: name by name
    std::vector<std::string> named;
    eachToken(h, "Connection", [&](std::string_view t) { named.emplace_back(t); });
    for (auto& n : named) h.del(n);
    for (auto n : kHopByHop) h.del(n);
    return;
  }
  // One pass marks the hop-by-hop fields and those that Connection names (while every value is
  // still in place), one more closes the gaps.
  uint64_t gone = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    for (auto n : kHopByHop)
      if (iequals(f[i].first, n)) gone |= uint64_t{1} << i;
    if (!iequals(f[i].first, "Connection")) continue;
    std::string_view v = f[i].second;
    while (!v.empty()) {
      auto comma = v.find(',');
      if (auto t = trim(v.substr(0, comma)); !t.empty())
        for (size_t j = 0; j < f.size(); ++j)
          if (iequals(f[j].first, t)) gone |= uint64_t{1} << j;
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (!gone) return;
  size_t w = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (gone & (uint64_t{1} << i)) continue;
    if (w != i) f[w] = std::move(f[i]);
    ++w;
  }
  f.erase(f.begin() + static_cast<std::ptrdiff_t>(w), f.end());
}

std::string upgradeType(const http::HeaderMap& h) {
  if (!hasToken(h, "Connection", "upgrade")) return {};
  return std::string(h.get("Upgrade"));
}

int preferredIndex(std::string_view addr) {
  auto hp = tamsel::net::splitHostPort(addr);
  if (!hp || hp->first.size() < 2 || hp->first[0] != 't') return -1;
  int64_t n = 0;
  for (char c : std::string_view(hp->first).substr(1)) {
    if (c < '0' || c > '9' || n > (1 << 24)) return -1;
    n = n * 10 + (c - '0');
  }
  return static_cast<int>(n);
}

namespace {

// A request body of unknown length whose first piece was read ahead to learn whether there is a
// body at all (HTTP/2 requests announce no length).
class readAhead final : public http::BodyReader {
 public:
  readAhead(http::BodyReader& inner, std::string first) : inner_(inner), first_(std::move(first)) {}
  asio::awaitable<tamsel::Result<size_t>> read(asio::mutable_buffer b) override {
    if (off_ < first_.size()) {
      size_t n = std::min(b.size(), first_.size() - off_);
      std::memcpy(b.data(), first_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    co_return co_await inner_.read(b);
  }

 private:
  http::BodyReader& inner_;
  std::string first_;
  size_t off_ = 0;
};

asio::awaitable<void> badGateway(recorder& w) { co_await http::writeError(w, 502, kBadGateway); }

asio::awaitable<void> writeAll(tamsel::net::Conn& c, const std::string& bytes, bool& ok) {
  if (!bytes.empty() && ok) ok = static_cast<bool>(co_await c.write(asio::buffer(bytes)));
}

// The 101 answer of the target: the client's connection is taken over and both are relayed.
asio::awaitable<void> relayUpgrade(recorder& w, http::TransportResponse& res, const std::string& asked) {
  if (asked.empty() || !iequals(asked, upgradeType(res.header)) || !w.CanHijack()) {
    if (res.upgraded) res.upgraded->conn->close();
    co_await badGateway(w);
    co_return;
  }
  auto target = std::move(res.upgraded->conn);
  for (auto& [k, v] : res.header) w.Header().add(k, v);
  w.WriteHeader(101);
  auto client = co_await w.Hijack();
  if (!client) {
    target->close();
    co_return;
  }
  bool ok = true;
  co_await writeAll(*target, client->buffered, ok);
  co_await writeAll(*client->conn, res.upgraded->buffered, ok);
  if (ok) {
    co_await tamsel::net::Proxy(*client->conn, *target);
  } else {
    target->close();
    client->conn->close();
  }
}

// Copies the answer's body piece by piece through one buffer of the given size (a small one
// is the frame's own).
asio::awaitable<void> copyBody(recorder& w, http::BodyReader& body, size_t size) {
  char small[512];
  std::unique_ptr<char[]> big(size > sizeof small ? new char[size] : nullptr);  // not zero-filled
  char* buf = big ? big.get() : small;
  for (;;) {
    auto n = co_await body.read(asio::buffer(buf, size));
    if (!n) throw abortedResponse();  // the target broke off: the client must not see an end
    if (*n == 0) co_return;
    if (!co_await w.Write(asio::buffer(buf, *n))) co_return;
  }
}

// Copies a long body through two buffers: one is read while the other is written.
asio::awaitable<void> copyOverlapped(recorder& w, http::BodyReader& body) {
  const size_t size = kProxyBuffer;
  std::unique_ptr<char[]> buf(new char[2 * size]);  // not zero-filled
  char* cur = buf.get();
  char* next = buf.get() + size;
  auto n = co_await body.read(asio::buffer(cur, size));
  for (;;) {
    if (!n) throw abortedResponse();
    if (*n == 0) co_return;
    auto [wrote, more] = co_await (w.Write(asio::buffer(cur, *n)) && body.read(asio::buffer(next, size)));
    if (!wrote) co_return;
    std::swap(cur, next);
    n = std::move(more);
  }
}

}  // namespace

asio::awaitable<void> forward(std::shared_ptr<mapState> ms, recorder& w, http::ServerRequest& r,
                              std::string_view clientIP, bool secure) {
  const int64_t first = ms->first();
  if (first < 0 || !ms->transport) co_return co_await badGateway(w);
  const auto& m = ms->m;
  http::TransportRequest out;
  out.method = r.method;
  out.scheme = m.BackendHTTPS ? "https" : "http";
  out.addr = "t" + std::to_string(first) + (m.BackendHTTPS ? ":443" : ":80");
  auto path = r.rawPath();
  out.target = path.empty() ? "/" : std::string(path);
  if (auto q = r.rawQuery(); !q.empty()) out.target.append("?").append(q);
  out.host = m.RewriteHost.empty() ? r.host : m.RewriteHost;
  if (m.BackendHTTPS) out.serverName = m.RewriteHost.empty() ? hostOnly(r.host) : hostOnly(m.RewriteHost);

  const auto asked = upgradeType(r.header);
  const bool trailers = hasToken(r.header, "Te", "trailers");
  out.header = std::move(r.header);
  removeHopByHop(out.header);
  if (trailers) out.header.set("Te", "trailers");
  if (!asked.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", asked);
  }
  std::erase_if(out.header.fields(), [](const auto& f) {
    return iequals(f.first, "Forwarded") || iequals(f.first, "X-Forwarded-For") || iequals(f.first, "X-Forwarded-Host") ||
           iequals(f.first, "X-Forwarded-Proto");
  });
  out.header.add("X-Forwarded-For", clientIP);
  out.header.add("X-Forwarded-Host", r.host);
  out.header.add("X-Forwarded-Proto", secure ? "https" : "http");

  std::optional<readAhead> ahead;
  out.contentLength = r.contentLength;
  out.body = r.contentLength == 0 ? nullptr : r.body;
  if (r.contentLength < 0 && r.protoMajor == 2 && r.body) {
    std::string first(kReadAhead, '\0');
    auto n = co_await r.body->read(asio::buffer(first));
    if (!n) co_return co_await badGateway(w);
    if (*n == 0) {
      out.contentLength = 0;
      out.body = nullptr;
    } else {
      first.resize(*n);
      out.body = &ahead.emplace(*r.body, std::move(first));
    }
  }

  auto res = co_await ms->transport->roundTrip(out);
  if (!res) co_return co_await badGateway(w);
  if (res->status == 101) co_return co_await relayUpgrade(w, *res, asked);

  removeHopByHop(res->header);
  if (auto& h = w.Header(); h.empty()) {
    h = std::move(res->header);
  } else {
    for (auto& [k, v] : res->header) h.add(k, v);
  }
  w.WriteHeader(res->status);
  if (!res->body) {
    co_await w.Flush();
    co_return;
  }
  // A streamed answer (no length) has its head sent at once, so that long polls and event
  // streams reach the client before their first bytes.
  if (res->contentLength < 0) {
    if (!co_await w.Flush()) co_return;
  }
  // A long answer of known length is read into one buffer while the other is written, so the
  // target and the client connection move at once; a stream (no length) is copied piece by
  // piece, so a write that fails never waits for a target that has nothing more to say. (Each
  // in a coroutine of its own: the frame of this one stays small.)
  if (res->contentLength > static_cast<int64_t>(kProxyBuffer)) co_return co_await copyOverlapped(w, *res->body);
  const size_t size = res->contentLength >= 0 ? static_cast<size_t>(std::max<int64_t>(res->contentLength, 1)) : kProxyBuffer;
  co_await copyBody(w, *res->body, size);
}

// --- the dispatch of one request ---

namespace {
asio::awaitable<void> writeGateReply(recorder& w, const http::ServerRequest& r, const gateReply& rep) {
  auto& h = w.Header();
  for (auto& [k, v] : rep.headers) h.add(k, v);
  if (!rep.contentType.empty()) h.set("Content-Type", rep.contentType);
  if (rep.status >= 400) h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(rep.status);
  if (r.method != "HEAD" && !rep.body.empty()) {
    co_await w.Write(rep.body);
  } else {
    co_await w.Flush();
  }
}

std::string joinedCookies(const http::HeaderMap& h) {
  // HTTP/2 clients may send each cookie as a field of its own; they read as one header.
  std::string out;
  for (auto v : h.values("Cookie")) {
    if (!out.empty()) out += "; ";
    out.append(v);
  }
  return out;
}
}  // namespace

asio::awaitable<void> listener::ServeHTTP(http::ResponseWriter& real, http::ServerRequest& r) {
  const auto start = std::chrono::steady_clock::now();
  const auto startTime = tamsel::model::Time::now();
  recorder w(real);
  const auto set = snapshot();
  const auto host = hostOnly(r.host);
  auto ms = route(*set, host);
  if (!ms) co_return co_await http::writeError(w, 404, kNothingServed);

  tamsel::model::LogEntry e;
  e.Time_ = startTime;
  e.Mapping = ms->m.ID;
  e.Remote = r.remoteAddr;
  e.Method = r.method;
  e.Host = host;
  e.Path = r.path();
  e.Result = "allowed";
  const bool upgrade = !r.header.get("Upgrade").empty();
  const int64_t declared = r.contentLength > 0 ? r.contentLength : 0;
  const bool secure = kind_ == "https";
  std::exception_ptr aborted;

  if (ms->m.Auth_.Protected() && e.Path == kLogoutPath) {
    co_await writeGateReply(w, r, logoutReply(secure));
    e.Result = "logout";
  } else if (ms->m.Auth_.Protected() && e.Path == kCallbackPath) {
    auto rep = callbackReply(ms->m, b_->gateKeysFor(*ms), r.target, secure, unixNow());
    co_await writeGateReply(w, r, rep);
    e.User = rep.user;
    e.Result = rep.result;
  } else {
    const auto clientIP = hostFromAddr(r.remoteAddr);
    const auto cookies = joinedCookies(r.header);
    // Only a protected mapping needs the agent's keys (and its lock).
    auto d = decideWith(ms->m, ms->m.Auth_.Protected() ? b_->gateKeysFor(*ms) : gateKeys{},
                        gateRequest{r.method, secure ? "https" : "http", r.host, r.target, clientIP, cookies, upgrade},
                        unixNow());
    e.Result = d.result;
    e.User = d.user;
    if (d.allow) {
      r.header.del(kUserHeader);
      if (!d.user.empty()) r.header.set(kUserHeader, d.user);
      if (!d.cookie.empty()) {
        r.header.set("Cookie", d.cookie);
      } else {
        r.header.del("Cookie");
      }
      try {
        co_await forward(ms, w, r, clientIP, secure);
      } catch (...) {
        aborted = std::current_exception();
      }
    } else if (d.status == 302) {
      gateReply rep;
      rep.status = 302;
      rep.headers = {{"Location", d.location}};
      if (r.method == "GET") {
        rep.contentType = "text/html; charset=utf-8";
        rep.body = redirectBody(d.location);
      }
      co_await writeGateReply(w, r, rep);
    } else if (d.status == 403) {
      co_await http::writeError(w, 403, kForbidden);
    } else {
      co_await http::writeError(w, 401, kAuthRequired);
    }
  }

  e.Status = w.status != 0 ? w.status : (upgrade ? 101 : 200);
  e.BytesIn = declared;
  e.BytesOut = w.bytes;
  e.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ms->conns.fetch_add(1, std::memory_order_relaxed);
  ms->bytesIn.fetch_add(e.BytesIn, std::memory_order_relaxed);
  ms->bytesOut.fetch_add(e.BytesOut, std::memory_order_relaxed);
  b_->logAccess(std::move(e));
  if (aborted) std::rethrow_exception(aborted);
}

// --- the proxy of a mapping ---

namespace {
asio::awaitable<tamsel::Result<tamsel::net::ConnPtr>> dialFor(std::weak_ptr<mapState> weak, std::string addr) {
  auto ms = weak.lock();
  if (!ms) co_return tamsel::fail("mapping stopped");
  auto d = co_await ms->dial(preferredIndex(addr));
  if (!d) co_return tamsel::fail(d.error());
  co_return std::move(d->conn);
}
}  // namespace

void mapState::initProxy() {
  http::TransportOptions o;
  o.dial = [weak = weak_from_this()](std::string, std::string addr) { return dialFor(weak, std::move(addr)); };
  o.maxIdlePerKey = 32;
  o.idleTimeout = std::chrono::seconds(60);
  o.tlsHandshakeTimeout = std::chrono::seconds(10);
  o.insecureSkipVerify = true;
  transport = std::make_shared<http::Transport>(std::move(o));
}

}  // namespace pellar
