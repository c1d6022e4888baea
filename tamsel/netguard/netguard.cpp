// The address classes, the guarded dial and the guarded GET. The fixed list is parsed once, at
// the first use, from the texts below (IPv4 entries first) and only read afterwards.
#include "tamsel/netguard/netguard.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "tamsel/dns/resolver.h"
#include "tamsel/net/tls.h"

namespace tamsel::netguard {

using namespace boost::asio::experimental::awaitable_operators;
namespace http = boost::beast::http;

namespace {

// Decides whether an address is internal and makes connections that respect that decision. A dial
// by name or literal becomes a list of candidate addresses, and each is checked just before its
// own connect, so the address checked is the address dialled. The HTTP client builds on the same
// path: guarded dial, optional TLS, one request, then a parse loop that stops at the body cap.
// Time limits are races between the operation and a timer, and failures travel as Result values.
struct Net {
  asio::ip::address base;
  int bits;
};

std::vector<Net> parseNets(std::initializer_list<const char*> texts) {
  std::vector<Net> out;
  for (const char* t : texts) {
    std::string s(t);
    auto slash = s.find('/');
    out.push_back({asio::ip::make_address(s.substr(0, slash)), std::stoi(s.substr(slash + 1))});
  }
  return out;
}

// Compares the first n.bits bits, byte by byte; addresses of different families never match.
bool inNet(const asio::ip::address& a, const Net& n) {
  if (a.is_v4() != n.base.is_v4()) return false;
  auto match = [&](const auto& x, const auto& y) {
    int bits = n.bits;
    for (size_t i = 0; i < x.size() && bits > 0; ++i, bits -= 8) {
      unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
      if ((x[i] & mask) != (y[i] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4()) return match(a.to_v4().to_bytes(), n.base.to_v4().to_bytes());
  return match(a.to_v6().to_bytes(), n.base.to_v6().to_bytes());
}

// The classes of the guard, fixed list last.
const std::vector<Net>& refusedNets() {
  // A function-local static is initialised once even when several threads arrive together, and
  // being const it needs no lock later.
  static const std::vector<Net> nets = parseNets({
      "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4", "0.0.0.0/32",
      "::1/128", "fc00::/7", "fe80::/10", "ff00::/8", "::/128",
      // fixed list
      "0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "198.18.0.0/15", "240.0.0.0/4", "64:ff9b::/96", "2001:db8::/32"});
  return nets;
}

Error connectError(const asio::ip::address& a, uint16_t port, const boost::system::error_code& ec) {
  return Error("dial tcp " + net::formatEndpoint(a, port) + ": connect: " + net::errText(ec), ec);
}

}  // namespace

bool Blocked(const asio::ip::address& in) {
  asio::ip::address a = in;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  for (auto& n : refusedNets())
    if (inNet(a, n)) return true;
  return false;
}

// Makes no Blocked() check of its own: a caller that needs the guard goes through dialAddresses.
asio::awaitable<Result<net::ConnPtr>> dialAddress(asio::ip::address addr, uint16_t port,
                                                  std::optional<asio::ip::address> local,
                                                  std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  net::tcp::endpoint ep(addr, port);
  net::tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  // Port 0 leaves the choice of source port to the system. A local address of the other family
  // fails here and is reported like a connect error.
  if (!ec && local) s.bind({*local, 0}, ec);
  if (ec) co_return fail(connectError(addr, port, ec));
  asio::steady_timer t(ex, limit);
  // as_tuple turns a failed connect into an ordinary result, which ends the race at once. If it
  // threw, || would go on waiting for the timer, since it looks for the first operation that
  // succeeds.
  auto r = co_await (s.async_connect(ep, asio::as_tuple(asio::use_awaitable)) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return fail("dial tcp " + net::formatEndpoint(addr, port) + ": i/o timeout", asio::error::timed_out);
  if (auto [e] = std::get<0>(r); e) co_return fail(connectError(addr, port, e));
  // A failure here lands in ec and is ignored: the connection works without the option.
  s.set_option(net::tcp::no_delay(true), ec);
  co_return net::makeTCPConn(std::move(s));
}

asio::awaitable<Result<net::ConnPtr>> dialAddresses(bool allowPrivate, std::vector<asio::ip::address> addrs, uint16_t port,
                                                    net::Context stop) {
  bool refused = false;
  std::optional<Error> last;
  for (auto& a : addrs) {
    // stop is looked at between addresses only; a dial under way runs to its own end or limit.
    if (stop.done()) co_return fail(stop.err());
    if (!allowPrivate && Blocked(a)) {
      refused = true;
      continue;
    }
    auto c = co_await dialAddress(a, port, std::nullopt, kDialLimit);
    if (c) co_return std::move(*c);
    last = c.error();
  }
  if (refused) co_return fail(kRefused);
  if (last) co_return fail(*last);
  co_return fail("no addresses");
}

namespace {

// The body of the guarded dial: a plain coroutine, so that nothing of it lives in a closure.
asio::awaitable<Result<net::ConnPtr>> guardedDial(bool allowPrivate, net::Context stop, std::string network,
                                                  std::string address) {
    auto hp = net::splitHostPort(address);
    if (!hp) co_return fail(hp.error());
    if (network != "tcp" && network != "tcp4" && network != "tcp6") co_return fail("dial " + network + ": unknown network");
    int port = 0;
    // A bad character or an overflow sets port to 1 << 20, and being over 65535 it stays there for
    // the remaining characters. "80a" goes 8, 80, 1048576 and is refused below; the cap also keeps
    // a long run of digits from overflowing the int.
    for (char c : hp->second) port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + (c - '0') : 1 << 20;
    if (hp->second.empty() || port > 65535) co_return fail("dial tcp " + address + ": invalid port");
    std::vector<asio::ip::address> candidates;
    boost::system::error_code ec;
    auto lit = asio::ip::make_address(hp->first, ec);
    // A literal needs no lookup, so it can be dialled on an executor that has no resolver.
    if (!ec) {
      candidates.push_back(lit);
    } else {
      auto* r = dns::Resolver::of(co_await asio::this_coro::executor);
      if (!r) co_return fail("lookup " + hp->first + ": no resolver on this executor");
      auto addrs = co_await r->lookupIP(hp->first);
      if (!addrs) co_return fail(addrs.error());
      candidates = std::move(*addrs);
    }
    co_return co_await dialAddresses(allowPrivate, std::move(candidates), static_cast<uint16_t>(port), stop);
}

}  // namespace

DialFunc DialContext(bool allowPrivate) {
  // Not a coroutine itself: the arguments move into guardedDial's frame, so the task does not
  // depend on this closure staying alive.
  return [allowPrivate](net::Context stop, std::string network, std::string address) {
    return guardedDial(allowPrivate, std::move(stop), std::move(network), std::move(address));
  };
}

asio::awaitable<Result<Response>> Client::get(std::string url, net::Context stop, size_t maxBody) {
  // u only refers to the characters of url, which must stay unchanged while u is in use.
  auto u = boost::urls::parse_uri(url);
  if (!u) co_return fail("parse \"" + url + "\": " + u.error().message());
  const bool tls = u->scheme() == "https";
  if (!tls && u->scheme() != "http") co_return fail("unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  std::string host = u->host_address();
  // The dial and the certificate check want the bare address: "[::1]" becomes "::1".
  if (u->host_type() == boost::urls::host_type::ipv6) host = host.substr(host.front() == '[' ? 1 : 0, host.size() - (host.front() == '[' ? 2 : 0));
  std::string port = u->has_port() ? std::string(u->port()) : tls ? "443" : "80";
  std::string target = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
  auto ex = co_await asio::this_coro::executor;
  // Started before the dial, so lookup, connects, handshake and body all share this one limit.
  asio::steady_timer whole(ex, kRequestLimit);
  // Captures by reference, so the closure and the locals it uses must outlive the task; both stay
  // in this frame until the race below is over.
  auto run = [&]() -> asio::awaitable<Result<Response>> {
    const std::string hostport = net::joinHostPort(host, port);
    auto c = co_await guardedDial(allowPrivate_, stop, "tcp", hostport);
    if (!c) co_return fail(c.error());
    net::ConnPtr conn = std::move(*c);
    if (tls) {
      asio::steady_timer hs(ex, kHandshakeLimit);
      net::TLSOptions opts{host, true, caFile_};  // named: GCC 12 mishandles a braced temporary as a coroutine argument
      // The inner connection moves into the TLS one, so conn is empty until the result is assigned
      // back.
      auto op = net::tlsClient(std::move(conn), std::move(opts));
      auto r = co_await (std::move(op) || hs.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return fail("net/http: TLS handshake timeout");
      if (!std::get<0>(r)) co_return fail(std::get<0>(r).error());
      conn = std::move(*std::get<0>(r));
    }
    // The port appears only if the URL named one, and an IPv6 address gets its brackets back.
    std::string hostHeader = u->has_port() ? net::joinHostPort(host, port) : (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                      "\r\nUser-Agent: pellar\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
    if (auto st = co_await conn->write(asio::buffer(req)); !st) co_return fail(st.error());
    http::response_parser<http::string_body> p;
    // The parser's own limit would make a long answer an error; here the loop stops at maxBody and
    // the excess is cut off.
    p.body_limit(boost::none);
    p.header_limit(64 << 10);
    // Without this, put() would stop after the header even when body bytes are already in the
    // buffer.
    p.eager(true);
    std::string buf;
    char chunk[16384];
    // Bytes the parser cannot use yet stay in buf, and the next chunk is appended to them. A new
    // read happens only when buf is empty or the parser made no progress.
    while (!p.is_done() && !(p.is_header_done() && p.get().body().size() >= maxBody)) {
      if (!buf.empty()) {
        boost::system::error_code ec;
        size_t used = p.put(asio::buffer(buf), ec);
        if (ec && ec != http::error::need_more) co_return fail("malformed HTTP response: " + ec.message());
        buf.erase(0, used);
        if (used > 0) continue;
      }
      auto n = co_await conn->read(asio::buffer(chunk));
      if (!n && n.error().code == asio::error::eof) {
        boost::system::error_code ec;
        // The end of the connection completes a body sent without a length; with a Content-Length
        // or chunked body still incomplete it is an error.
        p.put_eof(ec);
        if (ec) co_return fail("unexpected EOF");
        break;
      }
      if (!n) co_return fail(n.error());
      buf.append(chunk, *n);
    }
    conn->close();
    Response out;
    out.status = static_cast<int>(p.get().result_int());
    out.reason = std::string(p.get().reason());
    out.body = std::move(p.get().body());
    // The last chunk may have carried the body past the cap.
    if (out.body.size() > maxBody) out.body.resize(maxBody);
    co_return out;
  };
  auto request = run();
  // || cancels the loser and waits for it to finish, so nothing still refers to this frame on
  // return.
  auto r = co_await (std::move(request) || whole.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return fail("net/http: request timeout (12 s)");
  co_return std::move(std::get<0>(r));
}

}  // namespace tamsel::netguard
