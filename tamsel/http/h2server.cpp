// HTTP/2 serving of one connection on nghttp2's session: a reader task feeds received bytes to
// the session, a writer task sends what the session has to send, and each request stream runs
// the handler in a task of its own, all on the connection's thread.
//
//   bytes in -> session -> callbacks: stream begins, header fields, DATA into the stream's queue,
//   end of headers (the handler starts), end of stream, stream closed
//   handler Write -> the stream's out queue -> data provider (deferred while empty, resumed by
//   the next Write) -> session -> writer -> bytes out
//
// Flow control both ways: the connection's receive window is handed back at once, a stream's
// only as its handler reads, so a handler that does not read stops its client's stream and no
// other; Write waits while the stream's out queue holds more than kH2OutHighWater, that is while
// the client or its window holds the bytes back.
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <utility>

#include "tamsel/http/internal.h"

namespace tamsel::http::detail {

namespace {

// nghttp2's memory: its stream records, header buffers and frame items come and go with every
// request, many at once on a busy connection. Blocks up to 4 KiB are kept per thread in lists by
// size class (at most 64 KiB per class) and handed out again, instead of going through malloc
// each time; larger ones go to malloc. A block freed on another thread joins that thread's lists.
class H2Memory {
 public:
  static nghttp2_mem* get() {
    static nghttp2_mem m{nullptr, &H2Memory::malloc, &H2Memory::free, &H2Memory::calloc, &H2Memory::realloc};
    return &m;
  }

 private:
  static constexpr size_t kHead = 16;  // in front of each block: its class (or kBig), keeps alignment
  static constexpr int kClasses = 7;   // 64 B ... 4 KiB
  static constexpr size_t kBig = ~size_t{0};
  static constexpr size_t kKeepBytes = 64 << 10;
  struct Free {
    Free* next;
  };
  struct Lists {
    Free* head[kClasses] = {};
    size_t count[kClasses] = {};
    bool gone = false;  // the thread is ending: blocks go straight back to malloc
    ~Lists() {
      for (auto*& h : head)
        while (h) std::free(std::exchange(h, h->next));
      gone = true;
    }
  };
  static Lists& lists() {
    thread_local Lists l;
    return l;
  }
  static size_t classSize(int c) { return size_t{64} << c; }
  static int classOf(size_t n) {
    int c = 0;
    while (c < kClasses && classSize(c) < n) ++c;
    return c;  // kClasses: too large
  }
  static size_t& tag(void* p) { return *reinterpret_cast<size_t*>(static_cast<char*>(p) - kHead); }

  static void* malloc(size_t n, void*) {
    const int c = classOf(n);
    char* b;
    if (c == kClasses) {
      b = static_cast<char*>(std::malloc(kHead + n));
      if (!b) return nullptr;
      *reinterpret_cast<size_t*>(b) = kBig;
      return b + kHead;
    }
    auto& l = lists();
    if (Free* f = l.gone ? nullptr : l.head[c]) {
      l.head[c] = f->next;
      --l.count[c];
      b = reinterpret_cast<char*>(f);
    } else {
      b = static_cast<char*>(std::malloc(kHead + classSize(c)));
      if (!b) return nullptr;
    }
    *reinterpret_cast<size_t*>(b) = static_cast<size_t>(c);
    return b + kHead;
  }
  static void free(void* p, void*) {
    if (!p) return;
    const size_t c = tag(p);
    char* b = static_cast<char*>(p) - kHead;
    auto& l = lists();
    if (c == kBig || l.gone || l.count[c] * classSize(static_cast<int>(c)) >= kKeepBytes) {
      std::free(b);
      return;
    }
    auto* f = reinterpret_cast<Free*>(b);
    f->next = l.head[c];
    l.head[c] = f;
    ++l.count[c];
  }
  static void* calloc(size_t n, size_t size, void* u) {
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    void* p = malloc(n * size, u);
    if (p) std::memset(p, 0, n * size);
    return p;
  }
  static void* realloc(void* p, size_t n, void* u) {
    if (!p) return malloc(n, u);
    if (n == 0) {
      free(p, u);
      return nullptr;
    }
    const size_t c = tag(p);
    if (c != kBig && n <= classSize(static_cast<int>(c))) return p;
    if (c == kBig) {
      char* b = static_cast<char*>(std::realloc(static_cast<char*>(p) - kHead, kHead + n));
      return b ? b + kHead : nullptr;
    }
    void* q = malloc(n, u);
    if (!q) return nullptr;
    std::memcpy(q, p, classSize(static_cast<int>(c)));
    free(p, u);
    return q;
  }
};

class H2Conn;

struct H2Stream {
  H2Stream(int32_t id, asio::any_io_executor ex) : id(id), inSig(ex), outSig(ex) {}
  int32_t id;
  ServerRequest req;
  std::string method, scheme, authority, path;
  size_t headerBytes = 0;
  size_t headerCount = 0;
  bool started = false;
  // request body
  std::string in;
  size_t inPos = 0;
  bool inEnd = false;
  Signal inSig;
  // response
  HeaderMap hdr;
  int status = 0;
  bool headSent = false;
  bool hasBody = false;
  std::string out;
  size_t outPos = 0;
  bool outEOF = false;
  bool deferred = false;
  Signal outSig;
  // life
  bool closed = false;  // by the session: ended, reset, or the connection went
  net::CancelFunc cancel;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(net::ConnPtr c, HandlerPtr h, ServerOptions o, ConnInfo info, asio::any_io_executor ex)
      : c_(std::move(c)), h_(std::move(h)), o_(o), info_(std::move(info)), ex_(ex), wd_(ex, c_.get()), wsig_(ex) {}
  ~H2Conn() {
    deleting_ = true;
    if (s_) nghttp2_session_del(s_);
  }

