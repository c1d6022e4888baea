// serveConn: an accepted connection -> [TLS handshake within its time limit] -> HTTP/2 when the
// client agreed on "h2", nothing more for "acme-tls/1" (the handshake was the whole exchange),
// HTTP/1.1 otherwise.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "tamsel/http/internal.h"

namespace tamsel::http {

namespace {

using detail::ConnInfo;
using detail::tcp;

// Takes over a connection whose handshake succeeded. The TLS state is copied into info before t is
// moved on, since both protocol servers take ownership of t.
asio::awaitable<Status> afterHandshake(std::unique_ptr<detail::TLSConn> t, HandlerPtr h, const ServerOptions& o,
                                       ConnInfo info) {
  info.tls = detail::tlsState(*t);
  if (info.tls->alpn == "acme-tls/1") {
    // The exchange ends as a success without h ever being called.
    t->close();
    co_return Status{};
  }
  if (info.tls->alpn == "h2") co_return co_await detail::serveH2(std::move(t), std::move(h), o, std::move(info));
  co_return co_await detail::serveH1(std::move(t), std::move(h), o, std::move(info));
}

// make is called once and may move the connection out of its captures, so a second call would have
// nothing to wrap.
template <class MakeTLS>
asio::awaitable<Status> serveTLS(MakeTLS make, HandlerPtr h, const ServerOptions& o, ConnInfo info) {
  std::unique_ptr<detail::TLSConn> t = make();
  auto ex = co_await asio::this_coro::executor;
  detail::Watchdog wd(ex, t.get());
  // A zero tlsHandshakeTimeout sets no deadline, so only the peer or the stop signal can then end
  // a stalled handshake.
  wd.after(o.tlsHandshakeTimeout);
  // The stop signal cuts a handshake under way.
  auto live = std::make_shared<detail::TLSConn*>(t.get());
  // The callback is posted to ex, so it can run after the handshake is over. It reaches the
  // connection through live, and the null stored there afterwards turns a late run into a no-op.
  auto reg = detail::onStop(o.stop, ex, std::weak_ptr<detail::TLSConn*>(live), [](detail::TLSConn*& p) {
    if (p) p->close();
  });
  auto st = co_await t->handshake(detail::ssl::stream_base::server);
  *live = nullptr;
  reg.reset();
  if (!st) {
    t->close();
    // The watchdog ends a handshake by closing the connection, which surfaces as some other error,
    // so the status is replaced to name the real cause.
    if (wd.fired()) st = fail("tls: handshake: i/o timeout");
    if (o.errorLog) o.errorLog("http: TLS handshake error from " + info.remote + ": " + st.error().msg);
    co_return st;
  }
  // Must come before t is moved: wd stays in this frame while the connection is served, and its
  // handshake deadline would otherwise close a working connection.
  wd.detach();
  co_return co_await afterHandshake(std::move(t), std::move(h), o, std::move(info));
}

}  // namespace

// o is held by value in this coroutine's frame, which keeps the references passed to serveTLS and
// serveH1 valid until they finish.
asio::awaitable<Status> serveConn(net::ConnPtr c, HandlerPtr h, ServerOptions o) {
  ConnInfo info{c->remoteAddr(), c->localAddr(), std::nullopt};
  if (o.stop.done()) {
    c->close();
    co_return fail("http: server closed");
  }
  // A PrefixConn returns null here while it has unread bytes, so these stay on the Conn path
  // instead of being lost with the wrapper.
  if (auto* s = c->osTCP()) {
    // The socket itself serves faster than through the Conn.
    tcp::socket sock = std::move(*s);
    c.reset();
    co_return co_await serveConn(std::move(sock), std::move(h), std::move(o));
  }
  if (o.tls) {
    auto ex = co_await asio::this_coro::executor;
    auto& ctx = detail::serverContext(*o.tls);
    co_return co_await serveTLS([&] { return std::make_unique<detail::TLSConn>(ctx, std::move(c), ex); }, std::move(h), o,
                                std::move(info));
  }
  co_return co_await detail::serveH1(std::move(c), std::move(h), o, std::move(info));
}

asio::awaitable<Status> serveConn(asio::ip::tcp::socket s, HandlerPtr h, ServerOptions o) {
  boost::system::error_code ec;
  ConnInfo info;
  // If the endpoint can't be read, the address stays empty and serving goes on.
  if (auto ep = s.remote_endpoint(ec); !ec) info.remote = net::formatEndpoint(ep);
  if (auto ep = s.local_endpoint(ec); !ec) info.local = net::formatEndpoint(ep);
  if (o.stop.done()) {
    s.close(ec);
    co_return fail("http: server closed");
  }
  s.set_option(tcp::no_delay(true), ec);
  if (o.tls) {
    auto& ctx = detail::serverContext(*o.tls);
    co_return co_await serveTLS([&] { return std::make_unique<detail::TLSConn>(ctx, std::move(s)); }, std::move(h), o,
                                std::move(info));
  }
  // Served on its own, as startConn does, and waited for.
  auto ex = co_await asio::this_coro::executor;
  struct End {
    explicit End(asio::any_io_executor ex) : sig(std::move(ex)) {}
    detail::Signal sig;
    std::optional<Status> st;
  };
  // Shared with the completion callback, so the result has a place to live whichever side lets go
  // first.
  auto end = std::make_shared<End>(ex);
  detail::startH1(net::makeTCPConn(std::move(s)), std::move(h), std::make_shared<const ServerOptions>(std::move(o)),
                  std::move(info), ex, [end](Status st) {
                    // Stored before notify, which does nothing when nobody waits: a result that
                    // arrives before the first wait is found by the loop's own check.
                    end->st = std::move(st);
                    end->sig.notify();
                  });
  while (!end->st) co_await end->sig.wait();
  co_return std::move(*end->st);
}

void startConn(asio::ip::tcp::socket s, HandlerPtr h, std::shared_ptr<const ServerOptions> o) {
  auto ex = s.get_executor();
  // These cases need a coroutine, for the handshake or to close the socket at once; serveConn gets
  // its own copy of the options.
  if (o->tls || o->stop.done()) {
    asio::co_spawn(ex, serveConn(std::move(s), std::move(h), *o), asio::detached);
    return;
  }
  boost::system::error_code ec;
  detail::ConnInfo info;
  if (auto ep = s.remote_endpoint(ec); !ec) info.remote = net::formatEndpoint(ep);
  if (auto ep = s.local_endpoint(ec); !ec) info.local = net::formatEndpoint(ep);
  s.set_option(tcp::no_delay(true), ec);
  detail::startH1(net::makeTCPConn(std::move(s)), std::move(h), std::move(o), std::move(info), ex, nullptr);
}

}  // namespace tamsel::http
