// HTTP/1.1 serving of one connection: read a request head (Beast's parser over our read buffer),
// hand the handler a request whose body reads from the same buffer, write the response as the
// handler writes it (head with the first write, chunked without a declared length), finish it,
// drain what the handler left unread, and go on with the next request on the same connection.
// Requests are served strictly one after the other, so pipelined requests wait in the buffer.
// Over an OS socket a kept-alive connection that has answered everything it was sent is parked:
// its coroutine ends, its read buffer goes, and a wait for readability holds the connection
// until the next request's bytes arrive, when a new coroutine takes it up again. A busy
// connection (its last wait was short) reads in its coroutine instead, which costs no new
// coroutine per request; a sweep of its thread parks it once it has waited a whole tick. The
// same sweep keeps the idle limit of the parked connections (to about a tick), so a parked
// connection holds no timer of its own.
#include <boost/beast/http.hpp>

#include "tamsel/http/bodyparser.h"
#include "tamsel/http/internal.h"

namespace tamsel::http::detail {

namespace http = boost::beast::http;

namespace {

// The request's parser: the request line and the fields go straight into the strings and the
// HeaderMap handed to the handler (no field store of the parser's own to fill and copy from), and
// the fields the server itself checks are noted as they pass.
class Parser final : public BodyIntoBuffer<true> {
 public:
  std::string method, target;
  http::verb verb = http::verb::unknown;
  int version = 11;
  HeaderMap header;
  std::string host;
  int hosts = 0, fields = 0;
  bool te = false, cl = false;
  std::string expect;

 private:
  static std::string_view sv(string_view s) { return {s.data(), s.size()}; }
  void on_request_impl(http::verb v, string_view m, string_view t, int ver, error_code&) override {
    verb = v;
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = ver;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field f, string_view name, string_view value, error_code& ec) override {
    // A name or value past 64 KiB is refused as too large whatever the limit of the whole head.
    if (name.size() + 2 > UINT16_MAX || value.size() + 2 > UINT16_MAX) {
      ec = http::error::header_limit;
      return;
    }
    ++fields;
    switch (f) {
      case http::field::host:
        ++hosts;
        host.assign(value.data(), value.size());
        return;
      case http::field::transfer_encoding: te = true; break;
      case http::field::content_length: cl = true; break;
      case http::field::expect: expect.assign(value.data(), value.size()); break;
      default: break;
    }
    if (header.fields().capacity() == 0) header.fields().reserve(16);  // a usual request's fields, and ours, at once
    header.add(sv(name), sv(value));
  }
  // Room for the few fields a proxy adds, rather than growing by steps.
  void on_header_impl(error_code&) override { header.fields().reserve(header.size() + 4); }
};

// Field names and values that would break the head are not sent.
bool fieldOK(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char ch : name)
    if (ch <= ' ' || ch == ':' || ch == 0x7f) return false;
  for (char ch : value)
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  return true;
}

class H1Conn;

// The connections of one thread, each on one list: serving, waiting for a request in their
// coroutine (busy), or parked. Each tick, the busy ones that waited through the whole of the last
// one are told to park, and the parked ones past their idle limit are closed. The stop signals of
// the connections' servers are watched here, one registration per signal rather than one per
// connection. The sweep lives while it has connections: each holds it, and so does its pending
// tick.
struct ThreadConns : std::enable_shared_from_this<ThreadConns> {
  enum List : uint8_t { serving, busy, parked, none };
  explicit ThreadConns(asio::any_io_executor ex) : ex(ex), t(ex) {}
  void add(H1Conn* c, List l);
  void remove(H1Conn* c);
  void move(H1Conn* c, List l) {
    remove(c);
    add(c, l);
  }
  void tick();
  void schedule();
  void watch(const net::Context& stop);
  void stopAll(const net::Context::State* stop);
  asio::any_io_executor ex;
  asio::steady_timer t;
  H1Conn* heads[3] = {};
  bool ticking = false;
  clock::time_point lastTick = clock::now();
  std::vector<std::pair<const net::Context::State*, net::Context::Registration>> stops;
};
inline constexpr std::chrono::milliseconds kBusyGap{100};   // a wait this short makes a connection busy
inline constexpr std::chrono::milliseconds kSweepTick{1000};
thread_local std::weak_ptr<ThreadConns> tConns;

class H1Body final : public BodyReader {
 public:
  explicit H1Body(H1Conn& c) : c_(c) {}
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override;

 private:
  H1Conn& c_;
};

class H1Writer final : public ResponseWriter {
 public:
  explicit H1Writer(H1Conn& c) : c_(c) {}
  HeaderMap& Header() override { return hdr_; }
  void WriteHeader(int code) override;
  asio::awaitable<Result<size_t>> Write(asio::const_buffer b) override;
  asio::awaitable<Status> Flush() override;
  bool CanHijack() const override { return !hijacked_; }
  asio::awaitable<Result<Hijacked>> Hijack() override;

