// Waiting for readiness of a socket that was just found empty (or full). The reactor registers
// each socket edge-triggered, and a plain wait modifies that registration again (one epoll_ctl per
// wait), because readiness may have been reported before the wait began and dropped. A socket
// whose last non-blocking read, accept or write on this thread failed with EAGAIN (or, for
// datagrams, read fewer than it asked for) has nothing pending: the kernel reports the next
// arrival as a new edge, so the wait only needs to be queued. waitDrained does that; any other
// wait must stay a plain async_wait.
#pragma once
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/socket_base.hpp>

namespace tamsel::net {

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
template <class Object, class Token>
auto waitDrained(Object& obj, boost::asio::socket_base::wait_type w, Token&& token) {
  return obj.async_wait(w, std::forward<Token>(token));
}
#else
namespace readiness {
namespace ad = boost::asio::detail;

// Set while the wait is being queued: the reactor may try the operation at once, which must not
// count as readiness.
inline thread_local bool queueing = false;

template <class Handler, class IoExecutor>
class waitOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(waitOp);

  waitOp(Handler& h, const IoExecutor& ex)
      : ad::reactor_op(boost::system::error_code(), &waitOp::perform, &waitOp::complete),
        handler_(std::move(h)),
        work_(handler_, ex) {}

  static status perform(ad::reactor_op*) { return queueing ? not_done : done; }

  static void complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    waitOp* o = static_cast<waitOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

struct cancelOp {
  ad::reactor* r;
  ad::reactor::per_descriptor_data* data;
  int fd;
  int type;
  void operator()(boost::asio::cancellation_type_t t) {
    using ct = boost::asio::cancellation_type;
    if (!!(t & (ct::terminal | ct::partial | ct::total))) r->cancel_ops_by_key(fd, *data, type, this);
  }
};

// The implementations of the acceptor and of a socket's reactor state are private: reached
// through explicit instantiations, which may name private members.
template <class Tag, typename Tag::type M>
struct robber {
  friend typename Tag::type member(Tag) { return M; }
};

// The reactor a registered socket belongs to, as its reactor state records it.
static_assert(std::is_same_v<ad::reactor, ad::epoll_reactor>, "waitDrained knows the epoll reactor only");
using descriptorState = std::remove_pointer_t<ad::reactor::per_descriptor_data>;
struct reactorTag {
  using type = ad::epoll_reactor* descriptorState::*;
  friend type member(reactorTag);
};

// The reactor's state of a socket or an acceptor, reached through its implementation.
template <class Object>
struct implOf : Object {
  static auto& of(Object& s) { return (s.*(&implOf::impl_)).get_implementation(); }
};

struct acceptorTag {
  using type = ad::io_object_impl<ad::reactive_socket_service<boost::asio::ip::tcp>, boost::asio::any_io_executor>
      boost::asio::ip::tcp::acceptor::*;
  friend type member(acceptorTag);
};
template struct robber<acceptorTag, &boost::asio::ip::tcp::acceptor::impl_>;
template struct robber<reactorTag, &descriptorState::reactor_>;

inline auto& implementation(boost::asio::ip::tcp::socket& s) { return implOf<boost::asio::ip::tcp::socket>::of(s); }
inline auto& implementation(boost::asio::ip::udp::socket& s) { return implOf<boost::asio::ip::udp::socket>::of(s); }
inline auto& implementation(boost::asio::ip::tcp::acceptor& a) { return (a.*member(acceptorTag{})).get_implementation(); }

template <class Object>
struct initiate {
  Object* obj;
  int type;
  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    using Ex = typename Object::executor_type;
    using op = waitOp<H, Ex>;
    H h(std::forward<Handler>(handler));
    auto& impl = implementation(*obj);
    // A closed socket has no state: the reactor of its context completes the wait with an error.
    auto& r = impl.reactor_data_ ? *(impl.reactor_data_->*member(reactorTag{}))
                                 : boost::asio::use_service<ad::reactor>(
                                       boost::asio::query(obj->get_executor(), boost::asio::execution::context));
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    typename op::ptr p = {std::addressof(h), op::ptr::allocate(h), nullptr};
    p.p = new (p.v) op(h, obj->get_executor());
    if (slot.is_connected())
      p.p->cancellation_key_ = &slot.template emplace<cancelOp>(&r, &impl.reactor_data_, impl.socket_, type);
    queueing = true;
    r.start_op(type, impl.socket_, impl.reactor_data_, p.p, false, true);
    queueing = false;
    p.v = p.p = nullptr;
  }
};
}  // namespace readiness

// Like obj.async_wait(w, token), for a socket (or acceptor) of this thread found empty (wait_read)
// or full (wait_write) by its last non-blocking call, with no reactor run in between.
template <class Object, class Token>
auto waitDrained(Object& obj, boost::asio::socket_base::wait_type w, Token&& token) {
  const int type = w == boost::asio::socket_base::wait_write ? readiness::ad::reactor::write_op
                                                             : readiness::ad::reactor::read_op;
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(readiness::initiate<Object>{&obj, type},
                                                                             token);
}
#endif

}  // namespace tamsel::net
