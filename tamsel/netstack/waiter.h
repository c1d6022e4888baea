// One pending operation (a read, a write, an accept, a connect) of an object whose state is
// guarded by its mutex `mu` and changed by lwIP's thread. A coroutine that finds nothing to do
// parks its completion handler here; the side that changes the state takes the handler out under
// `mu` and completes it later, outside the lock, by posting it to the coroutine's executor, so no
// completion ever runs inside lwIP. A parked operation honours per-operation cancellation (a read
// raced against a timer with `||`): the cancellation takes the handler out the same way.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamsel::netstack {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

struct Parked {
  using Handler = asio::any_completion_handler<void(error_code)>;
  Handler handler;
  asio::any_io_executor work;  // keeps the coroutine's context running while parked

  Parked() = default;
  template <class H>
  Parked(H&& h, asio::any_io_executor w) : handler(std::forward<H>(h)), work(std::move(w)) {}
  Parked(Parked&& o) noexcept : handler(std::move(o.handler)), work(std::move(o.work)) {}
  // By construction and swap: the move assignment of this Boost's any_completion_handler
  // recurses without end.
  Parked& operator=(Parked&& o) noexcept {
    Handler h(std::move(o.handler));
    handler.swap(h);
    work = std::move(o.work);
    return *this;
  }
  explicit operator bool() const { return static_cast<bool>(handler); }
  // Runs the handler with ec on its executor (never inline).
  void complete(error_code ec) && {
    if (!handler) return;
    auto ex = std::move(work);
    asio::post(ex, [h = Handler(std::move(handler)), ec]() mutable {
      auto slot = h.get_cancellation_slot();
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }
};

struct Waiter {
  Parked parked;
  uint64_t seq = 0;
  // Caller holds the owner's mu.
  Parked take() { return std::move(parked); }
  bool waiting() const { return static_cast<bool>(parked); }
};

// Waits until ready() (called under obj->mu) returns true, or the wait is cancelled
// (asio::error::operation_aborted; the result is a tuple of the error). Completes with no error once ready; what became of the
// object is for the caller to read. Whoever changes what ready() looks at must take the waiter
// under mu and complete it.
template <class Obj, class Ready>
asio::awaitable<std::tuple<error_code>> waitFor(std::shared_ptr<Obj> obj, Waiter Obj::*which, Ready ready) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code)>(
      [obj, which, ready](auto handler) mutable {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        Parked p(std::move(handler), std::move(work));
        std::unique_lock lk(obj->mu);
        if (ready()) {
          lk.unlock();
          std::move(p).complete({});
          return;
        }
        Waiter& w = (*obj).*which;
        const uint64_t id = ++w.seq;
        // The erased handler forwards cancellation to a slot of its own.
        auto slot = p.handler.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Obj>(obj), which, id](asio::cancellation_type) {
            auto o = weak.lock();
            if (!o) return;
            Parked taken;
            {
              std::lock_guard lk2(o->mu);
              Waiter& w2 = (*o).*which;
              if (w2.waiting() && w2.seq == id) taken = w2.take();
            }
            std::move(taken).complete(asio::error::operation_aborted);
          });
        }
        w.parked = std::move(p);
      },
      token);
}

}  // namespace tamsel::netstack
