// One request: Request -> URL and route (Unix socket, connectTo address, proxy from the
// environment or the server itself) -> an idle connection of that route or a new one [CONNECT
// through the proxy] [TLS, verified] -> request head and body -> the answer's head and body read
// with Beast's parser, within the body limits -> Response, or an error text; redirects repeat the
// steps when asked.
//
// Every call runs a coroutine on an I/O context of its own (a session) on the calling thread,
// raced against the stop signal and the request's time limit: whichever ends first ends the
// others, and a connection left in the middle of an answer is closed. The free Do() uses a
// session for one call; a Client lends its calls idle sessions, whose connections stay open for
// the next call (keep-alive).
#include "tamsel/http/client.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "tamsel/flag/flag.h"
#include "tamsel/http/clientnet.h"
#include "tamsel/net/tls.h"

namespace tamsel::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Our own limits.
constexpr size_t kMaxAnswerHead = 256 << 10;          // status line and header fields of one answer
constexpr size_t kReadChunk = 16 << 10;               // one read from the connection
constexpr size_t kInlineBody = 64 << 10;              // bodies up to this go out in one write with the head
constexpr size_t kIdlePerSession = 4;                 // idle connections one session keeps
constexpr auto kIdleLimit = std::chrono::seconds(60);  // an idle connection older than this is closed, not reused
constexpr auto kDialLimit = std::chrono::hours(24);    // the request's own limit bounds a dial

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "GET" -> "Get": the operation in front of every error text.
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = lower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// The URL as shown in error texts: a password is replaced by "xxxxx".
std::string redacted(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

// An error of this request: `Get "url": detail`.
Error requestError(const Request& req, const std::string& detail, boost::system::error_code code = {}) {
  return Error(opName(req.method) + " " + flag::quote(redacted(req.url)) + ": " + detail, code);
}
Error requestError(const Request& req, const Error& e) { return requestError(req, e.msg, e.code); }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7F || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

// Header values must not carry line breaks or NULs (they would end the header early).
bool validValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool sendsBody(std::string_view method, const std::string& body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS" || m == "TRACE";
}

// Where one URL points.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address, IPv6 without brackets
  int port = 0;
  bool explicitPort = false;
  std::string path;           // origin form: "/path?query"
  std::string authorization;  // "Basic ..." from the URL's user and password

  std::string hostPort() const { return net::joinHostPort(host, port); }
  std::string hostHeader() const {
    return explicitPort ? hostPort() : host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
  std::string absolute() const { return scheme + "://" + hostHeader() + path; }
};

Result<Target> parseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("invalid URL: " + u.error().message());
  Target t;
  t.scheme = lower(std::string(u->scheme()));
  if (t.scheme != "http" && t.scheme != "https") return fail("unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  t.host = u->host_address();
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return fail("no host in request URL");
  t.explicitPort = u->has_port() && !u->port().empty();
  if (t.explicitPort && (u->port_number() == 0 || u->port().size() > 5)) return fail("invalid port \"" + std::string(u->port()) + "\"");
  t.port = t.explicitPort ? u->port_number() : t.scheme == "https" ? 443 : 80;
  t.path = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
  if (t.path.front() != '/') t.path = "/" + t.path;
  if (u->has_userinfo()) t.authorization = detail::basicCredentials(u->user(), u->password());
  return t;
}

// How a request reaches its server, and which connections may carry it.
struct Route {
  std::string unixPath;  // a Unix socket, else TCP to dialHost:dialPort
  std::string dialHost;
  int64_t dialPort = 0;
  std::optional<detail::Proxy> proxy;
  bool tunnel = false;        // https through the proxy: CONNECT first
  bool absoluteForm = false;  // http through the proxy: the whole URL as request target
  std::string key;
};

Result<Route> routeFor(const Request& req, const Target& t) {
  Route r;
  if (!req.unixSocket.empty()) {
    r.unixPath = req.unixSocket;
  } else if (!req.connectTo.empty()) {
    auto hp = net::splitHostPort(req.connectTo);
    int port = 0;
    if (hp) {
      for (char c : hp->second) port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + (c - '0') : 1 << 20;
    }
    if (!hp || hp->first.empty() || hp->second.empty() || port > 65535)
      return fail("invalid connect-to address " + flag::quote(req.connectTo));
    r.dialHost = hp->first;
    r.dialPort = port;
  } else {
    r.dialHost = t.host;
    r.dialPort = t.port;
    if (req.proxyFromEnv) {
      auto p = detail::proxyFromEnv(t.scheme, t.host);
      if (!p) return fail(p.error());
      if (*p) {
        r.proxy = std::move(**p);
        r.dialHost = r.proxy->host;
        r.dialPort = r.proxy->port;
        (t.scheme == "https" ? r.tunnel : r.absoluteForm) = true;
      }
    }
  }
  r.key = t.scheme + "|" + t.hostPort() + "|" + r.unixPath + "|" + net::joinHostPort(r.dialHost, r.dialPort) + "|" +
          (r.proxy ? r.proxy->authorization : "-") + "|" + req.caFile;
  return r;
}

// One open connection and the route it was opened for.
struct Link {
  std::string key;
  net::ConnPtr conn;
  int fd = -1;  // the socket under conn
  std::chrono::steady_clock::time_point idleSince{};
};

// An idle connection can carry another request while the server has neither closed it nor sent
// anything.
bool quiet(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

// One I/O context and the connections its calls left open. Used by one thread at a time.
struct Session {
  asio::io_context io;
  std::vector<Link> idle;  // oldest first; declared after io, so closed before it goes

  std::optional<Link> take(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<Link> found;
    for (size_t i = idle.size(); i-- > 0;) {
      Link& l = idle[i];
      bool usable = now - l.idleSince < kIdleLimit && quiet(l.fd);
      if (usable && l.key == key && !found) {
        found = std::move(l);
      } else if (usable) {
        continue;
      } else {
        l.conn->close();
      }
      idle.erase(idle.begin() + static_cast<ptrdiff_t>(i));
    }
    return found;
  }
  void put(Link l) {
    l.idleSince = std::chrono::steady_clock::now();
    if (idle.size() >= kIdlePerSession) {
      idle.front().conn->close();
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(l));
  }
};

// Opens a connection along the route: the socket, the tunnel through the proxy, TLS.
asio::awaitable<Result<Link>> openLink(const Request& req, const Target& t, const Route& r) {
  Link l;
  l.key = r.key;
  if (!r.unixPath.empty()) {
    auto c = co_await detail::dialUnix(r.unixPath, &l.fd);
    if (!c) co_return fail(c.error());
    l.conn = std::move(*c);
  } else {
    auto c = co_await net::dialTCP(r.dialHost, r.dialPort, kDialLimit);
    if (!c) co_return fail(c.error());
    l.conn = std::move(*c);
    l.fd = l.conn->osTCP()->native_handle();
  }
  if (r.tunnel)
    if (auto st = co_await detail::openTunnel(*l.conn, *r.proxy, t.hostPort()); !st) co_return fail(st.error());
  if (t.scheme == "https") {
    net::TLSOptions opts{t.host, true, req.caFile};  // named: a braced temporary as a coroutine argument is miscompiled by GCC 12
    auto c = co_await net::tlsClient(std::move(l.conn), std::move(opts));
    if (!c) co_return fail(c.error());
    l.conn = std::move(*c);
  }
  co_return l;
}

// What one hop of a request sends.
struct Outgoing {
  std::string method;
  Headers headers;
  bool withBody = false;
};

std::string requestHead(const Outgoing& out, const Target& t, const Route& r, size_t bodyLen) {
  std::string h = out.method + " " + (r.absoluteForm ? t.absolute() : t.path) + " HTTP/1.1\r\n";
  bool hasHost = false, hasAuth = false, hasLength = false;
  for (const auto& [name, value] : out.headers) {
    hasHost |= iequals(name, "Host");
    hasAuth |= iequals(name, "Authorization");
    hasLength |= iequals(name, "Content-Length");
  }
  if (!hasHost) h += "Host: " + t.hostHeader() + "\r\n";
  if (!hasAuth && !t.authorization.empty()) h += "Authorization: " + t.authorization + "\r\n";
  if (r.absoluteForm && !r.proxy->authorization.empty()) h += "Proxy-Authorization: " + r.proxy->authorization + "\r\n";
  for (const auto& [name, value] : out.headers) {
    h += name;
    h += value.empty() ? ":" : ": ";
    h += value;
    h += "\r\n";
  }
  if (out.withBody && !hasLength) h += "Content-Length: " + std::to_string(bodyLen) + "\r\n";
  h += "\r\n";
  return h;
}

// One request and its answer on one connection.
class Exchange {
 public:
  Exchange(Link& l, const Request& req) : l_(l), req_(req) {}

  bool reusable = false;  // the answer was read to its end and the server keeps the connection
  bool retry = false;     // failed in a way that a fresh connection may not (a stale idle one)

  asio::awaitable<Result<Response>> run(const Outgoing& out, const Target& t, const Route& r, const std::string& body) {
    std::string head = requestHead(out, t, r, body.size());
    const bool inline_ = out.withBody && body.size() <= kInlineBody;
    if (inline_) head += body;
    if (auto st = co_await l_.conn->write(asio::buffer(head)); !st) {
      retry = true;
      co_return fail(st.error());
    }
    if (out.withBody && !inline_)
      if (auto st = co_await l_.conn->write(asio::buffer(body)); !st) co_return fail(st.error());
    auto res = co_await readAnswer(out.method == "HEAD");
    if (!res && received_ == 0 && idempotent(out.method)) retry = true;
    co_return res;
  }

 private:
  // Reads more bytes into in_.
  asio::awaitable<Status> fill() {
    size_t old = in_.size();
    in_.resize(old + kReadChunk);
    auto n = co_await l_.conn->read(asio::buffer(in_.data() + old, kReadChunk));
    in_.resize(old + (n ? *n : 0));
    if (!n) co_return fail(n.error());
    received_ += *n;
    co_return Status{};
  }

  using Parser = bhttp::response_parser<bhttp::buffer_body>;

  // Reads up to the end of a final answer's head (interim 1xx answers are skipped).
  asio::awaitable<Status> readHead(std::optional<Parser>& p, bool head) {
    for (;;) {
      p.emplace();
      p->header_limit(kMaxAnswerHead);
      p->body_limit(boost::none);
      if (head) p->skip(true);
      while (!p->is_header_done()) {
        if (!in_.empty()) {
          boost::system::error_code ec;
          size_t used = p->put(asio::buffer(in_), ec);
          in_.erase(0, used);
          if (ec && ec != bhttp::error::need_more) co_return fail("malformed HTTP response: " + ec.message());
          if (p->is_header_done() || (used > 0 && !in_.empty())) continue;
        }
        if (auto st = co_await fill(); !st) {
          if (st.error().code == asio::error::eof && received_ > 0) co_return fail("unexpected EOF", st.error().code);
          co_return st;
        }
      }
      int status = static_cast<int>(p->get().result_int());
      if (status < 100 || status >= 200 || status == 101) co_return Status{};
    }
  }

  asio::awaitable<Result<Response>> readAnswer(bool head) {
    std::optional<Parser> p;
    if (auto st = co_await readHead(p, head); !st) co_return fail(st.error());
    Response resp;
    resp.status = static_cast<int>(p->get().result_int());
    for (const auto& f : p->get()) resp.headers.emplace_back(std::string(f.name_string()), std::string(trim(f.value())));

    // An error answer is read only up to maxErrorBody; a body announced larger than the limit is
    // refused before any of it is read, and one of known length is stored without regrowing.
    const bool errorCap = req_.maxErrorBody > 0 && (resp.status < 200 || resp.status > 299);
    const size_t cap = errorCap ? req_.maxErrorBody : req_.maxBody;
    const auto length = p->content_length();
    if (!errorCap && !p->is_done() && length && *length > cap) co_return fail(tooLarge());
    if (length) resp.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, cap)));
    bool cut = false;
    std::array<char, kReadChunk> chunk;
    while (!p->is_done()) {
      if (in_.empty()) {
        if (auto st = co_await fill(); !st) {
          boost::system::error_code ec;
          if (st.error().code == asio::error::eof) p->put_eof(ec);
          if (st.error().code == asio::error::eof && !ec && p->is_done()) break;
          co_return fail(st.error().code == asio::error::eof ? Error("unexpected EOF", st.error().code) : st.error());
        }
        continue;
      }
      auto& b = p->get().body();
      b.data = chunk.data();
      b.size = chunk.size();
      boost::system::error_code ec;
      size_t used = p->put(asio::buffer(in_), ec);
      in_.erase(0, used);
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more)
        co_return fail("malformed HTTP response: " + ec.message());
      const size_t got = chunk.size() - b.size;
      if (resp.body.size() + got > cap || (errorCap && resp.body.size() + got == cap && !p->is_done())) {
        if (!errorCap) co_return fail(tooLarge());
        resp.body.append(chunk.data(), cap - resp.body.size());
        cut = true;  // enough of an error answer: the rest stays unread, the connection goes
        break;
      }
      resp.body.append(chunk.data(), got);
    }
    reusable = !cut && p->is_done() && p->keep_alive() && in_.empty();
    co_return resp;
  }

  std::string tooLarge() const { return "response body larger than " + std::to_string(req_.maxBody) + " bytes"; }

  Link& l_;
  const Request& req_;
  std::string in_;  // read, not parsed yet
  size_t received_ = 0;
};

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The next URL of a redirect; empty when the answer names none that we follow.
std::string redirectTarget(const std::string& from, std::string_view location) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return {};
  boost::urls::url next;
  if (!boost::urls::resolve(*base, *ref, next)) return {};
  next.remove_fragment();
  return std::string(next.buffer());
}

