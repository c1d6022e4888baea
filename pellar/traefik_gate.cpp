// The loopback side of Traefik mode: the gate listener (forward-auth calls on "/auth/<ID>", the
// login callback and logout on "/.corvane/"), and one relay per mapping that carries each
// connection from Traefik to a target of the mapping.
#include <strings.h>

#include <future>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/gate.h"
#include "pellar/listener.h"
#include "pellar/traefik.h"
#include "tamsel/http/server.h"
#include "tamsel/log/log.h"
#include "tamsel/net/relay.h"
#include "tamsel/net/spawn.h"

namespace pellar {

namespace asio = boost::asio;
namespace http = tamsel::http;
namespace net = tamsel::net;

namespace {
// Names compare without regard to case and the first match wins. A missing header and an empty one
// look the same, and the view points into h, so it must not outlive the request.
std::string_view header(const http::HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h.fields())
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  return {};
}

// Without a "?" find gives npos and the whole target is the path: "/auth/7?x=1" and "/auth/7" both
// give "/auth/7".
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Headers must be complete before WriteHeader. The length is set even for an empty body, where
// Flush takes the place of the write. The arguments are references and views, so callers await it
// at once and keep them alive in their own frames.
asio::awaitable<void> reply(http::ResponseWriter& w, int status, const http::Headers& headers, std::string_view contentType,
                            std::string_view body) {
  auto& h = w.Header().fields();
  for (const auto& kv : headers) h.push_back(kv);
  if (!contentType.empty()) h.emplace_back("Content-Type", std::string(contentType));
  h.emplace_back("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (!body.empty()) {
    co_await w.Write(body);
  } else {
    co_await w.Flush();
  }
}

asio::awaitable<void> plain(http::ResponseWriter& w, int status, std::string_view msg) {
  http::Headers h;
  h.emplace_back("X-Content-Type-Options", "nosniff");
  std::string body = std::string(msg) + "\n";
  co_await reply(w, status, h, "text/plain; charset=utf-8", body);
}

// The accept loop holds this handler and can outlive the manager, so the reference is weak. The
// locked pointer keeps the manager alive until the answer is done; once it is gone, requests get
// 404.
class gateHandler : public http::Handler {
 public:
  explicit gateHandler(std::weak_ptr<traefikMgr> t) : t_(std::move(t)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::ServerRequest& r) override {
    auto t = t_.lock();
    const auto path = pathOf(r.target);
    if (t && path.starts_with("/auth/")) {
      co_await t->forwardAuth(w, r);
    } else if (t && path.starts_with("/.corvane/")) {
      co_await t->gateCallback(w, r);
    } else {
      co_await plain(w, 404, "404 page not found");
    }
  }

 private:
  std::weak_ptr<traefikMgr> t_;
};
}  // namespace

// " a , b" gives "a"; a first element of nothing but blanks gives an empty string, even if others
// follow.
std::string firstIP(std::string_view xff) {
  auto first = xff.substr(0, xff.find(','));
  const char* ws = " \t";
  auto a = first.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto z = first.find_last_not_of(ws);
  return std::string(first.substr(a, z - a + 1));
}

// Called only once a shared_ptr owns the manager, as newTraefik does, because weak_from_this is
// empty before that. The holder must really contain a tcp acceptor: the cast is unchecked.
void traefikMgr::serveGate(std::shared_ptr<void> acceptorHolder) {
  auto acc = std::static_pointer_cast<net::tcp::acceptor>(acceptorHolder);
  http::HandlerPtr handler = std::make_shared<gateHandler>(weak_from_this());
  // The lambda captures nothing on purpose: its coroutine outlives the lambda object, and captures
  // would die with that object, while parameters are copied into the coroutine's frame.
  auto loop = [](Pellar* b, std::shared_ptr<net::tcp::acceptor> acc, http::HandlerPtr h) -> asio::awaitable<void> {
    asio::steady_timer pause(acc->get_executor());
    for (;;) {
      auto [ec, s] = co_await acc->async_accept(b->io(), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Only a closed or cancelled acceptor ends the loop. Other errors, such as having no
        // descriptors left, may pass, and the pause keeps the loop from spinning on them.
        if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      http::ServerOptions o;
      o.readHeaderTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGateHeaderTimeout);
      // Taken before the call, since s is moved there and the order in which arguments are
      // evaluated is not fixed.
      auto ex = s.get_executor();
      asio::co_spawn(ex, http::serveConn(std::move(s), h, std::move(o)), asio::detached);
    }
  };
  asio::co_spawn(acc->get_executor(), loop(b_, acc, handler), asio::detached);
}