  asio::awaitable<Status> finish();
  bool hijacked() const { return hijacked_; }
  bool broken() const { return broken_; }  // the response could not be completed: close

 private:
  friend class H1Conn;
  friend class H1Body;
  // Appends the response head to out.
  void head(std::string& out, bool forUpgrade);
  // Writes out (the connection's write buffer) and then payload; a small payload goes in the
  // same write.
  asio::awaitable<Status> send(std::string& out, asio::const_buffer payload = {});
  // The connection's write buffer, emptied, with what waits in pending_.
  std::string& startOut();

  H1Conn& c_;
  HeaderMap hdr_;
  int status_ = 0;
  std::string pending_;  // interim responses and a chunk's trailing CRLF, sent with the next write
  bool headSent_ = false;
  bool chunked_ = false;
  bool noBody_ = false;   // HEAD, 1xx, 204, 304
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool hijacked_ = false;
  bool broken_ = false;
};

class H1Conn : public std::enable_shared_from_this<H1Conn> {
 public:
  // keep: when set, o is its object, and the connection may park between requests.
  H1Conn(net::ConnPtr c, HandlerPtr h, const ServerOptions& o, std::shared_ptr<const ServerOptions> keep,
         ConnInfo info, asio::any_io_executor ex)
      : c_(std::move(c)), h_(std::move(h)), o_(o), keep_(std::move(keep)), remote_(std::move(info.remote)),
        local_(std::move(info.local)), tls_(info.tls ? std::make_unique<TLSState>(std::move(*info.tls)) : nullptr),
        wd_(std::move(ex), c_.get()) {}

  ~H1Conn() {
    if (sweep_) sweep_->remove(this);  // a coroutine destroyed in its wait (its executor went)
  }

  // The whole connection in the calling coroutine.
  asio::awaitable<Status> run();
  // The connection on its own, parked while idle; done (if set) gets the result at its end.
  void start(std::function<void(Status)> done);

  // Reads more bytes into the buffer; fails at end of stream, on an error, or once closed. idle:
  // the wait for a next request.
  asio::awaitable<Status> fill(bool idle = false);

 private:
  friend class H1Body;
  friend class H1Writer;
  enum class HeadResult { ok, closed, bad, tooLarge, timeout, park };
  // mayPark: an idle wait with nothing read returns park instead of reading (a busy connection
  // reads in its coroutine, until the sweep asks it to park).
  // woken: the socket is readable, so the read that follows needs no idle limit.
  asio::awaitable<HeadResult> readHead(Parser& p, bool first, bool mayPark, bool woken);
  // Serves requests until the connection ends or (parking allowed) waits idle with nothing read;
  // woken: the socket was found readable, so the first wait reads.
  asio::awaitable<Status> serve(bool first, bool woken);
  void watchStop();
  void spawn(bool first, bool woken);
  void afterServe(std::exception_ptr e, Status st);
  void park();
  void finish(Status st);
  asio::awaitable<void> reject(int code, std::string_view detail);
  asio::awaitable<bool> drain();
  bool keepAlive() const;

