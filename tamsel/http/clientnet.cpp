// The client's way to a server: the proxy the environment names for a URL (or none, by
// no_proxy), a Unix-socket connection behind the Conn interface, and the CONNECT exchange that
// turns a proxy connection into a tunnel to the server.
#include "tamsel/http/clientnet.h"

#include <openssl/evp.h>
#include <sys/un.h>

#include <cstdlib>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace tamsel::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using unix_stream = asio::local::stream_protocol;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxTunnelAnswer = 16 << 10;  // the proxy's answer to CONNECT, head only

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// host without brackets and without a trailing dot, in lower case.
std::string bareHost(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return lower(h);
}

// Whether a and b agree in their first bits bits (same family).
bool samePrefix(const asio::ip::address& a, const asio::ip::address& b, unsigned bits) {
  auto bytes = [](const asio::ip::address& x) {
    std::vector<unsigned char> out;
    if (x.is_v4()) {
      auto v = x.to_v4().to_bytes();
      out.assign(v.begin(), v.end());
    } else {
      auto v = x.to_v6().to_bytes();
      out.assign(v.begin(), v.end());
    }
    return out;
  };
  auto x = bytes(a), y = bytes(b);
  if (x.size() != y.size() || bits > x.size() * 8) return false;
  for (unsigned i = 0; i < bits; ++i) {
    unsigned char m = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((x[i / 8] & m) != (y[i / 8] & m)) return false;
  }
  return true;
}

// One no_proxy entry (already trimmed, not "*") against host.
bool entryCovers(std::string_view entry, const std::string& host, const std::optional<asio::ip::address>& hostIP) {
  boost::system::error_code ec;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    if (!hostIP) return false;
    auto net = asio::ip::make_address(bareHost(entry.substr(0, slash)), ec);
    std::string_view bits = entry.substr(slash + 1);
    if (ec || bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    return samePrefix(net, *hostIP, static_cast<unsigned>(std::atoi(std::string(bits).c_str())));
  }
  std::string name = bareHost(entry);
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) return false;
  if (hostIP) {
    auto a = asio::ip::make_address(name, ec);
    return !ec && a == *hostIP;
  }
  return host == name || (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

// A proxy URL from the environment: "http://[user:password@]host[:port]" or the same without
// "http://". The texts of its errors name the variable, not the URL, which may hold a password.
Result<Proxy> parseProxy(const char* var, std::string text) {
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = boost::urls::parse_uri(text);
  const std::string what = std::string("proxy from ") + var;
  if (!u) return fail(what + ": invalid URL");
  if (lower(u->scheme()) != "http") return fail(what + ": unsupported proxy scheme \"" + std::string(u->scheme()) + "\"");
  Proxy p;
  p.host = bareHost(u->host_address());
  if (p.host.empty()) return fail(what + ": no host");
  if (u->has_port()) {
    if (u->port().empty() || u->port_number() == 0) return fail(what + ": invalid port");
    p.port = u->port_number();
  }
  if (u->has_userinfo()) p.authorization = basicCredentials(u->user(), u->password());
  return p;
}

// A connection over a Unix stream socket.
class UnixConn final : public net::Conn {
 public:
  UnixConn(unix_stream::socket s, std::string path) : s_(std::move(s)), path_(std::move(path)) {}
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s_.async_read_some(b, nothrow);
    if (ec == asio::error::eof) co_return fail("EOF", ec);
    if (ec) co_return fail("read unix " + path_ + ": " + net::errText(ec), ec);
    co_return n;
  }
  asio::awaitable<Status> write(asio::const_buffer b) override {
    auto [ec, n] = co_await asio::async_write(s_, b, nothrow);
    if (ec) co_return fail("write unix " + path_ + ": " + net::errText(ec), ec);
    co_return Status{};
  }
  void closeWrite() override {
    boost::system::error_code ec;
    s_.shutdown(unix_stream::socket::shutdown_send, ec);
  }
  void close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }
  std::string localAddr() const override { return "@"; }
  std::string remoteAddr() const override { return path_; }

 private:
  unix_stream::socket s_;
  std::string path_;
};

}  // namespace

