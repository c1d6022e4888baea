// The transport towards targets: take an idle connection of the request's key (one that lives on
// the caller's thread) or dial one [+ TLS], write the head and stream the body, read the answer's
// head with Beast's parser, hand the body out as a reader that puts the connection back into the
// pool once the body has been read to its end.
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "tamsel/http/bodyparser.h"
#include "tamsel/http/internal.h"
#include "tamsel/http/transport.h"

namespace tamsel::http {

namespace http = boost::beast::http;
using detail::clock;
using detail::nothrow;

namespace {
using boost::beast::error_code;
using boost::beast::string_view;

// The answer's parser: the head's fields go straight into the HeaderMap handed out (no field
// store of the parser's own to fill and copy from), body bytes into the buffer the reader names
// with data and size, as Beast's buffer_body takes them.
class RespParser final : public detail::BodyIntoBuffer<false> {
 public:
  RespParser() { header.fields().reserve(16); }
  int status = 0;
  int version = 11;
  std::string reason;
  HeaderMap header;

 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view why, int v, error_code&) override {
    status = code;
    version = v;
    reason.assign(why.data(), why.size());
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    header.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
};

bool methodWithBody(std::string_view m) {
  return m != "GET" && m != "HEAD" && m != "DELETE" && m != "OPTIONS" && m != "TRACE" && m != "CONNECT";
}

bool isIP(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}
}  // namespace

// The pool is split by I/O thread (by the execution context a round trip runs on): a connection
// is only ever reused on the thread it was made on, so each thread keeps its own idle lists,
// timer and lock, and threads never wait on each other. The limit per key holds for the pool as
// a whole: each key has one count of its idle connections over all threads, and a thread that
// finds the count over the limit closes its own oldest after the grace.
struct Transport::Pool : std::enable_shared_from_this<Transport::Pool> {
  explicit Pool(TransportOptions o) : o(std::move(o)), tls(detail::makeClientContext(!this->o.insecureSkipVerify)) {}
  TransportOptions o;
  std::shared_ptr<detail::ssl::context> tls;

  struct Idle {
    net::ConnPtr c;
    std::string rb;  // its read buffer, kept so that a reuse does not allocate one
    clock::time_point since;
  };
  struct KeyIdle {
    std::deque<Idle> q;                       // this thread's idle connections of the key, oldest first
    std::shared_ptr<std::atomic<size_t>> all;  // the key's idle connections on every thread
  };
  // One thread's share. Its lock is only ever contended by closeAll and count.
  struct Shard {
    const asio::execution_context* ctx = nullptr;
    std::mutex mu;  // guards idle and armedFor
    std::map<std::string, KeyIdle, std::less<>> idle;
    // One timer per shard, made on the shard's own executor and only touched there. armedFor:
    // when it fires next (max: it does not).
    std::shared_ptr<asio::steady_timer> timer;
    clock::time_point armedFor = clock::time_point::max();
  };
  static constexpr size_t kMaxShards = 64;
  std::array<std::atomic<Shard*>, kMaxShards> shards{};
  std::mutex shardMu;  // guards adding shards, owned, and counts
  std::vector<std::unique_ptr<Shard>> owned;
  std::map<std::string, std::shared_ptr<std::atomic<size_t>>, std::less<>> counts;

  // The shard of the thread running on ex, made on first use; null past kMaxShards contexts
  // (a round trip then dials and closes its own connection).
  Shard* shardFor(const asio::any_io_executor& ex) {
    const auto* ctx = &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    for (auto& slot : shards) {
      Shard* s = slot.load(std::memory_order_acquire);
      if (!s) break;
      if (s->ctx == ctx) return s;
    }
    std::lock_guard lk(shardMu);
    for (auto& slot : shards) {
      Shard* s = slot.load(std::memory_order_relaxed);
      if (s && s->ctx == ctx) return s;
      if (!s) {
        auto made = std::make_unique<Shard>();
        made->ctx = ctx;
        s = made.get();
        owned.push_back(std::move(made));
        slot.store(s, std::memory_order_release);
        return s;
      }
    }
    return nullptr;
  }

  // The most recently used idle connection of key on ex's thread, with its read buffer.
  net::ConnPtr take(std::string_view key, const asio::any_io_executor& ex, std::string& rb) {
    Shard* sh = shardFor(ex);
    if (!sh) return nullptr;
    std::lock_guard lk(sh->mu);
    auto it = sh->idle.find(key);
    if (it == sh->idle.end() || it->second.q.empty()) return nullptr;
    auto& k = it->second;
    net::ConnPtr c = std::move(k.q.back().c);
    rb = std::move(k.q.back().rb);
    k.q.pop_back();
    k.all->fetch_sub(1, std::memory_order_relaxed);
    return c;
  }

  // When the oldest connection of k is due: at the end of the surplus grace while the key holds
  // more than the limit, else at the end of its idle time. Caller holds the shard's lock.
  clock::time_point due(const KeyIdle& k) const {
    return k.q.front().since + (k.all->load(std::memory_order_relaxed) > o.maxIdlePerKey ? o.surplusGrace : o.idleTimeout);
  }

  void put(std::string_view key, net::ConnPtr c, std::string rb, const asio::any_io_executor& ex) {
    Shard* sh = shardFor(ex);
    if (!sh) {
      c->close();
      return;
    }
    const auto now = clock::now();
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(sh->mu);
      auto it = sh->idle.find(key);
      if (it == sh->idle.end()) it = sh->idle.emplace(std::string(key), KeyIdle{{}, countOf(key)}).first;
      auto& k = it->second;
      rb.clear();
      k.q.push_back(Idle{std::move(c), std::move(rb), now});
      k.all->fetch_add(1, std::memory_order_relaxed);
      const auto at = due(k);
      if (at >= sh->armedFor) return;
      sh->armedFor = at;
      if (!sh->timer) sh->timer = std::make_shared<asio::steady_timer>(ex);
      t = sh->timer;
    }
    arm(*sh, t);  // we are on the shard's thread
  }