  net::ConnPtr c_;
  HandlerPtr h_;
  const ServerOptions& o_;
  std::shared_ptr<const ServerOptions> keep_;
  std::string remote_, local_;
  std::unique_ptr<TLSState> tls_;
  Watchdog wd_;  // its executor is the connection's
  const asio::any_io_executor& ex() const { return wd_.executor(); }
  std::string rb_;     // bytes read and not yet parsed: rb_[rpos_, rb_.size())
  size_t rpos_ = 0;
  std::string wb_;     // the response bytes of one write, kept from one response to the next
  bool stopped_ = false;
  bool closeAfter_ = false;
  bool parked_ = false;   // serve returned to wait for readability
  bool hijacked_ = false;  // the connection went to the handler
  char peek_ = 0;  // the watch's peeked byte
  // The wait for a next request: when it began, whether the last one was short, and the sweep's
  // word to park.
  friend struct ThreadConns;
  clock::time_point waitFrom_{};
  bool busy_ = false;
  bool parkAsked_ = false;
  ThreadConns::List list_ = ThreadConns::none;  // the sweep's list that holds this connection
  clock::time_point idleUntil_ = clock::time_point::max();  // parked: closed by the sweep then
  // The sweep of this thread, held from the start to the end; null when it runs on another
  // executor (the connection then keeps its own stop registration and timer).
  std::shared_ptr<ThreadConns> sweep_;
  void leaveSweep();
  void stopNow();
  H1Conn* prevWait_ = nullptr;
  H1Conn* nextWait_ = nullptr;
  enum class BusyRead { data, park, closed };
  asio::awaitable<BusyRead> readBusy(tcp::socket& s);
  std::unique_ptr<net::Context::Registration> stopReg_;  // without a sweep only
  // Gets the result at the end, when someone waits for it (most connections: nobody).
  std::unique_ptr<std::function<void(Status)>> done_;
  // What a request under way needs, in the frame of the coroutine that serves it: a parked
  // connection (no coroutine) holds none of it. rq_ points to it while that coroutine runs.
  struct Req {
    explicit Req(H1Conn& c) : c(c) { c.rq_ = this; }
    ~Req() {
      c.unwatch();  // a frame destroyed in its wait: no callback of the watch looks here again
      c.rq_ = nullptr;
    }
    Req(const Req&) = delete;
    Req& operator=(const Req&) = delete;
    H1Conn& c;
    Parser* p = nullptr;
    H1Writer* w = nullptr;
    bool expectContinue = false;
    bool continueSent = false;
    bool bodyDone = false;
    bool isHead = false;
    bool http10 = false;
    bool reqClose = false;
    bool watching = false;  // a watch is due or running for this request
    bool peeking = false;   // its receive is queued on the socket
    // The handler has run for kWatchDelay: the socket is watched. Made when first needed, kept
    // for the requests this coroutine serves.
    std::optional<asio::steady_timer> watchAfter;
  };
  Req* rq_ = nullptr;
  // Noticing a client that leaves while its handler runs (OS sockets only). A callback of the
  // watch looks at rq_ only while its generation is current, that is, before unwatch.
  void watchClose();
  void peek(uint64_t gen);
  void unwatch();
  net::Context reqCtx_;
  net::CancelFunc reqCancel_;
  void dropRequestContext() {
    if (reqCancel_.s) reqCancel_();
    reqCancel_ = {};
    reqCtx_ = net::Context();
  }
  uint64_t watchGen_ = 0;
};

// How long a handler runs before its client's socket is watched. Most answers are done sooner,
// and they then cost neither the watch's receive nor its cancellation.
inline constexpr std::chrono::milliseconds kWatchDelay{20};

// Once the request has been read whole, the socket is watched for readability while the handler
// runs: an end of stream (or an error) there means the client left, and the request's signal
// fires; bytes of a next request only end the watch (they wait in the socket).
void H1Conn::watchClose() {
  if (!rq_ || rq_->watching || !c_ || rpos_ < rb_.size() || !c_->osTCP()) return;
  rq_->watching = true;
  uint64_t gen = ++watchGen_;
  auto& t = rq_->watchAfter;
  if (!t) t.emplace(ex());
  t->expires_after(kWatchDelay);
  t->async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (!ec && gen == self->watchGen_ && self->rq_->watching) self->peek(gen);
  });
}

void H1Conn::peek(uint64_t gen) {
  auto* s = c_ ? c_->osTCP() : nullptr;
  if (!s || rpos_ < rb_.size()) return;
  rq_->peeking = true;
  // A peeking receive rather than a wait for readability: both cost one system call per request
  // (the reactor first tries the receive, which finds nothing while the client waits for its
  // answer; a wait re-arms the descriptor with an epoll_ctl), and the receive also sees an end
  // of stream that is already there.
  s->async_receive(asio::buffer(&peek_, 1), tcp::socket::message_peek,
                   [self = shared_from_this(), gen, cancel = reqCancel_](boost::system::error_code ec, size_t n) {
                     if (gen == self->watchGen_) self->rq_->watching = self->rq_->peeking = false;
                     if (ec == asio::error::operation_aborted || !self->c_) return;
                     if (ec || n == 0) cancel();  // bytes of a next request only end the watch
                   });
}

void H1Conn::unwatch() {
  if (!rq_ || !rq_->watching) return;
  rq_->watching = false;
  ++watchGen_;
  if (!rq_->peeking) {
    if (rq_->watchAfter) rq_->watchAfter->cancel();
    return;
  }
  rq_->peeking = false;
  if (c_)
    if (auto* s = c_->osTCP()) {
      boost::system::error_code ec;
      s->cancel(ec);
    }
}