// Traefik asks here before it forwards a request: a 2xx answer lets the request go on, any other
// is given to the visitor as it is. The request here is Traefik's own, so the visitor's method,
// host, path and address come from the X-Forwarded headers.
asio::awaitable<void> traefikMgr::forwardAuth(http::ResponseWriter& w, http::ServerRequest& r) {
  const std::string id(pathOf(r.target).substr(std::string_view("/auth/").size()));
  auto ms = mapByID(id);
  // Possible for a short time after a mapping is removed, while Traefik still works with the
  // earlier dynamic file.
  if (!ms) {
    co_await plain(w, 403, "unknown resource");
    co_return;
  }
  const std::string method(header(r.header, "X-Forwarded-Method"));
  const std::string scheme(header(r.header, "X-Forwarded-Proto"));
  const std::string host(header(r.header, "X-Forwarded-Host"));
  const std::string uri(header(r.header, "X-Forwarded-Uri"));
  const std::string clientIP = firstIP(header(r.header, "X-Forwarded-For"));
  const std::string cookie(header(r.header, "Cookie"));
  const auto up = header(r.header, "Upgrade");
  // The length is tested first because strncasecmp compares only nine characters and would also
  // accept a longer value.
  const bool upgrade = up.size() == 9 && ::strncasecmp(up.data(), "websocket", 9) == 0;

  // keys holds on to the published pair while it is used, even if setGateKeys replaces it
  // meanwhile. The epoch is read anew for each request.
  auto keys = gateKeys_.load();
  auto d = decideWith(ms->m, gateKeys{keys->authKey, keys->dashboard, ms->epoch.load()},
                      gateRequest{method, scheme, host, uri, clientIP, cookie, upgrade}, unixNow());
  // Requests let through are not recorded here; Traefik's access log is the source for those.
  if (d.result != "allowed" && d.result != "bypass") {
    model::LogEntry e;
    e.Time_ = model::Time::now();
    e.Mapping = id;
    e.Remote = clientIP;
    e.Method = method;
    e.Host = hostOnly(host);
    e.Path = uri;
    e.Status = d.status;
    e.Result = d.result;
    b_->logAccess(std::move(e));
  }
  http::Headers out;
  // Only the two headers listed in auth-<ID> of the dynamic file are carried over to the target's
  // request; another one added here would be lost.
  if (d.allow) {
    if (!d.user.empty()) out.emplace_back("X-Corvane-User", d.user);
    if (!d.cookie.empty()) out.emplace_back("Cookie", d.cookie);
    co_await reply(w, 200, out, std::string_view(), std::string_view());
    co_return;
  }
  if (!d.location.empty()) out.emplace_back("Location", d.location);
  co_await reply(w, d.status, out, std::string_view(), std::string_view());
}

// Reached through the gate router, whose middleware names the mapping in a header. The hop from
// Traefik is plain HTTP, so whether the visitor uses https is known only from X-Forwarded-Proto.
asio::awaitable<void> traefikMgr::gateCallback(http::ResponseWriter& w, http::ServerRequest& r) {
  const std::string id(header(r.header, "X-Corvane-Mapping"));
  auto ms = id.empty() ? nullptr : mapByID(id);
  const bool secure = header(r.header, "X-Forwarded-Proto") == "https";
  const auto path = pathOf(r.target);
  if (ms && path == kLogoutPath) {
    auto rep = logoutReply(secure);
    co_await reply(w, rep.status, rep.headers, rep.contentType, rep.body);
    co_return;
  }
  if (ms && path == kCallbackPath) {
    auto keys = gateKeys_.load();
    // The path was compared without its query, but the callback gets the whole target, query
    // included.
    auto rep = callbackReply(ms->m, gateKeys{keys->authKey, keys->dashboard, ms->epoch.load()}, r.target, secure, unixNow());
    // Recorded before the answer leaves, so the record is queued once the visitor has it.
    model::LogEntry e;
    e.Time_ = model::Time::now();
    e.Mapping = id;
    e.Remote = firstIP(header(r.header, "X-Forwarded-For"));
    e.Host = hostOnly(header(r.header, "X-Forwarded-Host"));
    // The constant rather than the target, so nothing of the query ends up in the record.
    e.Path = kCallbackPath;
    e.User = rep.user;
    e.Result = rep.result;
    b_->logAccess(std::move(e));
    co_await reply(w, rep.status, rep.headers, rep.contentType, rep.body);
    co_return;
  }
  co_await plain(w, 404, "404 page not found");
}

