// The transport towards targets: take an idle connection of the request's key (one that lives on
// the caller's thread) or dial one [+ TLS], write the head and stream the body, read the answer's
// head with Beast's parser, hand the body out as a reader that puts the connection back into the
// pool once the body has been read to its end.
#include <boost/beast/http.hpp>

#include <deque>
#include <map>
#include <mutex>

#include "tamsel/http/internal.h"
#include "tamsel/http/transport.h"

namespace tamsel::http {

namespace http = boost::beast::http;
using detail::clock;
using detail::nothrow;

namespace {
using RespParser = http::response_parser<http::buffer_body>;

bool methodWithBody(std::string_view m) {
  return m != "GET" && m != "HEAD" && m != "DELETE" && m != "OPTIONS" && m != "TRACE" && m != "CONNECT";
}

bool isIP(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}
}  // namespace

struct Transport::Pool : std::enable_shared_from_this<Transport::Pool> {
  explicit Pool(TransportOptions o) : o(std::move(o)), tls(detail::makeClientContext(!this->o.insecureSkipVerify)) {}
  TransportOptions o;
  std::shared_ptr<detail::ssl::context> tls;

  struct Idle {
    net::ConnPtr c;
    std::string rb;  // its read buffer, kept so that a reuse does not allocate one
    asio::any_io_executor ex;
    clock::time_point since;
  };
  mutable std::mutex mu;  // guards idle, timer and armedFor
  std::map<std::string, std::deque<Idle>, std::less<>> idle;  // per key, oldest first
  // One timer per pool, not one per idle connection; it lives on the executor of the first put
  // and is only touched there. armedFor: when it fires next (max: it does not).
  std::shared_ptr<asio::steady_timer> timer;
  clock::time_point armedFor = clock::time_point::max();

  // The most recently used idle connection of key that lives on ex, with its read buffer.
  net::ConnPtr take(std::string_view key, const asio::any_io_executor& ex, std::string& rb) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& q = it->second;
    for (auto i = q.rbegin(); i != q.rend(); ++i) {
      if (i->ex != ex) continue;
      net::ConnPtr c = std::move(i->c);
      rb = std::move(i->rb);
      q.erase(std::next(i).base());
      if (q.empty()) idle.erase(it);
      return c;
    }
    return nullptr;
  }

  // When the oldest connection of q is due: at the end of the surplus grace while q holds more
  // than the limit, else at the end of its idle time. Caller holds mu.
  clock::time_point due(const std::deque<Idle>& q) const {
    return q.front().since + (q.size() > o.maxIdlePerKey ? o.surplusGrace : o.idleTimeout);
  }

  void put(std::string_view key, net::ConnPtr c, std::string rb, const asio::any_io_executor& ex) {
    const auto now = clock::now();
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(mu);
      auto it = idle.find(key);
      if (it == idle.end()) it = idle.emplace(std::string(key), std::deque<Idle>{}).first;
      auto& q = it->second;
      rb.clear();
      q.push_back(Idle{std::move(c), std::move(rb), ex, now});
      const auto at = due(q);
      if (at >= armedFor) return;
      armedFor = at;
      if (!timer) timer = std::make_shared<asio::steady_timer>(ex);
      t = timer;
    }
    asio::post(t->get_executor(), [w = weak_from_this(), t] {
      if (auto p = w.lock()) p->arm(t);
    });
  }

  // On the timer's executor: (re)starts the wait for armedFor.
  void arm(const std::shared_ptr<asio::steady_timer>& t) {
    clock::time_point at;
    {
      std::lock_guard lk(mu);
      at = armedFor;
    }
    if (at == clock::time_point::max()) return;
    t->expires_at(at);  // a wait under way ends as aborted
    t->async_wait([w = weak_from_this(), t](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto p = w.lock()) p->sweep(t);
    });
  }

  // Closes the surplus beyond the limit once it has been idle for the grace, and whatever has
  // been idle for the idle time; waits again for the next connection due.
  void sweep(const std::shared_ptr<asio::steady_timer>& t) {
    std::vector<net::ConnPtr> gone;
    {
      std::lock_guard lk(mu);
      const auto now = clock::now();
      auto next = clock::time_point::max();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& q = it->second;
        while (!q.empty() && due(q) <= now) {
          gone.push_back(std::move(q.front().c));
          q.pop_front();
        }
        if (q.empty()) {
          it = idle.erase(it);
          continue;
        }
        next = std::min(next, due(q));
        ++it;
      }
      armedFor = next;
    }
    for (auto& c : gone) c->close();
    arm(t);
  }

  void closeAll() {
    decltype(idle) all;
    {
      std::lock_guard lk(mu);
      all.swap(idle);
    }
    // An idle connection has no operation pending, so it can be closed from this thread (its
    // own may be gone already when the transport goes last).
    for (auto& [k, q] : all)
      for (auto& i : q) i.c->close();
  }

  size_t count() const {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& [k, q] : idle) n += q.size();
    return n;
  }
};