asio::awaitable<Status> H1Conn::fill(bool idle) {
  if (stopped_) co_return fail("http: server closed");
  if (rpos_ > 0 && rpos_ == rb_.size()) {
    rb_.clear();
    rpos_ = 0;
  } else if (rpos_ > (64 << 10)) {
    rb_.erase(0, rpos_);
    rpos_ = 0;
  }
  // A connection waiting for its next request holds a small buffer, not a whole read chunk: a
  // kept-alive client costs little memory, and most heads fit in one small read. (One that may
  // park has done its idle wait already, parked without a buffer or waiting busy: its read now
  // finds bytes, and a shrink would only cost a free and an allocation per request.)
  size_t chunk = kReadChunk;
  if (idle && rb_.empty()) {
    if (!keep_ && rb_.capacity() > 2 * kIdleChunk) std::string().swap(rb_);
    if (!keep_ && wb_.capacity() > 2 * kIdleChunk) std::string().swap(wb_);
    chunk = kIdleChunk;
  }
  size_t have = rb_.size();
  rb_.resize_and_overwrite(have + chunk, [](char*, size_t n) { return n; });  // no zero fill
  auto n = co_await c_->read(asio::buffer(rb_.data() + have, chunk));
  rb_.resize(have + (n ? *n : 0));
  if (!n) {
    if (wd_.fired()) co_return fail("i/o timeout");
    co_return fail(n.error());
  }
  co_return Status{};
}

asio::awaitable<H1Conn::HeadResult> H1Conn::readHead(Parser& p, bool first, bool mayPark, bool woken) {
  auto idle = first || o_.idleTimeout.count() == 0 ? o_.readHeaderTimeout : o_.idleTimeout;
  if (!woken) wd_.after(idle);
  bool started = rpos_ < rb_.size();
  if (started) wd_.after(o_.readHeaderTimeout);
  for (;;) {
    if (rpos_ < rb_.size()) {
      if (!started) {
        started = true;
        wd_.after(o_.readHeaderTimeout);
      }
      boost::system::error_code ec;
      size_t n = 0;
      try {
        n = p.put(asio::buffer(rb_.data() + rpos_, rb_.size() - rpos_), ec);
      } catch (const std::length_error&) {
        co_return HeadResult::tooLarge;  // one field beyond what the field store takes (64 KiB)
      }
      rpos_ += n;
      if (!ec && p.is_header_done()) co_return HeadResult::ok;
      if (ec == http::error::header_limit) co_return HeadResult::tooLarge;
      if (ec && ec != http::error::need_more) co_return HeadResult::bad;
    }
    if (!started && mayPark && keep_ && rpos_ == rb_.size() && c_->osTCP()) {
      if (!busy_ || !sweep_) co_return HeadResult::park;
      auto br = co_await readBusy(*c_->osTCP());
      if (br == BusyRead::park) co_return HeadResult::park;
      if (br == BusyRead::closed) co_return HeadResult::closed;
      continue;
    }
    auto st = co_await fill(!started);
    if (!st) {
      if (wd_.fired()) co_return started ? HeadResult::timeout : HeadResult::closed;
      co_return HeadResult::closed;
    }
  }
}

void ThreadConns::add(H1Conn* c, List l) {
  H1Conn*& first = heads[l];
  c->list_ = l;
  c->prevWait_ = nullptr;
  c->nextWait_ = first;
  if (first) first->prevWait_ = c;
  first = c;
  if (l != serving) schedule();
}

void ThreadConns::schedule() {
  if (ticking || (!heads[busy] && !heads[parked])) return;
  ticking = true;
  t.expires_after(kSweepTick);
  t.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->ticking = false;
    if (!ec) self->tick();
  });
}

void ThreadConns::remove(H1Conn* c) {
  if (c->list_ == none) return;
  if (c->prevWait_) c->prevWait_->nextWait_ = c->nextWait_;
  else heads[c->list_] = c->nextWait_;
  if (c->nextWait_) c->nextWait_->prevWait_ = c->prevWait_;
  c->prevWait_ = c->nextWait_ = nullptr;
  c->list_ = none;
}

void ThreadConns::tick() {
  auto now = clock::now();
  for (H1Conn* c = heads[busy]; c; c = c->nextWait_) {
    if (c->waitFrom_ > lastTick || c->parkAsked_) continue;
    c->parkAsked_ = true;
    boost::system::error_code ec;
    if (auto* s = c->c_ ? c->c_->osTCP() : nullptr) s->cancel(ec);  // its read ends, and it parks
  }
  // A closed connection's wait ends at once, and it leaves the list when it finishes.
  for (H1Conn* c = heads[parked]; c; c = c->nextWait_)
    if (c->idleUntil_ <= now && c->c_) {
      c->idleUntil_ = clock::time_point::max();
      c->c_->close();
    }
  lastTick = now;
  schedule();
}

// The callback runs in the thread that fires the signal and only posts; the sweep may be gone by
// then. One that fired is forgotten once its connections are ended.
void ThreadConns::watch(const net::Context& stop) {
  const auto* st = stop.state().get();
  for (auto& [s, reg] : stops)
    if (s == st) return;
  auto reg = stop.onDone([weak = weak_from_this(), ex = ex, st] {
    asio::post(ex, [weak, st] {
      if (auto self = weak.lock()) self->stopAll(st);
    });
  });
  stops.emplace_back(st, std::move(reg));
}

