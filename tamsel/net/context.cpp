// Cancellation scopes: a state with a done flag, an error text and callbacks; children register a
// callback on their parent that cancels them.
#include "tamsel/net/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

namespace asio = boost::asio;

namespace tamsel::net {

struct Context::State {
  std::mutex mu;  // guards everything below
  bool done = false;
  bool never = false;  // background: cannot be cancelled
  std::string err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // not yet run
  uint64_t running = 0;  // the callback being run by the cancelling thread, 0 for none
  std::thread::id runner;  // the cancelling thread
  std::condition_variable ran;  // signalled after each callback
  Registration parentReg;  // our callback on the parent
  std::shared_ptr<asio::steady_timer> timer;

  // Callbacks are taken one at a time, so one unregistered meanwhile (by an earlier callback or
  // another thread) never runs.
  // The text is copied only by the first cancel: the later ones (a stream's end after its reset)
  // cost no allocation.
  void cancel(std::string_view e) {
    std::shared_ptr<asio::steady_timer> t;
    std::unique_lock lk(mu);
    if (done || never) return;
    done = true;
    err.assign(e);
    t = std::move(timer);
    runner = std::this_thread::get_id();
    lk.unlock();
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
    lk.lock();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // what it holds goes before its registration may return
      lk.lock();
      running = 0;
      ran.notify_all();
    }
  }

  // Removes callback id; if another thread is running it, waits until it has returned, so that
  // what it touches may be freed once this returns. Its own callback may unregister itself.
  void unregister(uint64_t id) {
    std::unique_lock lk(mu);
    callbacks.erase(id);
    if (runner == std::this_thread::get_id()) return;
    ran.wait(lk, [&] { return running != id; });
  }
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
  }
  return *this;
}
Context::Registration::~Registration() { reset(); }
void Context::Registration::reset() {
  if (!s_) return;
  s_->unregister(id_);
  s_.reset();
}

Context::Context() : Context(background()) {}

Context Context::background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::string Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  if (s_->never) return {};  // set at creation, never changed
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return Registration(s_, id);
    }
  }
  fn();
  return {};
}

namespace {
// One waiter: its completion is taken exactly once, by done or by cancellation.
struct Waiter {
  std::mutex mu;
  std::function<void()> fire;
  void complete() {
    std::function<void()> taken;
    {
      std::lock_guard lk(mu);
      taken.swap(fire);
    }
    if (taken) taken();
  }
};
}  // namespace

// The initiation lives outside the coroutine: it owns the waiter and the registration slot it is
// given, and the coroutine frame only holds them.
asio::awaitable<void> waitOp(const Context& c, std::shared_ptr<Waiter> w, Context::Registration& reg) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&c, &reg, w](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto hp = std::make_shared<H>(std::move(handler));
        {
          std::lock_guard lk(w->mu);
          w->fire = [ex, hp] { asio::post(ex, [hp]() mutable { std::move(*hp)(); }); };
        }
        if (slot.is_connected()) {
          slot.assign([w](asio::cancellation_type) { w->complete(); });
        }
        reg = c.onDone([w] { w->complete(); });
      },
      asio::use_awaitable);
}

bool sleepFor(const Context& ctx, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto reg = ctx.onDone([&] {
    std::lock_guard lk(m);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  cv.wait_for(lk, d, [&] { return fired; });
  return !fired;
}

asio::awaitable<void> Context::wait() const {
  if (done()) co_return;
  Registration reg;
  co_await waitOp(*this, std::make_shared<Waiter>(), reg);
}

void CancelFunc::operator()() const { s->cancel(kCanceled); }
void CancelFunc::cancelWith(std::string err) const { s->cancel(std::move(err)); }
bool CancelFunc::unobserved(long others) const {
  if (!s || s.use_count() > others + 1) return false;
  std::lock_guard lk(s->mu);
  return !s->done && s->callbacks.empty();
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.state()->never) return {Context(s), CancelFunc{s}};  // nothing to follow
  std::weak_ptr<Context::State> weak = s;
  auto parentState = parent.state();
  auto reg = parent.onDone([weak, parentState] {
    if (auto c = weak.lock()) {
      std::string e;
      {
        std::lock_guard lk(parentState->mu);
        e = parentState->err;
      }
      c->cancel(e.empty() ? kCanceled : e);
    }
  });
  {
    std::lock_guard lk(s->mu);
    s->parentReg = std::move(reg);
  }
  return {Context(s), CancelFunc{s}};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::steady_clock::duration d,
                                           const asio::any_io_executor& ex) {
  auto [ctx, cancel] = withCancel(parent);
  auto t = std::make_shared<asio::steady_timer>(ex, d);
  {
    std::lock_guard lk(cancel.s->mu);
    if (!cancel.s->done) cancel.s->timer = t;
  }
  std::weak_ptr<Context::State> weak = cancel.s;
  t->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->cancel(kDeadlineExceeded);
  });
  return {ctx, cancel};
}

}  // namespace tamsel::net