namespace {

// One connection in use by one round trip, with its read buffer.
struct ClientConn {
  net::ConnPtr c;
  std::string rb;
  size_t rpos = 0;

  asio::awaitable<Status> fill() {
    if (rpos == rb.size()) rb.clear(), rpos = 0;
    size_t have = rb.size();
    rb.resize_and_overwrite(have + detail::kReadChunk, [](char*, size_t n) { return n; });  // no zero fill
    auto n = co_await c->read(asio::buffer(rb.data() + have, detail::kReadChunk));
    rb.resize(have + (n ? *n : 0));
    if (!n) co_return fail(n.error());
    co_return Status{};
  }
  std::string leftover() const { return rb.substr(rpos); }
};

class ClientBody final : public BodyReader {
 public:
  ClientBody(std::shared_ptr<Transport::Pool> pool, std::string key, ClientConn cc, std::unique_ptr<RespParser> p,
             asio::any_io_executor ex)
      : pool_(std::move(pool)), key_(std::move(key)), cc_(std::move(cc)), p_(std::move(p)), ex_(std::move(ex)) {
    if (p_->is_done()) release();
  }
  ~ClientBody() override {
    if (cc_.c) cc_.c->close();
  }

  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override {
    for (;;) {
      if (done_) co_return size_t{0};
      if (!cc_.c) co_return fail("http: read response body: connection closed");
      if (b.size() == 0) co_return size_t{0};
      // Once the buffered bytes are parsed, the rest of a body of known length is read straight
      // into the caller's buffer: no copy through the parser, reads as large as the caller's.
      if (direct_ < 0 && cc_.rpos == cc_.rb.size() && !p_->chunked())
        if (auto left = p_->content_length_remaining()) direct_ = static_cast<int64_t>(*left);
      if (direct_ > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(direct_, static_cast<int64_t>(b.size())));
        auto n = co_await cc_.c->read(asio::buffer(b.data(), want));
        if (!n || *n == 0) {
          drop();
          co_return fail(n ? Error("http: read response body: unexpected end") : Error::wrap("http: read response body", n.error()));
        }
        direct_ -= static_cast<int64_t>(*n);
        if (direct_ == 0) release();
        co_return *n;
      }
      if (cc_.rpos < cc_.rb.size()) {
        p_->get().body().data = b.data();
        p_->get().body().size = b.size();
        boost::system::error_code ec;
        size_t n = p_->put(asio::buffer(cc_.rb.data() + cc_.rpos, cc_.rb.size() - cc_.rpos), ec);
        cc_.rpos += n;
        size_t got = b.size() - p_->get().body().size;
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more) {
          drop();
          co_return fail("http: malformed response body: " + ec.message());
        }
        if (p_->is_done()) release();
        if (got > 0) co_return got;
        if (done_) co_return size_t{0};
        if (n > 0 && cc_.rpos < cc_.rb.size()) continue;
      }
      auto st = co_await cc_.fill();
      if (!st) {
        if (st.error().code == asio::error::eof && p_->need_eof()) {
          boost::system::error_code ec;
          p_->put_eof(ec);
          drop();
          done_ = true;
          co_return size_t{0};
        }
        drop();
        co_return fail(Error::wrap("http: read response body", st.error()));
      }
    }
  }

 private:
  void drop() {
    if (cc_.c) cc_.c->close();
    cc_.c.reset();
  }
  // The body has ended: a connection that may carry another request goes back to the pool.
  void release() {
    done_ = true;
    if (!cc_.c) return;
    if (p_->get().keep_alive() && cc_.rpos == cc_.rb.size() && !p_->need_eof())
      pool_->put(key_, std::move(cc_.c), std::move(cc_.rb), ex_);
    else drop();
  }

  std::shared_ptr<Transport::Pool> pool_;
  std::string key_;
  ClientConn cc_;
  std::unique_ptr<RespParser> p_;
  asio::any_io_executor ex_;
  bool done_ = false;
  int64_t direct_ = -1;  // body bytes left to read past the parser; -1: through the parser
};