void ThreadConns::stopAll(const net::Context::State* stop) {
  std::vector<std::shared_ptr<H1Conn>> hit;
  for (H1Conn* first : heads)
    for (H1Conn* c = first; c; c = c->nextWait_)
      if (c->o_.stop.state().get() == stop)
        if (auto self = c->weak_from_this().lock()) hit.push_back(std::move(self));
  for (auto& c : hit) c->stopNow();
  std::erase_if(stops, [&](const auto& e) { return e.first == stop; });
}

// Reads the next request's first bytes in the coroutine, straight from the socket: a read that
// finds nothing waits in the reactor, which costs no system call beyond the read (a wait for
// readability would re-arm the descriptor every time). park: the sweep cancelled the read to
// park the connection; closed: the client left, the stop signal or the idle limit closed it.
asio::awaitable<H1Conn::BusyRead> H1Conn::readBusy(tcp::socket& s) {
  parkAsked_ = false;
  waitFrom_ = clock::now();
  sweep_->move(this, ThreadConns::busy);
  rb_.clear();
  rpos_ = 0;
  const size_t chunk = std::max(kIdleChunk, rb_.capacity());
  rb_.resize_and_overwrite(chunk, [](char*, size_t n) { return n; });  // no zero fill
  auto [ec, n] = co_await s.async_read_some(asio::buffer(rb_.data(), chunk), nothrow);
  rb_.resize(n);
  if (sweep_) sweep_->move(this, ThreadConns::serving);
  busy_ = clock::now() - waitFrom_ < kBusyGap;
  if (n > 0) co_return BusyRead::data;
  if (parkAsked_ && ec == asio::error::operation_aborted && !stopped_ && c_) co_return BusyRead::park;
  co_return BusyRead::closed;
}

asio::awaitable<void> H1Conn::reject(int code, std::string_view detail) {
  std::string text = std::to_string(code) + " " + std::string(reasonPhrase(code));
  std::string body = detail.empty() ? text : text + ": " + std::string(detail);
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  wd_.after(std::chrono::seconds(5));
  (void)co_await c_->write(asio::buffer(out));
}

bool H1Conn::keepAlive() const { return !closeAfter_ && !(rq_ && rq_->reqClose) && !stopped_; }

// Reads and drops what the handler left of the body, up to a limit, so the connection can serve
// the next request; false when the connection must close instead.
asio::awaitable<bool> H1Conn::drain() {
  if (rq_->bodyDone) co_return true;
  if (rq_->expectContinue && !rq_->continueSent) co_return false;  // the client holds the body back
  H1Body body(*this);
  // On the heap: a coroutine frame this large would cost an allocation beyond the small-block
  // caches on every call.
  auto scratch = std::make_unique_for_overwrite<char[]>(kReadChunk);
  size_t total = 0;
  while (total <= kDrainLimit) {
    auto n = co_await body.read(asio::buffer(scratch.get(), kReadChunk));
    if (!n) co_return false;
    if (*n == 0) co_return true;
    total += *n;
  }
  co_return false;
}

// The stop signal ends the connection, and the request under way sees its context done. The
// thread's sweep watches the signal for all its connections; a connection without one registers
// on its own. That callback holds a plain pointer, which the callback store keeps without an
// allocation: the registration is a member, and ending it waits for a run under way, so the
// object outlives every run; one that is being destroyed has no owners left to lock.
void H1Conn::watchStop() {
  auto sweep = tConns.lock();
  if (!sweep) {
    sweep = std::make_shared<ThreadConns>(ex());
    tConns = sweep;
  }
  if (sweep->ex == ex()) {
    sweep_ = std::move(sweep);
    sweep_->add(this, ThreadConns::serving);
    sweep_->watch(o_.stop);
    return;
  }
  stopReg_ = std::make_unique<net::Context::Registration>(o_.stop.onDone([c = this] {
    auto self = c->weak_from_this().lock();
    if (!self) return;
    auto ex = self->ex();
    asio::post(ex, [self = std::move(self)] { self->stopNow(); });
  }));
}

void H1Conn::stopNow() {
  stopped_ = true;
  if (reqCancel_.s) reqCancel_();
  if (c_) c_->close();
}

void H1Conn::leaveSweep() {
  if (!sweep_) return;
  sweep_->remove(this);
  sweep_.reset();
}

asio::awaitable<Status> H1Conn::run() {
  auto self = shared_from_this();
  auto st = co_await serve(true, false);
  if (!hijacked_) finish(Status{});
  co_return st;
}

void H1Conn::start(std::function<void(Status)> done) {
  if (done) done_ = std::make_unique<std::function<void(Status)>>(std::move(done));
  spawn(true, false);
}