namespace {
asio::awaitable<void> relayOne(std::shared_ptr<mapState> ms, net::tcp::socket s) {
  auto from = net::makeTCPConn(std::move(s));
  auto dialed = co_await ms->dial(-1);
  if (!dialed) {
    // Traefik sees its connection closed without a reply and answers the visitor with a gateway
    // error.
    from->close();
    co_return;
  }
  auto to = std::move(dialed->conn);
  auto* a = from->osTCP();
  auto* b = to->osTCP();
  // With a plain socket on both sides and one executor, the sockets are moved into the relay and
  // this coroutine can end. Otherwise Proxy borrows both connections, so it has to be awaited
  // while this frame owns them.
  if (a && b && a->get_executor() == b->get_executor()) {
    net::relaySockets(std::move(*a), std::move(*b), [](net::Copied) {});
    co_return;
  }
  co_await net::Proxy(*from, *to);
}

asio::awaitable<void> relayAccept(std::shared_ptr<mapState> ms, std::shared_ptr<net::tcp::acceptor> ln) {
  for (;;) {
    auto [ec, s] = co_await ln->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // closeRelay ends the loop by closing the acceptor, and a finished context ends it at the
      // next error; after other errors it pauses and tries again.
      if (!ln->is_open() || ec == asio::error::operation_aborted || ms->ctx.done()) co_return;
      asio::steady_timer pause(ln->get_executor(), kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Each connection runs on its own, so a slow dial does not hold up the next accept.
    asio::co_spawn(ln->get_executor(), relayOne(ms, std::move(s)), asio::detached);
  }
}
}  // namespace

// The port is remembered per mapping ID, so a state that replaces another normally listens where
// the old one did and Traefik's service address stays valid. It must run before sync, which reads
// relayPort, and without mu held, as it takes mu twice.
void traefikMgr::startRelay(const std::shared_ptr<mapState>& ms) {
  int want = 0;
  {
    std::lock_guard lk(mu);
    if (auto it = ports.find(ms->m.ID); it != ports.end()) want = it->second;
  }
  auto ex = b_->io().get_executor();
  tamsel::Result<net::tcp::acceptor> ln = tamsel::fail("no port yet");
  if (want) ln = net::listenTCP(ex, "127.0.0.1:" + std::to_string(want));
  // Reached when no port is remembered or the old one is taken; the system then picks a free one,
  // which is remembered below.
  if (!ln) ln = net::listenTCP(ex, "127.0.0.1:0");
  if (!ln) {
    tamsel::log::logf("relay for " + ms->m.Name + ": " + ln.error().msg);
    return;
  }
  boost::system::error_code ec;
  const int port = ln->local_endpoint(ec).port();
  ms->relayLn = std::make_shared<net::tcp::acceptor>(std::move(*ln));
  ms->relayPort = port;
  {
    std::lock_guard lk(mu);
    ports[ms->m.ID] = port;
  }
  asio::co_spawn(ms->relayLn->get_executor(), relayAccept(ms, ms->relayLn), asio::detached);
}

// Closing aborts the pending accept and so ends relayAccept; connections already handed to
// relayOne have sockets of their own and go on. Without an opened relay there is nothing to do.
void mapState::closeRelay() {
  auto ln = relayLn;
  if (!ln) return;
  // Closed on its own thread, and waited for (bounded), so that a replacing state can bind the
  // same port as soon as this returns.
  auto closed = std::make_shared<std::promise<void>>();
  auto f = closed->get_future();
  // An acceptor must not be closed on one thread while another uses it, so this runs on its
  // executor; dispatch runs it at once when already there, so the wait cannot block itself. The
  // promise is shared because the handler may run after the wait has given up.
  asio::dispatch(ln->get_executor(), [ln, closed] {
    boost::system::error_code ec;
    ln->close(ec);
    closed->set_value();
  });
  f.wait_for(std::chrono::seconds(2));
}

}  // namespace pellar