class EmptyBody final : public BodyReader {
 public:
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer) override { co_return size_t{0}; }
};

std::string requestHead(const TransportRequest& req, bool& chunked) {
  std::string h;
  h.reserve(512);
  h += req.method;
  h += ' ';
  h += req.target.empty() ? "/" : req.target;
  h += " HTTP/1.1\r\nHost: ";
  h += req.host;
  h += "\r\n";
  for (const auto& [k, v] : req.header) {
    if (boost::beast::iequals(k, "Host") || boost::beast::iequals(k, "Content-Length") ||
        boost::beast::iequals(k, "Transfer-Encoding"))
      continue;
    if (k.empty() || k.find_first_of(" \t\r\n:") != std::string::npos) continue;
    if (v.find_first_of("\r\n\0", 0, 3) != std::string::npos) continue;
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  chunked = false;
  if (req.body && req.contentLength != 0) {
    if (req.contentLength > 0) h += "Content-Length: " + std::to_string(req.contentLength) + "\r\n";
    else {
      h += "Transfer-Encoding: chunked\r\n";
      chunked = true;
    }
  } else if (methodWithBody(req.method)) {
    h += "Content-Length: 0\r\n";
  }
  h += "\r\n";
  return h;
}

}  // namespace

Transport::Transport(TransportOptions o) : pool_(std::make_shared<Pool>(std::move(o))) {}
Transport::~Transport() { pool_->closeAll(); }
void Transport::closeIdle() { pool_->closeAll(); }
size_t Transport::idleCount() const { return pool_->count(); }