void H1Conn::spawn(bool first, bool woken) {
  asio::co_spawn(ex(), serve(first, woken), [self = shared_from_this()](std::exception_ptr e, Status st) {
    self->afterServe(e, std::move(st));
  });
}

void H1Conn::afterServe(std::exception_ptr e, Status st) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      st = fail(std::string("http: ") + x.what());
    } catch (...) {
      st = fail("http: unknown exception");
    }
  }
  if (hijacked_) {
    if (done_) (*std::exchange(done_, nullptr))(std::move(st));
    return;
  }
  if (parked_ && !e) return park();
  finish(std::move(st));
}

// Nothing is held for the wait but this object: the buffer goes, the idle deadline passes from
// the watchdog's timer to the thread's sweep, and a readable socket (a request, an end of stream)
// starts a new coroutine.
void H1Conn::park() {
  parked_ = false;
  auto* s = c_ ? c_->osTCP() : nullptr;
  if (!s || stopped_) return finish(Status{});
  std::string().swap(rb_);
  std::string().swap(wb_);
  rpos_ = 0;
  dropRequestContext();
  waitFrom_ = clock::now();
  if (sweep_) {
    idleUntil_ = wd_.deadline();
    wd_.release();
    sweep_->move(this, ThreadConns::parked);
  }
  s->async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (self->sweep_) self->sweep_->move(self.get(), ThreadConns::serving);
    if (ec || self->stopped_ || !self->c_) return self->finish(Status{});
    self->busy_ = clock::now() - self->waitFrom_ < kBusyGap;
    self->spawn(false, true);
  });
}

void H1Conn::finish(Status st) {
  leaveSweep();
  stopReg_.reset();
  wd_.clear();
  if (c_) c_->close();
  if (done_) (*std::exchange(done_, nullptr))(std::move(st));
}

asio::awaitable<Status> H1Conn::serve(bool first, bool woken) {
  auto self = shared_from_this();
  // On the connection's own thread, whose sweep it joins (it may have been started on another);
  // a signal that fired meanwhile is seen at once.
  if (first) watchStop();
  Req rq(*this);
  for (;; first = woken = false) {
    Parser p;
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o_.maxHeaderBytes, UINT32_MAX)));
    if (o_.maxBodyBytes) p.body_limit(*o_.maxBodyBytes);
    else p.body_limit(boost::none);
    p.eager(false);
    auto hr = co_await readHead(p, first, !first && !woken, woken);
    if (hr == HeadResult::closed) break;
    if (hr == HeadResult::park) {
      parked_ = true;
      co_return Status{};
    }
    if (hr == HeadResult::timeout) co_return fail("http: read header: i/o timeout");
    if (hr == HeadResult::tooLarge) {
      co_await reject(431, "");
      break;
    }
    if (hr == HeadResult::bad) {
      co_await reject(400, "");
      break;
    }
    // One request at a time: its parser, writer and flags live in this frame.
    ServerRequest r;
    r.method = std::move(p.method);
    r.target = std::move(p.target);
    r.protoMajor = 1;
    r.protoMinor = p.version == 10 ? 0 : 1;
    r.proto = p.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    rq.http10 = p.version == 10;
    r.remoteAddr = remote_;
    r.localAddr = local_;
    if (tls_) r.tls = *tls_;
    // The request's own signal: done when the client goes away during the handler, or at the
    // stop signal (watchStop). One that nobody but this connection saw is kept for the next
    // request.
    if (!reqCancel_.unobserved(1)) {
      auto [rctx, rcancel] = net::withCancel(net::Context::background());
      reqCtx_ = std::move(rctx);
      reqCancel_ = std::move(rcancel);
    }
    r.ctx = reqCtx_;
    const int hosts = p.hosts, fields = p.fields;
    const bool te = p.te, cl = p.cl;
    r.host = std::move(p.host);
    r.header = std::move(p.header);
    const std::string_view expect = p.expect;
    if (fields > static_cast<int>(o_.maxHeaderCount)) {
      co_await reject(431, "");
      break;
    }
    if (hosts > 1 || (hosts == 0 && !rq.http10)) {
      co_await reject(400, hosts ? "too many Host headers" : "missing required Host header");
      break;
    }
    if (te && (cl || !p.chunked())) {
      co_await reject(te && !cl ? 501 : 400, te && !cl ? "unsupported transfer encoding" : "");
      break;
    }
    rq.expectContinue = false;
    if (!expect.empty()) {
      if (!boost::beast::iequals(expect, "100-continue") || rq.http10) {
        co_await reject(417, "");
        break;
      }
      rq.expectContinue = true;
    }
    if (auto len = p.content_length()) r.contentLength = static_cast<int64_t>(*len);
    else if (!p.chunked()) r.contentLength = 0;
    rq.reqClose = !p.keep_alive();
    rq.isHead = p.verb == http::verb::head;
    rq.continueSent = false;
    rq.bodyDone = p.is_done();
    if (rq.bodyDone) rq.expectContinue = false;
    H1Body body(*this);
    H1Writer w(*this);
    r.body = &body;
    rq.p = &p;
    rq.w = &w;
    auto limit = std::min(o_.writeTimeout.count() ? o_.writeTimeout : o_.readTimeout,
                          o_.readTimeout.count() ? o_.readTimeout : o_.writeTimeout);
    if (limit.count() > 0) wd_.after(limit);
    else wd_.clear();
    if (rq.bodyDone) watchClose();
    std::exception_ptr failed;
    try {
      co_await h_->ServeHTTP(w, r);
    } catch (...) {
      failed = std::current_exception();
    }
    unwatch();
    if (!reqCancel_.unobserved(2)) dropRequestContext();  // held on (r.ctx aside): it ends here
    if (w.hijacked()) {
      hijacked_ = true;
      leaveSweep();
      stopReg_.reset();
      co_return Status{};
    }
    if (failed) break;  // a failed handler ends its connection
    auto fin = co_await w.finish();
    rq.w = nullptr;
    if (!fin || w.broken() || !keepAlive()) break;
    bool drained = rq.bodyDone || co_await drain();  // the call costs a coroutine frame
    rq.p = nullptr;
    if (!drained) break;
  }
  co_return Status{};
}

