// Header maps, request helpers, and the small connection pieces that the servers and the
// transport share: the Asio stream over a Conn, read-ahead connections, the watchdog timer.
#include <strings.h>

#include <boost/beast/http/status.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/pct_string_view.hpp>

#include "tamsel/http/internal.h"

namespace tamsel::http {

namespace {
// Sizes are compared first, so strncasecmp stays within both views, which need not end in a NUL.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// The first field of that name wins. An absent field and an empty value both come back empty;
// has() tells them apart. The view points into the map, so changing the map may invalidate it.
std::string_view HeaderMap::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequal(k, name)) return v;
  return {};
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (iequal(k, name)) out.emplace_back(v);
  return out;
}

bool HeaderMap::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequal(f.first, name)) return true;
  return false;
}

// Replaces every field of that name, and the new one goes to the end. Neither argument may point
// into this map, since del() runs before add() reads them.
void HeaderMap::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void HeaderMap::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void HeaderMap::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequal(f.first, name); });
}

std::string_view ServerRequest::rawPath() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// Splits at the first '?' only: "/a?b=1?c" gives "b=1?c".
std::string_view ServerRequest::rawQuery() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::string ServerRequest::path() const {
  auto raw = rawPath();
  auto pv = boost::urls::make_pct_string_view(raw);
  // A malformed escape such as "%zz" leaves the whole path undecoded instead of failing.
  if (!pv) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (char ch : pv->decode()) out.push_back(ch);
  return out;
}

asio::awaitable<Result<std::string>> readAll(BodyReader& body, size_t max) {
  std::string out;
  char buf[detail::kReadChunk];
  for (;;) {
    auto n = co_await body.read(asio::buffer(buf));
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return out;
    // Checked before appending, so out stays within max: with max 10 and 8 bytes held, a read of 3
    // fails, while a read of 2 passes.
    if (out.size() + *n > max) co_return fail("body: longer than " + std::to_string(max) + " bytes");
    out.append(buf, *n);
  }
}

namespace {
class funcHandler final : public Handler {
 public:
  explicit funcHandler(HandlerFunc f) : f_(std::move(f)) {}
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, ServerRequest& r) override { co_await f_(w, r); }

 private:
  // Held for the handler's lifetime: a coroutine lambda's captures live in the callable, not in
  // the coroutine's frame.
  HandlerFunc f_;
};
}  // namespace

HandlerPtr handlerFunc(HandlerFunc f) { return std::make_shared<funcHandler>(std::move(f)); }

asio::awaitable<void> writeError(ResponseWriter& w, int code, std::string_view msg) {
  std::string body = std::string(msg) + "\n";
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  // Counts the newline added above. A declared length also keeps H1Writer from chunking the body.
  w.Header().set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(code);
  (void)co_await w.Write(body);
}

namespace detail {

// An Error without a code must still map to a failure, because a default error_code means success
// to Asio.
boost::system::error_code codeOf(const Error& e) {
  return e.code ? e.code : boost::system::error_code(asio::error::connection_reset);
}

asio::awaitable<std::pair<boost::system::error_code, size_t>> ConnStream::readOnce(asio::mutable_buffer b) {
  if (b.size() == 0) co_return std::pair{boost::system::error_code{}, size_t{0}};
  auto n = co_await c_->read(b);
  if (!n) co_return std::pair{codeOf(n.error()), size_t{0}};
  co_return std::pair{boost::system::error_code{}, *n};
}

asio::awaitable<std::pair<boost::system::error_code, size_t>> ConnStream::writeOnce(asio::const_buffer b, std::string gathered) {
  // gathered lives in this coroutine's frame, so the buffer is pointed at it here and stays valid
  // until the write ends.
  if (!gathered.empty()) b = asio::buffer(gathered);
  auto st = co_await c_->write(b);
  if (!st) co_return std::pair{codeOf(st.error()), size_t{0}};
  co_return std::pair{boost::system::error_code{}, b.size()};
}

// Prefix bytes and connection bytes are not mixed in one read: a 5-byte prefix read with a 3-byte
// buffer gives 3, then 2, and then the connection is read.
asio::awaitable<Result<size_t>> PrefixConn::read(asio::mutable_buffer b) {
  if (off_ < prefix_.size()) {
    size_t n = std::min(b.size(), prefix_.size() - off_);
    std::memcpy(b.data(), prefix_.data() + off_, n);
    off_ += n;
    if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
    co_return n;
  }
  co_return co_await c_->read(b);
}

// Shared with the pending wait's callback, so it can outlive the Watchdog. A null c tells that
// callback there is nothing left to close.
struct Watchdog::State {
  explicit State(asio::any_io_executor ex) : t(std::move(ex)) {}
  asio::steady_timer t;
  clock::time_point deadline = clock::time_point::max();
  bool armed = false;
  bool fired = false;
  net::Conn* c = nullptr;
};

Watchdog::~Watchdog() { detach(); }

void Watchdog::after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return clear();
  if (!s_) {
    if (!c_) return;
    s_ = std::make_shared<State>(ex_);
    s_->c = c_;
  }
  s_->deadline = clock::now() + d;
  // A later deadline leaves the timer alone: with a wait due at 10 s and the deadline moved to 30
  // s, the callback wakes at 10 s and waits again.
  if (!s_->armed || s_->t.expiry() > s_->deadline) arm();
}

void Watchdog::clear() {
  if (s_) s_->deadline = clock::time_point::max();
}

void Watchdog::detach() {
  c_ = nullptr;
  release();
}

// Unlike detach(), this keeps c_, so a later after() starts with fresh state. The fields are reset
// before the cancel because a callback already queued still runs and must find nothing to close.
void Watchdog::release() {
  if (!s_) return;
  s_->c = nullptr;
  s_->deadline = clock::time_point::max();
  if (s_->armed) s_->t.cancel();
  s_.reset();
}

clock::time_point Watchdog::deadline() const { return s_ ? s_->deadline : clock::time_point::max(); }

bool Watchdog::fired() const { return s_ && s_->fired; }

// One chain of waits per watchdog: a wait that ends early (re-armed for an earlier deadline, or
// the deadline moved later) waits again for the current deadline.
void Watchdog::arm() {
  if (s_->armed) {
    s_->t.expires_at(s_->deadline);  // the pending wait ends and waits again
    return;
  }
  waitOn(s_);
}

void Watchdog::waitOn(const std::shared_ptr<State>& st) {
  st->armed = true;
  st->t.expires_at(st->deadline);
  st->t.async_wait([s = st](boost::system::error_code) {
    // The error code is ignored because the deadline alone decides. armed is cleared first, so
    // after() starts a new wait once this chain has ended.
    s->armed = false;
    if (!s->c || s->deadline == clock::time_point::max()) return;
    if (clock::now() >= s->deadline) {
      s->fired = true;
      s->c->close();
      return;
    }
    waitOn(s);
  });
}

std::string_view reasonPhrase(int code) {
  return boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
}

}  // namespace detail
}  // namespace tamsel::http
