// Streams and datagrams from the edge, each connected to its target on the site's side.
#include "cmd/pellar-site/site.h"

#include <map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "tamsel/log/log.h"
#include "tamsel/net/relay.h"
#include "tamsel/smtp/submit.h"
#include "tamsel/tunnel/header.h"

namespace pellar::site {

namespace asio = boost::asio;
namespace net = tamsel::net;
namespace tunnel = tamsel::tunnel;
using namespace boost::asio::experimental::awaitable_operators;
using tamsel::fail;
using tamsel::Result;

namespace {
// Carries the edge's traffic to targets on the site's side. A stream goes from serveStreams to its
// own handleStream, which reads the header line, parses it, checks it against the patterns, dials
// and relays. Datagrams pass through serveDatagrams, which finds or opens the Flow for the edge's
// source address; connectFlow dials for a new one and then becomes its reply loop, and reap ends
// idle ones. These coroutines share one Flows object without a lock, so they must stay on one
// single-threaded executor. Submitted mail takes a separate way, through serveSubmissions.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string targetText(const Target& t) { return net::joinHostPort(t.host, t.port); }
}  // namespace

Result<std::vector<Pattern>> parseAllow(std::string_view text) {
  std::vector<Pattern> out;
  size_t at = 0;
  // The bound is <= so that a trailing comma yields one last empty item, which is refused: "a:1,"
  // has size 4, its comma sets at to 4 and the next item is empty. After the last item at is size
  // + 1 and the loop ends.
  while (at <= text.size() && !text.empty()) {
    size_t comma = text.find(',', at);
    std::string_view item = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    at = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    auto hp = net::splitHostPort(item);
    if (!hp || hp->first.empty()) return fail("bad -allow pattern \"" + std::string(item) + "\": want host:port, * for any");
    Pattern p{lower(hp->first), 0};
    if (hp->second != "*") {
      const auto& ps = hp->second;
      // The length is checked before stoi, which would throw on a number too large for int.
      // "99999" passes the digit test and fails the range. 0 is refused because a Pattern uses it
      // for any port.
      if (ps.empty() || ps.size() > 5 || !std::all_of(ps.begin(), ps.end(), ::isdigit) || std::stoi(ps) < 1 ||
          std::stoi(ps) > 65535)
        return fail("bad -allow pattern \"" + std::string(item) + "\": port must be 1-65535 or *");
      p.port = std::stoi(ps);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Hosts are compared as text, without a lookup, so a pattern for a name doesn't cover its address.
// The host is lowered to match the patterns from parseAllow. A * is a wildcard just on its own:
// "*.local" matches nothing but that very text.
bool allowed(const std::vector<Pattern>& allow, std::string_view host, int64_t port) {
  if (allow.empty()) return true;
  const auto h = lower(host);
  for (const auto& p : allow)
    if ((p.host == "*" || p.host == h) && (p.port == 0 || p.port == port)) return true;
  return false;
}

Result<Target> parseHeader(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return fail("bad header: not a JSON object");
  const auto& o = v.as_object();
  auto* proto = o.if_contains("proto");
  auto* host = o.if_contains("host");
  auto* port = o.if_contains("port");
  if (!proto || !proto->is_string() || !host || !host->is_string() || !port || !port->is_int64())
    return fail("bad header: want proto, host and port");
  Target t{std::string(proto->as_string()), std::string(host->as_string()), port->as_int64()};
  if (t.proto != "tcp" && t.proto != "udp") return fail("bad header: unknown proto " + t.proto);
  if (t.host.empty() || t.port < 1 || t.port > 65535) return fail("bad header: bad host or port");
  return t;
}

namespace {

// The header line of a stream, and whatever came behind it in the same reads.
asio::awaitable<Result<std::pair<std::string, std::string>>> readHeaderLine(net::Conn& c) {
  std::string got;
  char buf[1024];
  for (;;) {
    auto n = co_await c.read(asio::buffer(buf));
    if (!n) co_return fail(n.error());
    got.append(buf, *n);
    // One read may bring more than the header. What follows the newline is returned too, and
    // handleStream must pass it on, or the target would miss its first bytes.
    if (auto nl = got.find(static_cast<char>(tunnel::kStreamHeaderEnd)); nl != std::string::npos)
      co_return std::pair{got.substr(0, nl), got.substr(nl + 1)};
    if (got.size() > kHeaderMax) co_return fail("header line too long");
  }
}

asio::awaitable<void> handleStream(net::ConnPtr c, std::vector<Pattern> allow) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kHeaderLimit);
  auto r = co_await (readHeaderLine(*c) || limit.async_wait(nothrow));
  if (r.index() == 1) {
    tamsel::log::logf("stream from " + c->remoteAddr() + ": no header line in time");
    c->close();
    co_return;
  }
  auto& line = std::get<0>(r);
  if (!line) {
    if (line.error().code != asio::error::eof)
      tamsel::log::logf("stream from " + c->remoteAddr() + ": " + line.error().msg);
    c->close();
    co_return;
  }
  auto t = parseHeader(line->first);
  if (!t || t->proto != "tcp") {
    tamsel::log::logf("stream from " + c->remoteAddr() + ": " + (t ? "streams carry tcp only" : t.error().msg));
    c->close();
    co_return;
  }
  if (!allowed(allow, t->host, t->port)) {
    tamsel::log::logf("refused tcp " + targetText(*t) + ": not allowed");
    c->close();
    co_return;
  }
  auto target = co_await net::dialTCP(t->host, t->port, kConnectLimit);
  if (!target) {
    tamsel::log::logf("stream to " + targetText(*t) + ": " + target.error().msg);
    c->close();
    co_return;
  }
  if (!line->second.empty())
    if (auto st = co_await (*target)->write(asio::buffer(line->second)); !st) {
      c->close();
      (*target)->close();
      co_return;
    }
  co_await net::Proxy(*c, **target);
}

}  // namespace

asio::awaitable<void> serveStreams(std::shared_ptr<tamsel::wg::Listener> l, std::vector<Pattern> allow,
                                   std::function<asio::io_context&()> pick) {
  for (;;) {
    auto c = co_await l->accept();
    if (!c) break;
    // Each stream gets its own copy of the patterns, since it may run on another thread and
    // outlive this loop.
    asio::co_spawn(pick(), handleStream(std::move(*c), allow), asio::detached);
  }
  l->close();
}

namespace {

// Datagram flows, one per edge source address, all on one executor.
struct Flow {
  asio::ip::udp::endpoint edge;
  net::ConnPtr conn;  // empty while connecting
  std::vector<std::string> pending;  // payloads that arrived while connecting
  std::chrono::steady_clock::time_point last;
  bool done = false;
};
constexpr size_t kPendingMax = 16;

struct Flows {
  std::shared_ptr<tamsel::wg::PacketConn> pc;
  std::vector<Pattern> allow;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Flow>> byEdge;
  std::optional<asio::steady_timer> reaper;
  bool stopped = false;

  // May be called more than once for a flow: done lets the first call alone do the work. It also
  // tells the coroutines that still hold f to stop. The map entry is erased only if it is still
  // this flow's.
  void end(const std::shared_ptr<Flow>& f) {
    if (f->done) return;
    f->done = true;
    if (f->conn) f->conn->close();
    if (auto it = byEdge.find(f->edge); it != byEdge.end() && it->second == f) byEdge.erase(it);
  }
};

// Replies from the target go back to the edge unframed.
asio::awaitable<void> pumpBack(std::shared_ptr<Flows> flows, std::shared_ptr<Flow> f) {
  std::vector<char> buf(kDatagramMax);
  while (!f->done) {
    auto n = co_await f->conn->read(asio::buffer(buf));
    if (!n) break;
    // Replies count as traffic, so a flow whose target keeps sending stays alive while the edge is
    // silent.
    f->last = std::chrono::steady_clock::now();
    (void)flows->pc->writeTo(asio::buffer(buf.data(), *n), f->edge);
  }
  flows->end(f);
}

asio::awaitable<void> connectFlow(std::shared_ptr<Flows> flows, std::shared_ptr<Flow> f, Target t) {
  auto c = co_await net::dialUDP(t.host, t.port, kConnectLimit);
  // The flow may have been ended during the dial, by the shutdown in serveDatagrams. end had no
  // conn to close then, so the late connection is closed here.
  if (f->done) {
    if (c) (*c)->close();
    co_return;
  }
  if (!c) {
    tamsel::log::logf("udp flow to " + targetText(t) + ": " + c.error().msg);
    flows->end(f);
    co_return;
  }
  f->conn = std::move(*c);
  // There is no co_await between setting conn and clearing pending, so serveDatagrams can't slip a
  // newer datagram in between, and the waiting ones are sent first.
  for (auto& p : f->pending) (void)f->conn->send(asio::buffer(p));
  f->pending.clear();
  co_await pumpBack(flows, f);
}

asio::awaitable<void> reap(std::shared_ptr<Flows> flows) {
  auto& t = *flows->reaper;
  while (!flows->stopped) {
    t.expires_after(kReapEvery);
    co_await t.async_wait(nothrow);
    if (flows->stopped) break;
    auto now = std::chrono::steady_clock::now();
    // end erases from byEdge, which would invalidate the loop's iterator, so the idle flows are
    // collected first. With a sweep every 15 s, a flow last used at second 1 survives the sweep at
    // 90, being idle for 89 s, and ends at about 105.
    std::vector<std::shared_ptr<Flow>> idle;
    for (auto& [ep, f] : flows->byEdge)
      if (now - f->last > kFlowIdle) idle.push_back(f);
    for (auto& f : idle) flows->end(f);
  }
}

}  // namespace

asio::awaitable<void> serveDatagrams(std::shared_ptr<tamsel::wg::PacketConn> pc, std::vector<Pattern> allow) {
  auto ex = co_await asio::this_coro::executor;
  auto flows = std::make_shared<Flows>();
  flows->pc = pc;
  flows->allow = std::move(allow);
  flows->reaper.emplace(ex);
  asio::co_spawn(ex, reap(flows), asio::detached);
  std::vector<uint8_t> buf(kDatagramMax + 3);
  for (;;) {
    auto got = co_await pc->readFrom(asio::buffer(buf));
    if (!got) break;
    const auto from = got->second;
    std::span<const uint8_t> d(buf.data(), got->first);
    if (d.empty()) continue;
    std::span<const uint8_t> payload;
    std::optional<std::string_view> hdr;
    if (d[0] == tunnel::kFrameWithHeader) {
      if (d.size() < 3) continue;
      // The high byte comes first: 01 02 gives 258, so the payload starts at byte 261. hdr and
      // payload point into buf and hold only until the next readFrom, which is why waiting
      // payloads are copied.
      size_t hlen = (size_t{d[1]} << 8) | d[2];
      if (d.size() < 3 + hlen) continue;
      hdr = std::string_view(reinterpret_cast<const char*>(d.data() + 3), hlen);
      payload = d.subspan(3 + hlen);
    } else if (d[0] == tunnel::kFrameBare) {
      payload = d.subspan(1);
    } else {
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    auto it = flows->byEdge.find(from);
    if (it == flows->byEdge.end()) {
      if (!hdr) continue;  // a flow this side no longer knows; the edge sends headers until answered
      auto t = parseHeader(*hdr);
      if (!t || t->proto != "udp") {
        tamsel::log::logf("datagram from " + net::formatEndpoint(from) + ": " + (t ? "not a udp header" : t.error().msg));
        continue;
      }
      if (!allowed(flows->allow, t->host, t->port)) {
        tamsel::log::logf("refused udp " + targetText(*t) + ": not allowed");
        continue;
      }
      auto f = std::make_shared<Flow>();
      f->edge = from;
      f->last = now;
      f->pending.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size());
      // The entry is made before the dial starts, so datagrams that arrive meanwhile find it and
      // wait in pending instead of opening a second flow.
      flows->byEdge[from] = f;
      asio::co_spawn(ex, connectFlow(flows, f, std::move(*t)), asio::detached);
      continue;
    }
    // A header from a source already known is not parsed again: the flow keeps the target it was
    // opened for, and just the payload is used.
    auto& f = it->second;
    f->last = now;
    if (f->conn) {
      (void)f->conn->send(asio::buffer(payload.data(), payload.size()));
    } else if (f->pending.size() < kPendingMax) {
      f->pending.emplace_back(reinterpret_cast<const char*>(payload.data()), payload.size());
    }
  }
  // stopped is set before the cancel, because the woken reap decides by it whether to go on.
  flows->stopped = true;
  flows->reaper->cancel();
  std::vector<std::shared_ptr<Flow>> all;
  for (auto& [ep, f] : flows->byEdge) all.push_back(f);
  for (auto& f : all) flows->end(f);
  pc->close();
}

asio::awaitable<tamsel::Result<tamsel::net::ConnPtr>> dialEdgeMail(std::shared_ptr<tamsel::wg::Device> dev,
                                                                   std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = tamsel::net::withTimeout(tamsel::net::Context::background(), kEdgeMailDialLimit, ex);
  auto c = co_await dev->DialContext(ctx, "tcp", address);
  cancel();
  co_return c;
}

asio::awaitable<void> serveSubmissions(asio::ip::tcp::acceptor l,
                                       std::function<asio::awaitable<tamsel::Result<tamsel::net::ConnPtr>>()> dial,
                                       std::string policy, std::string hostname,
                                       std::function<asio::io_context&()> pick) {
  for (;;) {
    // The context is chosen before the accept, so the socket and the session that uses it belong
    // to the same one.
    auto& ctx = pick();
    auto [ec, s] = co_await l.async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A cancelled accept, as from closing the acceptor, ends the loop. Other errors, such as
      // running out of file descriptors, may pass; the pause keeps a lasting one from spinning.
      if (ec == asio::error::operation_aborted) break;
      tamsel::log::logf("smtp: accept: " + tamsel::net::errText(ec));
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto conn = tamsel::net::makeTCPConn(std::move(s));
    asio::co_spawn(ctx, tamsel::smtp::serveSubmission(std::move(conn), dial, policy, hostname), asio::detached);
  }
}

}  // namespace pellar::site