namespace {

asio::awaitable<Result<net::ConnPtr>> connect(Transport::Pool& pool, const TransportRequest& req) {
  if (!pool.o.dial) co_return fail("http: transport has no dial function");
  auto c = co_await pool.o.dial("tcp", req.addr);
  if (!c) co_return fail(c.error());
  if (req.scheme != "https") co_return std::move(*c);
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<detail::TLSConn> t;
  if (auto* s = (*c)->osTCP()) t = std::make_unique<detail::TLSConn>(*pool.tls, std::move(*s));
  else t = std::make_unique<detail::TLSConn>(*pool.tls, std::move(*c), ex);
  if (!req.serverName.empty() && !isIP(req.serverName))
    SSL_set_tlsext_host_name(t->native(), req.serverName.c_str());
  SSL_set_alpn_protos(t->native(), reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
  detail::Watchdog wd(ex, t.get());
  wd.after(pool.o.tlsHandshakeTimeout);
  auto st = co_await t->handshake(detail::ssl::stream_base::client);
  if (!st) {
    t->close();
    if (wd.fired()) co_return fail("net/http: TLS handshake timeout");
    co_return fail(st.error());
  }
  wd.detach();
  co_return net::ConnPtr(std::move(t));
}

// Writes the request body in the framing of the head.
asio::awaitable<Status> sendBody(net::Conn& c, BodyReader& body, bool chunked, int64_t declared) {
  std::vector<char> buf(detail::kReadChunk + 32);
  const size_t off = chunked ? 16 : 0;
  int64_t sent = 0;
  for (;;) {
    auto n = co_await body.read(asio::buffer(buf.data() + off, detail::kReadChunk));
    if (!n) co_return fail(Error::wrap("http: read request body", n.error()));
    if (*n == 0) break;
    sent += static_cast<int64_t>(*n);
    if (declared >= 0 && sent > declared) co_return fail("http: request body longer than its Content-Length");
    if (chunked) {
      char line[16];
      int len = std::snprintf(line, sizeof line, "%zx\r\n", *n);
      std::memcpy(buf.data() + off - len, line, static_cast<size_t>(len));
      std::memcpy(buf.data() + off + *n, "\r\n", 2);
      if (auto st = co_await c.write(asio::buffer(buf.data() + off - len, static_cast<size_t>(len) + *n + 2)); !st)
        co_return st;
    } else if (auto st = co_await c.write(asio::buffer(buf.data(), *n)); !st) {
      co_return st;
    }
  }
  if (declared >= 0 && sent < declared) co_return fail("http: request body shorter than its Content-Length");
  if (chunked) co_return co_await c.write(asio::buffer(std::string_view("0\r\n\r\n")));
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<TransportResponse>> Transport::roundTrip(TransportRequest& req) {
  auto ex = co_await asio::this_coro::executor;
  const std::string key = req.scheme + "|" + req.addr;
  for (int attempt = 0;; ++attempt) {
    ClientConn cc;
    cc.c = attempt == 0 ? pool_->take(key, ex, cc.rb) : nullptr;
    const bool reused = cc.c != nullptr;
    const bool retryable = reused && (!req.body || req.contentLength == 0);
    if (!cc.c) {
      auto c = co_await connect(*pool_, req);
      if (!c) co_return fail(c.error());
      cc.c = std::move(*c);
    }
    bool chunked = false;
    std::string head = requestHead(req, chunked);
    if (auto st = co_await cc.c->write(asio::buffer(head)); !st) {
      cc.c->close();
      if (retryable) continue;
      co_return fail(st.error());
    }
    if (req.body && req.contentLength != 0) {
      if (auto st = co_await sendBody(*cc.c, *req.body, chunked, req.contentLength); !st) {
        cc.c->close();
        co_return fail(st.error());
      }
    }
    // The answer's head, after any interim (1xx) answers.
    auto p = std::make_unique<RespParser>();
    bool anyByte = false;
    Error err;
    bool ok = false;
    for (;;) {
      p->header_limit(static_cast<std::uint32_t>(std::min<size_t>(pool_->o.maxResponseHeaderBytes, UINT32_MAX)));
      p->body_limit(boost::none);
      p->eager(false);
      if (req.method == "HEAD") p->skip(true);
      bool headDone = false;
      while (!headDone) {
        if (cc.rpos < cc.rb.size()) {
          anyByte = true;
          boost::system::error_code ec;
          size_t n = 0;
          try {
            n = p->put(asio::buffer(cc.rb.data() + cc.rpos, cc.rb.size() - cc.rpos), ec);
          } catch (const std::length_error&) {
            ec = http::error::header_limit;  // one field beyond what the field store takes
          }
          cc.rpos += n;
          if (!ec && p->is_header_done()) {
            headDone = true;
            break;
          }
          if (ec && ec != http::error::need_more) {
            err = Error("http: malformed response from target: " + ec.message(), ec);
            break;
          }
        }
        if (auto st = co_await cc.fill(); !st) {
          err = st.error();
          break;
        }
      }
      if (!headDone) break;
      int code = static_cast<int>(p->get().result_int());
      if (code >= 100 && code < 200 && code != 101) {
        p = std::make_unique<RespParser>();
        continue;
      }
      ok = true;
      break;
    }
    if (!ok) {
      cc.c->close();
      if (retryable && !anyByte) continue;
      co_return fail(err);
    }
    TransportResponse resp;
    auto& msg = p->get();
    resp.status = static_cast<int>(msg.result_int());
    resp.reason = std::string(msg.reason());
    resp.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) resp.header.add(f.name_string(), f.value());
    if (auto len = p->content_length()) resp.contentLength = static_cast<int64_t>(*len);
    else if (p->is_done() && !p->need_eof()) resp.contentLength = 0;
    if (resp.status == 101) {
      resp.upgraded = Hijacked{std::move(cc.c), cc.leftover()};
      resp.body = std::make_unique<EmptyBody>();
      co_return resp;
    }
    resp.body = std::make_unique<ClientBody>(pool_, key, std::move(cc), std::move(p), ex);
    co_return resp;
  }
}

}  // namespace tamsel::http