  asio::awaitable<Status> run();

  // Used by the streams' writers and bodies.
  asio::awaitable<Result<size_t>> readBody(H2Stream& st, asio::mutable_buffer b);
  asio::awaitable<Result<size_t>> write(H2Stream& st, asio::const_buffer b);
  asio::awaitable<Status> flush(H2Stream& st);
  void finish(H2Stream& st, bool failed);

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* u);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* u);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u);
  static ssize_t readData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* u);

  H2Stream* stream(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void startStream(const std::shared_ptr<H2Stream>& st);
  asio::awaitable<void> runStream(std::shared_ptr<H2Stream> st);
  void submitHead(H2Stream& st, bool withBody);
  asio::awaitable<void> writer();
  void kick() { wsig_.notify(); }
  void idleCheck();
  void shutdown();
  void end();

  net::ConnPtr c_;
  HandlerPtr h_;
  const ServerOptions o_;  // a copy: stream tasks may outlive the call that serves the connection
  ConnInfo info_;
  asio::any_io_executor ex_;
  Watchdog wd_;
  Signal wsig_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  bool ended_ = false;     // the connection is closed or closing: no more reads or writes
  bool goaway_ = false;    // the stop signal fired: GOAWAY, then close once it is out
  bool deleting_ = false;
  bool writerDone_ = false;
  // Scratch for submitHead, kept between responses.
  std::string names_;
  std::vector<nghttp2_nv> nv_;
};

// ---- H2Stream's faces towards the handler

class H2Body final : public BodyReader {
 public:
  H2Body(std::shared_ptr<H2Conn> c, H2Stream& st) : c_(std::move(c)), st_(st) {}
  asio::awaitable<Result<size_t>> read(asio::mutable_buffer b) override { return c_->readBody(st_, b); }

 private:
  std::shared_ptr<H2Conn> c_;
  H2Stream& st_;
};

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<H2Conn> c, H2Stream& st) : c_(std::move(c)), st_(st) {}
  HeaderMap& Header() override { return st_.hdr; }
  void WriteHeader(int code) override {
    if (st_.headSent || st_.status != 0 || code < 200 || code > 999) return;  // no interim answers here
    st_.status = code;
  }
  asio::awaitable<Result<size_t>> Write(asio::const_buffer b) override { return c_->write(st_, b); }
  asio::awaitable<Status> Flush() override { return c_->flush(st_); }

 private:
  std::shared_ptr<H2Conn> c_;
  H2Stream& st_;
};

// ---- session callbacks

int H2Conn::onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (c->deleting_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>(f->hd.stream_id, c->ex_);
  st->req.header.fields().reserve(16);
  c->streams_[f->hd.stream_id] = st;
  c->wd_.clear();
  return 0;
}

int H2Conn::onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (c->deleting_) return 0;
  auto* st = c->stream(f->hd.stream_id);
  if (!st || st->started) return 0;  // trailers are not kept
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  st->headerBytes += namelen + valuelen + 32;
  if (++st->headerCount > c->o_.maxHeaderCount || st->headerBytes > c->o_.maxHeaderBytes) {
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") st->method = v;
    else if (n == ":scheme") st->scheme = v;
    else if (n == ":authority") st->authority = v;
    else if (n == ":path") st->path = v;
    return 0;
  }
  if (n == "host") {
    if (st->authority.empty()) st->authority = v;
    return 0;
  }
  st->req.header.add(n, v);
  return 0;
}