asio::awaitable<Result<size_t>> H1Body::read(asio::mutable_buffer b) {
  auto& c = c_;
  if (!c.rq_ || c.rq_->bodyDone || !c.rq_->p) co_return size_t{0};
  if (!c.c_) co_return fail("http: connection taken over");
  auto& rq = *c.rq_;
  if (rq.expectContinue && !rq.continueSent) {
    rq.continueSent = true;
    if (rq.w && !rq.w->headSent_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto st = co_await c.c_->write(asio::buffer(kContinue)); !st) co_return fail(st.error());
    }
  }
  if (b.size() == 0) co_return size_t{0};
  auto& p = *rq.p;
  for (;;) {
    if (p.is_done()) {
      rq.bodyDone = true;
      if (rq.w) c.watchClose();
      co_return size_t{0};
    }
    if (c.rpos_ < c.rb_.size()) {
      p.data = static_cast<char*>(b.data());
      p.size = b.size();
      boost::system::error_code ec;
      size_t n = p.put(asio::buffer(c.rb_.data() + c.rpos_, c.rb_.size() - c.rpos_), ec);
      c.rpos_ += n;
      size_t got = b.size() - p.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        c.closeAfter_ = true;
        rq.bodyDone = true;  // nothing more of it can be trusted
        co_return fail(ec == http::error::body_limit ? "http: request body too large" : "http: malformed request body: " + ec.message());
      }
      if (got > 0) co_return got;
      if (p.is_done()) co_return size_t{0};
      if (n > 0 && c.rpos_ < c.rb_.size()) continue;
    }
    if (auto st = co_await c.fill(); !st) {
      c.closeAfter_ = true;
      rq.bodyDone = true;
      co_return fail(Error::wrap("http: read request body", st.error()));
    }
  }
}

void H1Writer::WriteHeader(int code) {
  if (hijacked_ || headSent_ || status_ != 0) return;
  if (code < 100 || code > 999) return;
  if (code >= 100 && code < 200 && code != 101) {
    std::string h = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reasonPhrase(code)) + "\r\n";
    for (const auto& [k, v] : hdr_)
      if (fieldOK(k, v)) h += k + ": " + v + "\r\n";
    pending_ += h + "\r\n";
    if (code == 100) c_.rq_->continueSent = true;
    return;
  }
  status_ = code;
}