// One call: every hop of the request, each on an idle connection of its route or a new one.
asio::awaitable<Result<Response>> perform(Session& s, const Request& req, bool keep) {
  Outgoing out{req.method.empty() ? "GET" : req.method, req.headers, false};
  out.withBody = sendsBody(out.method, req.body);
  std::string url = req.url;
  for (long hop = 0;; ++hop) {
    auto t = parseTarget(url);
    if (!t) co_return fail(requestError(req, t.error()));
    auto r = routeFor(req, *t);
    if (!r) co_return fail(requestError(req, r.error()));
    static const std::string kNoBody;
    const std::string& body = out.withBody ? req.body : kNoBody;
    std::optional<Link> link = s.take(r->key);
    bool reused = link.has_value();
    Result<Response> res = fail(Error());
    for (;;) {
      if (!link) {
        auto l = co_await openLink(req, *t, *r);
        if (!l) co_return fail(requestError(req, l.error()));
        link = std::move(*l);
      }
      Exchange x(*link, req);
      res = co_await x.run(out, *t, *r, body);
      if (res && x.reusable && keep) s.put(std::move(*link));
      if (res || !reused || !x.retry) break;
      link.reset();  // a connection the server had closed while idle: once more on a new one
      reused = false;
    }
    if (!res) co_return fail(requestError(req, res.error()));
    std::string location = res->header("Location");
    if (!req.followRedirects || !isRedirect(res->status) || location.empty()) co_return res;
    if (hop >= kMaxRedirects) co_return fail(requestError(req, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    std::string next = redirectTarget(url, location);
    auto nt = next.empty() ? Result<Target>(fail("invalid redirect location")) : parseTarget(next);
    if (!nt) co_return fail(requestError(req, "redirect to " + flag::quote(location) + ": " + nt.error().msg));
    // 301 and 302 turn a POST into a GET, 303 turns everything but HEAD into one.
    if ((res->status == 303 && out.method != "HEAD") || ((res->status == 301 || res->status == 302) && out.method == "POST")) {
      out.method = "GET";
      out.withBody = false;
    }
    // Credentials go only to the origin they were given for.
    if (nt->scheme != t->scheme || lower(nt->host) != lower(t->host) || nt->port != t->port)
      std::erase_if(out.headers, [](const auto& h) { return iequals(h.first, "Authorization") || iequals(h.first, "Cookie"); });
    url = std::move(next);
  }
}

// The call raced against the stop signal and the time limit.
asio::awaitable<Result<Response>> race(Session& s, const Request& req, net::Context stop, bool keep) {
  auto canceled = [&] { return requestError(req, stop.err(), std::make_error_code(std::errc::operation_canceled)); };
  if (req.timeout.count() <= 0) {
    auto r = co_await (perform(s, req, keep) || stop.wait());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return fail(canceled());
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, req.timeout);
  auto r = co_await (perform(s, req, keep) || stop.wait() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (r.index() == 1) co_return fail(canceled());
  co_return fail(requestError(req, "request timed out after " + std::to_string(req.timeout.count()) + "ms",
                              std::make_error_code(std::errc::timed_out)));
}

Result<Response> run(Session& s, const Request& req, const net::Context& stop, bool keep) {
  if (stop.done()) return fail(requestError(req, stop.err(), std::make_error_code(std::errc::operation_canceled)));
  if (!isToken(req.method.empty() ? "GET" : req.method)) return fail(requestError(req, "invalid method " + flag::quote(req.method)));
  for (const auto& [name, value] : req.headers)
    if (!isToken(name) || !validValue(value)) return fail(requestError(req, "invalid header field " + flag::quote(name)));
  std::optional<Result<Response>> out;
  s.io.restart();
  asio::co_spawn(s.io, race(s, req, stop, keep), [&](std::exception_ptr e, Result<Response> r) {
    out = e ? Result<Response>(fail(requestError(req, "internal error"))) : std::move(r);
  });
  while (!out && s.io.run_one() > 0) {
  }
  s.io.poll();  // what the finished call left ready
  if (!out) return fail(requestError(req, "request ended without a result"));
  return std::move(*out);
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

Result<Response> Do(const Request& req, const net::Context& stop) {
  Session s;
  return run(s, req, stop, false);
}

// Idle sessions, each with the connections its last calls left open.
struct Client::Pool {
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Session>> idle;
  size_t maxIdle = 0;

  std::unique_ptr<Session> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Session>();
  }
  void give(std::unique_ptr<Session> s) {
    std::lock_guard lk(mu);
    if (idle.size() < maxIdle) idle.push_back(std::move(s));
  }
};

Client::Client(size_t maxIdle) : pool_(std::make_unique<Pool>()) { pool_->maxIdle = maxIdle; }
Client::~Client() = default;

Result<Response> Client::Do(const Request& req, const net::Context& stop) {
  auto s = pool_->take();
  auto r = run(*s, req, stop, true);
  pool_->give(std::move(s));
  return r;
}

}  // namespace tamsel::http