int H2Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (c->deleting_) return 0;
  auto it = c->streams_.find(f->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  auto& st = it->second;
  if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS) && !st->started) {
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->inEnd = true;
    c->startStream(st);
    return 0;
  }
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    st->inEnd = true;
    st->inSig.notify();
  }
  return 0;
}

int H2Conn::onDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (c->deleting_) return 0;
  nghttp2_session_consume_connection(s, len);
  auto* st = c->stream(id);
  if (!st) return 0;
  if (st->inPos > 0 && st->inPos == st->in.size()) st->in.clear(), st->inPos = 0;
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->inSig.notify();
  return 0;
}

// The response is complete while the client still sends its body, which the handler left
// unread: the client need not send the rest, and the stream no longer counts against the limit.
int H2Conn::onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (c->deleting_ || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto* st = c->stream(f->hd.stream_id); st && !st->inEnd)
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (c->deleting_) return 0;
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto st = it->second;
  c->streams_.erase(it);
  st->closed = true;
  if (st->cancel.s) st->cancel();
  st->inSig.notify();
  st->outSig.notify();
  c->idleCheck();
  return 0;
}

ssize_t H2Conn::readData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
  auto* st = static_cast<H2Stream*>(src->ptr);
  size_t n = std::min(length, st->out.size() - st->outPos);
  std::memcpy(buf, st->out.data() + st->outPos, n);
  st->outPos += n;
  if (st->outPos == st->out.size()) st->out.clear(), st->outPos = 0;
  if (n > 0) st->outSig.notify();
  if (st->out.empty() && st->outEOF) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// ---- streams

void H2Conn::startStream(const std::shared_ptr<H2Stream>& st) {
  st->started = true;
  auto& r = st->req;
  r.method = st->method;
  r.target = st->method == "CONNECT" ? st->authority : st->path;
  r.proto = "HTTP/2.0";
  r.protoMajor = 2;
  r.protoMinor = 0;
  r.host = st->authority;
  r.remoteAddr = info_.remote;
  r.localAddr = info_.local;
  r.tls = info_.tls;
  r.contentLength = st->inEnd ? 0 : -1;
  if (auto cl = r.header.get("content-length"); !cl.empty()) {
    std::string text(cl);
    char* e = nullptr;
    long long n = std::strtoll(text.c_str(), &e, 10);
    if (n >= 0 && !text.empty() && *e == '\0') r.contentLength = n;
  }
  auto [ctx, cancel] = net::withCancel(net::Context::background());
  r.ctx = ctx;
  st->cancel = cancel;
  if (goaway_ || ended_) cancel();
  if (st->method.empty() || (st->method != "CONNECT" && st->path.empty())) {
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  asio::co_spawn(ex_, runStream(st), asio::detached);
}

asio::awaitable<void> H2Conn::runStream(std::shared_ptr<H2Stream> st) {
  auto self = shared_from_this();
  H2Body body(self, *st);
  H2Writer w(self, *st);
  st->req.body = &body;
  bool failed = false;
  try {
    co_await h_->ServeHTTP(w, st->req);
  } catch (...) {
    failed = true;
  }
  finish(*st, failed);
  st->cancel();
}

asio::awaitable<Result<size_t>> H2Conn::readBody(H2Stream& st, asio::mutable_buffer b) {
  for (;;) {
    if (st.inPos < st.in.size()) {
      size_t n = std::min(b.size(), st.in.size() - st.inPos);
      std::memcpy(b.data(), st.in.data() + st.inPos, n);
      st.inPos += n;
      if (!st.closed && !ended_) {
        nghttp2_session_consume_stream(s_, st.id, n);  // reopens the stream's window
        kick();
      }
      co_return n;
    }
    if (st.inEnd) co_return size_t{0};
    if (st.closed || ended_) co_return fail("http2: stream closed");
    if (b.size() == 0) co_return size_t{0};
    co_await st.inSig.wait();
  }
}

// Connection-specific fields have no place in HTTP/2; n is lower case.
bool connectionSpecific(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade";
}

void H2Conn::submitHead(H2Stream& st, bool withBody) {
  if (st.status == 0) st.status = 200;
  st.headSent = true;
  if (st.method == "HEAD" || bodyless(st.status)) withBody = false;
  st.hasBody = withBody;
  // The lower-case names go into one buffer, reserved up front so that the fields can point into
  // it; the session copies names and values as the response is submitted.
  size_t nameBytes = 0;
  for (const auto& [k, v] : st.hdr) nameBytes += k.size();
  names_.clear();
  names_.reserve(nameBytes);
  nv_.clear();
  char code[4];
  std::snprintf(code, sizeof code, "%03d", st.status);
  auto push = [&](std::string_view n, std::string_view v) {
    nv_.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  push(":status", std::string_view(code, 3));
  for (const auto& [k, v] : st.hdr) {
    if (k.empty() || k[0] == ':') continue;
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    const size_t at = names_.size();
    for (char ch : k) names_.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch);
    std::string_view n(names_.data() + at, k.size());
    if (connectionSpecific(n)) {
      names_.resize(at);
      continue;
    }
    push(n, v);
  }
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = readData;
  nghttp2_submit_response(s_, st.id, nv_.data(), nv_.size(), withBody ? &prd : nullptr);
  kick();
}

asio::awaitable<Result<size_t>> H2Conn::write(H2Stream& st, asio::const_buffer b) {
  if (st.closed || ended_) co_return fail("http2: stream closed");
  if (!st.headSent) submitHead(st, true);
  if (!st.hasBody) co_return b.size();
  st.out.append(static_cast<const char*>(b.data()), b.size());
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(s_, st.id);
  }
  kick();
  while (st.out.size() - st.outPos > kH2OutHighWater) {
    if (st.closed || ended_) co_return fail("http2: stream closed");
    co_await st.outSig.wait();
  }
  co_return b.size();
}