void H1Writer::head(std::string& h, bool forUpgrade) {
  if (status_ == 0) status_ = 200;
  noBody_ = c_.rq_->isHead || bodyless(status_);
  h += c_.rq_->http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(status_);
  h += ' ';
  h += reasonPhrase(status_);
  h += "\r\n";
  bool closeAsked = false;
  for (const auto& [k, v] : hdr_) {
    if (!fieldOK(k, v)) continue;
    if (boost::beast::iequals(k, "Content-Length")) {
      if (forUpgrade || bodyless(status_)) continue;
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0) continue;
      declared_ = n;
    }
    if (boost::beast::iequals(k, "Transfer-Encoding")) continue;  // the framing is ours
    if (boost::beast::iequals(k, "Connection") && !forUpgrade) {
      if (boost::beast::iequals(v, "close")) closeAsked = true;
      continue;
    }
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  if (closeAsked) c_.closeAfter_ = true;
  if (!forUpgrade) {
    if (declared_ < 0 && !noBody_) {
      if (c_.rq_->http10) c_.closeAfter_ = true;  // the end of the body is the end of the connection
      else {
        chunked_ = true;
        h += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (!c_.keepAlive()) h += "Connection: close\r\n";
    else if (c_.rq_->http10) h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  headSent_ = true;
}

std::string& H1Writer::startOut() {
  auto& out = c_.wb_;
  out.clear();
  if (!pending_.empty()) {
    out += pending_;
    pending_.clear();
  }
  return out;
}

asio::awaitable<Status> H1Writer::send(std::string& out, asio::const_buffer payload) {
  Status st;
  if (payload.size() > 0 && payload.size() <= kSmallWrite) {
    out.append(static_cast<const char*>(payload.data()), payload.size());
    st = co_await c_.c_->write(asio::buffer(out));
  } else {
    if (!out.empty()) st = co_await c_.c_->write(asio::buffer(out));
    if (st && payload.size() > 0) st = co_await c_.c_->write(payload);
  }
  if (!st) broken_ = true;
  co_return st;
}

asio::awaitable<Result<size_t>> H1Writer::Write(asio::const_buffer b) {
  if (hijacked_) co_return fail("http: connection has been hijacked");
  if (broken_) co_return fail("http: connection broken");
  auto& out = startOut();
  if (!headSent_) {
    if (status_ == 0) status_ = 200;
    head(out, false);
  }
  if (noBody_ || b.size() == 0) {
    if (!out.empty())
      if (auto st = co_await send(out); !st) co_return fail(st.error());
    co_return noBody_ ? b.size() : 0;
  }
  size_t n = b.size();
  bool over = false;
  if (declared_ >= 0 && written_ + static_cast<int64_t>(n) > declared_) {
    n = static_cast<size_t>(declared_ - written_);
    over = true;
  }
  if (chunked_) {
    char line[24];
    int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
    out.append(line, static_cast<size_t>(len));
  }
  auto st = co_await send(out, asio::buffer(b.data(), n));
  if (!st) co_return fail(st.error());
  if (chunked_) pending_ = "\r\n";
  written_ += static_cast<int64_t>(n);
  if (over) {
    broken_ = true;
    co_return fail("http: wrote more than the declared Content-Length");
  }
  co_return b.size();
}

asio::awaitable<Status> H1Writer::Flush() {
  if (hijacked_) co_return fail("http: connection has been hijacked");
  if (broken_) co_return fail("http: connection broken");
  auto& out = startOut();
  if (!headSent_) head(out, false);
  if (out.empty()) co_return Status{};
  co_return co_await send(out);
}

asio::awaitable<Status> H1Writer::finish() {
  if (broken_) co_return fail("http: connection broken");
  auto& out = startOut();
  if (!headSent_) {
    if (status_ == 0) status_ = 200;
    if (!hdr_.has("Content-Length") && !c_.rq_->isHead && !bodyless(status_)) hdr_.set("Content-Length", "0");
    head(out, false);
  }
  if (chunked_) out += "0\r\n\r\n";
  if (declared_ >= 0 && written_ < declared_ && !noBody_) broken_ = true;  // the client waits for more
  if (out.empty()) co_return Status{};
  co_return co_await send(out);
}

asio::awaitable<Result<Hijacked>> H1Writer::Hijack() {
  if (hijacked_) co_return fail("http: connection has been hijacked");
  if (written_ > 0 || (headSent_ && status_ != 101)) co_return fail("http: hijack after the response started");
  auto& out = startOut();
  if (!headSent_ && status_ != 0) head(out, true);
  if (!out.empty())
    if (auto st = co_await send(out); !st) co_return fail(st.error());
  hijacked_ = true;
  c_.unwatch();
  c_.wd_.detach();
  Hijacked h;
  h.buffered = c_.rb_.substr(c_.rpos_);
  c_.rb_.clear();
  c_.rpos_ = 0;
  h.conn = std::move(c_.c_);
  co_return h;
}

}  // namespace

asio::awaitable<Status> serveH1(net::ConnPtr c, HandlerPtr h, const ServerOptions& o, ConnInfo info) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<H1Conn>(std::move(c), std::move(h), o, nullptr, std::move(info), ex);
  co_return co_await conn->run();
}

void startH1(net::ConnPtr c, HandlerPtr h, std::shared_ptr<const ServerOptions> o, ConnInfo info,
             asio::any_io_executor ex, std::function<void(Status)> done) {
  auto& opts = *o;
  auto conn = std::make_shared<H1Conn>(std::move(c), std::move(h), opts, std::move(o), std::move(info), ex);
  conn->start(std::move(done));
}

}  // namespace tamsel::http::detail
