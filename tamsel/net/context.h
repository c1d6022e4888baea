// The stop signal: a tree of cancellation scopes. The agent's run, each mapping, each supervision
// task and each deadline derive their own Context from a parent; cancelling a parent cancels every
// descendant. A Context is cheap to copy (it shares one state).
//
//   auto [ctx, cancel] = withCancel(parent);     cancel() fires ctx with "context canceled"
//   auto [ctx, cancel] = withTimeout(parent, 6s, ex)   fires with "context deadline exceeded"
//   co_await ctx.wait();                          completes when ctx is done (cancellable)
//   auto reg = ctx.onDone([&]{ sock.cancel(); });  runs once on done; unregisters when reg dies
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tamsel::net {

inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  struct State;

  // A Registration unregisters its callback when destroyed. Move-only. Not to be reset while
  // holding a lock that the callback takes.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();
    void reset();
   private:
    std::shared_ptr<State> s_;
    uint64_t id_ = 0;
  };

  Context();  // same as background()
  static Context background();  // never fires

  bool done() const;
  std::string err() const;  // empty while not done

  // fn runs exactly once when the context is done: in the cancelling thread, or at once in this
  // thread if it is already done. fn must not block. Once the Registration is reset or destroyed,
  // fn does not run, and is not running on another thread (the reset waits for a run under way),
  // so what fn touches may go right after the registration.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Completes when the context is done; completes early (without error) when the awaiting
  // operation is cancelled, so it composes with awaitable operators: (op || ctx.wait()).
  boost::asio::awaitable<void> wait() const;

  const std::shared_ptr<State>& state() const { return s_; }

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend struct CancelFunc;
  friend std::pair<Context, struct CancelFunc> withCancel(const Context&);
  std::shared_ptr<State> s_;
};

struct CancelFunc {
  std::shared_ptr<Context::State> s;
  void operator()() const;                 // "context canceled"
  void cancelWith(std::string err) const;  // a chosen error text
  // Not done, no callback registered, and no holder beyond this and `others` more: nobody could
  // tell a reuse of the context from a fresh one.
  bool unobserved(long others) const;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
// Blocks the calling thread (never an I/O thread) for d, or until ctx is done; false when ctx
// ended the wait.
bool sleepFor(const Context& ctx, std::chrono::steady_clock::duration d);

// The deadline runs on ex (a timer); it is released when the returned CancelFunc is called.
std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::steady_clock::duration d,
                                           const boost::asio::any_io_executor& ex);

}  // namespace tamsel::net