asio::awaitable<Status> H2Conn::flush(H2Stream& st) {
  if (st.closed || ended_) co_return fail("http2: stream closed");
  if (!st.headSent) submitHead(st, true);
  co_return Status{};
}

void H2Conn::finish(H2Stream& st, bool failed) {
  if (st.closed || ended_) return;
  if (failed) {
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  } else if (!st.headSent) {
    submitHead(st, false);
  } else if (st.hasBody) {
    st.outEOF = true;
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(s_, st.id);
    }
  }
  kick();
}

// ---- connection

void H2Conn::idleCheck() {
  if (!streams_.empty() || ended_) return;
  auto idle = o_.idleTimeout.count() ? o_.idleTimeout : o_.readHeaderTimeout;
  wd_.after(idle);
}

void H2Conn::shutdown() {
  if (ended_ || goaway_) return;
  goaway_ = true;
  nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  for (auto& [id, st] : streams_)
    if (st->cancel.s) st->cancel();
  kick();
}

void H2Conn::end() {
  if (ended_) return;
  ended_ = true;
  c_->close();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (st->cancel.s) st->cancel();
    st->inSig.notify();
    st->outSig.notify();
  }
  kick();
}

asio::awaitable<void> H2Conn::writer() {
  auto self = shared_from_this();
  std::string buf;
  while (!ended_) {
    buf.clear();
    while (buf.size() < (64 << 10)) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(s_, &data);
      if (n <= 0) break;
      buf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!buf.empty()) {
      if (auto st = co_await c_->write(asio::buffer(buf)); !st) {
        end();
        break;
      }
      continue;
    }
    if (goaway_ || (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_))) {
      end();
      break;
    }
    co_await wsig_.wait();
  }
  writerDone_ = true;
}

asio::awaitable<Status> H2Conn::run() {
  auto self = shared_from_this();
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Streams are served in the order their data comes, with no priority tree: closed streams need
  // not be kept for it.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_session_server_new3(&s_, cb, this, opt, H2Memory::get());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(o_.maxHeaderBytes, UINT32_MAX))},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // The connection's window is handed back as data arrives; streams hold their own.
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, 16 << 20);

  // The streams' contexts are ended by shutdown() once the GOAWAY is queued (and by end(), by
  // their stream's close, and as the reading ends), not by the stop signal itself: a handler that
  // ends as its context does must not end its stream before the client has been told that no
  // more are taken. Each stream has a context of its own, with no parent to register with.
  auto reg = onStop(o_.stop, ex_, weak_from_this(), [](H2Conn& c) { c.shutdown(); });
  idleCheck();
  asio::co_spawn(ex_, writer(), asio::detached);
  Status result;
  std::vector<char> rb(kReadChunk);
  while (!ended_) {
    auto n = co_await c_->read(asio::buffer(rb));
    if (!n) {
      if (wd_.fired()) result = fail("http2: idle timeout");
      break;
    }
    ssize_t used = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(rb.data()), *n);
    if (used < 0) {
      result = fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(used)));
      goaway_ = true;  // the session queued its GOAWAY: send it, then close
      kick();
      break;
    }
    kick();
  }
  if (!goaway_) end();
  reg.reset();
  for (auto& [id, st] : streams_)
    if (st->cancel.s) st->cancel();
  co_return result;
}

}  // namespace

asio::awaitable<Status> serveH2(net::ConnPtr c, HandlerPtr h, const ServerOptions& o, ConnInfo info) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<H2Conn>(std::move(c), std::move(h), o, std::move(info), ex);
  co_return co_await conn->run();
}

}  // namespace tamsel::http::detail