  // The count of key's idle connections on every thread (made on the key's first put).
  std::shared_ptr<std::atomic<size_t>> countOf(std::string_view key) {
    std::lock_guard lk(shardMu);
    auto it = counts.find(key);
    if (it == counts.end()) it = counts.emplace(std::string(key), std::make_shared<std::atomic<size_t>>(0)).first;
    return it->second;
  }

  // On the shard's thread: (re)starts the wait for armedFor.
  void arm(Shard& sh, const std::shared_ptr<asio::steady_timer>& t) {
    clock::time_point at;
    {
      std::lock_guard lk(sh.mu);
      at = sh.armedFor;
    }
    if (at == clock::time_point::max()) return;
    t->expires_at(at);  // a wait under way ends as aborted
    t->async_wait([w = weak_from_this(), sh = &sh, t](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto p = w.lock()) p->sweep(*sh, t);
    });
  }

  // Closes the shard's surplus once it has been idle for the grace, and whatever has been idle
  // for the idle time; waits again for the next connection due.
  void sweep(Shard& sh, const std::shared_ptr<asio::steady_timer>& t) {
    std::vector<net::ConnPtr> gone;
    {
      std::lock_guard lk(sh.mu);
      const auto now = clock::now();
      auto next = clock::time_point::max();
      for (auto it = sh.idle.begin(); it != sh.idle.end();) {
        auto& k = it->second;
        while (!k.q.empty() && due(k) <= now) {
          gone.push_back(std::move(k.q.front().c));
          k.q.pop_front();
          k.all->fetch_sub(1, std::memory_order_relaxed);
        }
        if (k.q.empty()) {
          it = sh.idle.erase(it);
          continue;
        }
        next = std::min(next, due(k));
        ++it;
      }
      sh.armedFor = next;
    }
    for (auto& c : gone) c->close();
    arm(sh, t);
  }

  void closeAll() {
    std::lock_guard sl(shardMu);
    for (auto& sh : owned) {
      decltype(sh->idle) all;
      {
        std::lock_guard lk(sh->mu);
        all.swap(sh->idle);
      }
      // An idle connection has no operation pending, so it can be closed from this thread (its
      // own may be gone already when the transport goes last).
      for (auto& [key, k] : all) {
        k.all->fetch_sub(k.q.size(), std::memory_order_relaxed);
        for (auto& i : k.q) i.c->close();
      }
    }
  }

  size_t count() const {
    size_t n = 0;
    for (auto& slot : shards) {
      Shard* s = slot.load(std::memory_order_acquire);
      if (!s) break;
      std::lock_guard lk(s->mu);
      for (auto& [key, k] : s->idle) n += k.q.size();
    }
    return n;
  }
};

namespace {

// One connection in use by one round trip, with its read buffer. An answer's head mostly fits
// in one small read, and a body of known length is read straight into the caller's buffer, so a
// connection reads in small pieces until one fills its piece (a chunked or unframed body), and
// then in whole chunks: a connection, in use or idle in the pool, mostly holds a small buffer.
struct ClientConn {
  net::ConnPtr c;
  std::string rb;
  size_t rpos = 0;
  size_t chunk = kFirstRead;
  static constexpr size_t kFirstRead = 4 << 10;

  asio::awaitable<Status> fill() {
    if (rpos == rb.size()) rb.clear(), rpos = 0;
    size_t have = rb.size();
    const size_t want = std::max(chunk, std::min(rb.capacity() - have, detail::kReadChunk));
    rb.resize_and_overwrite(have + want, [](char*, size_t n) { return n; });  // no zero fill
    auto n = co_await c->read(asio::buffer(rb.data() + have, want));
    rb.resize(have + (n ? *n : 0));
    if (!n) co_return fail(n.error());
    if (*n == want) chunk = detail::kReadChunk;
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
        p_->data = static_cast<char*>(b.data());
        p_->size = b.size();
        boost::system::error_code ec;
        size_t n = p_->put(asio::buffer(cc_.rb.data() + cc_.rpos, cc_.rb.size() - cc_.rpos), ec);
        cc_.rpos += n;
        size_t got = b.size() - p_->size;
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
    if (p_->keep_alive() && cc_.rpos == cc_.rb.size() && !p_->need_eof())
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
  std::string key;  // made in one allocation, handed on to the body at the end
  key.reserve(req.scheme.size() + 1 + req.addr.size());
  key.append(req.scheme).append(1, '|').append(req.addr);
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
          size_t n = p->put(asio::buffer(cc.rb.data() + cc.rpos, cc.rb.size() - cc.rpos), ec);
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
      int code = p->status;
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
    resp.status = p->status;
    resp.reason = std::move(p->reason);
    resp.proto = p->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    resp.header = std::move(p->header);
    if (auto len = p->content_length()) resp.contentLength = static_cast<int64_t>(*len);
    else if (p->is_done() && !p->need_eof()) resp.contentLength = 0;
    if (resp.status == 101) {
      resp.upgraded = Hijacked{std::move(cc.c), cc.leftover()};
      resp.body = std::make_unique<EmptyBody>();
      co_return resp;
    }
    resp.body = std::make_unique<ClientBody>(pool_, std::move(key), std::move(cc), std::move(p), ex);
    co_return resp;
  }
}

}  // namespace tamsel::http