std::string basicCredentials(std::string_view user, std::string_view password) {
  std::string pair = std::string(user) + ":" + std::string(password);
  std::string out(4 * ((pair.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(pair.data()),
                          static_cast<int>(pair.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

bool noProxyCovers(std::string_view list, std::string_view hostText) {
  const std::string host = bareHost(hostText);
  boost::system::error_code ec;
  std::optional<asio::ip::address> hostIP;
  if (auto a = asio::ip::make_address(host, ec); !ec) hostIP = a;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entryCovers(entry, host, hostIP)) return true;
  }
  return false;
}

Result<std::optional<Proxy>> proxyFromEnv(std::string_view scheme, std::string_view host) {
  const std::string s = lower(scheme);
  std::vector<const char*> vars;
  if (s == "http") {
    vars.push_back("http_proxy");
    if (!env("REQUEST_METHOD")) vars.push_back("HTTP_PROXY");
  } else if (s == "https") {
    vars = {"https_proxy", "HTTPS_PROXY"};
  }
  vars.push_back("all_proxy");
  vars.push_back("ALL_PROXY");
  const char* var = nullptr;
  const char* text = nullptr;
  for (const char* v : vars)
    if ((text = env(v))) {
      var = v;
      break;
    }
  if (!text) return std::optional<Proxy>();
  const char* noProxy = env("no_proxy");
  if (!noProxy) noProxy = env("NO_PROXY");
  if (noProxy && noProxyCovers(noProxy, host)) return std::optional<Proxy>();
  auto p = parseProxy(var, text);
  if (!p) return fail(p.error());
  return std::optional<Proxy>(std::move(*p));
}

asio::awaitable<Result<net::ConnPtr>> dialUnix(std::string path, int* fd) {
  const std::string what = "dial unix " + path + ": connect: ";
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    boost::system::error_code ec = asio::error::name_too_long;
    co_return fail(what + net::errText(ec), ec);
  }
  unix_stream::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(unix_stream::endpoint(path), nothrow);
  if (ec) co_return fail(what + net::errText(ec), ec);
  *fd = s.native_handle();
  co_return net::ConnPtr(new UnixConn(std::move(s), std::move(path)));
}

asio::awaitable<Status> openTunnel(net::Conn& c, const Proxy& p, std::string_view hostport) {
  const std::string who = "proxy " + p.address();
  std::string ask = "CONNECT " + std::string(hostport) + " HTTP/1.1\r\nHost: " + std::string(hostport) + "\r\n";
  if (!p.authorization.empty()) ask += "Proxy-Authorization: " + p.authorization + "\r\n";
  ask += "\r\n";
  if (auto st = co_await c.write(asio::buffer(ask)); !st) co_return fail(Error::wrap(who, st.error()));
  // The answer's head, and nothing after it: the server speaks only once we do.
  std::string head;
  char buf[4096];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxTunnelAnswer) co_return fail(who + ": CONNECT answer too long");
    auto n = co_await c.read(asio::buffer(buf));
    if (!n) co_return fail(Error::wrap(who, n.error()));
    head.append(buf, *n);
  }
  if (end + 4 != head.size()) co_return fail(who + ": bytes after the CONNECT answer");
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);
  boost::system::error_code ec;
  parser.put(asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) co_return fail(who + ": malformed CONNECT answer");
  int status = static_cast<int>(parser.get().result_int());
  if (status / 100 != 2) {
    std::string reason(parser.get().reason());
    co_return fail(who + ": CONNECT answered " + std::to_string(status) + (reason.empty() ? "" : " " + reason));
  }
  co_return Status{};
}

}  // namespace tamsel::http::detail
