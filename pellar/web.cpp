// The HTTP server of "http", "https" and port-80 redirect listeners: the accept task hands each
// connection to the next I/O thread, where the HTTP server reads its requests (HTTP/1.1, or
// HTTP/2 when a TLS client picks "h2") and calls the listener's handler for each. The redirect
// listener sends HTTPS mappings with a redirect to their HTTPS address; the certificate of each
// handshake is chosen by getCert.
#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "tamsel/http/server.h"
#include "tamsel/log/log.h"

namespace pellar {

namespace asio = boost::asio;
namespace http = tamsel::http;
using asio::ip::tcp;

namespace {

// The listener's handler as the server sees it; it holds the listener while a connection lives.
struct listenerHandler final : http::Handler {
  std::shared_ptr<listener> l;
  explicit listenerHandler(std::shared_ptr<listener> x) : l(std::move(x)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::ServerRequest& r) override {
    return l->redirect() ? l->serveRedirect(w, r) : l->ServeHTTP(w, r);
  }
};

// certs: for "https", the agent whose certificate for the client's name is made ready first.
asio::awaitable<void> serveOne(tcp::socket s, http::HandlerPtr h, http::ServerOptions o, Pellar* certs) {
  if (certs) co_await certs->certReady(s);
  co_await http::serveConn(std::move(s), std::move(h), std::move(o));
}
}  // namespace

Result<std::shared_ptr<const http::Certificate>> Pellar::getCert(const http::ClientHelloInfo& hello) {
  if (cfg_.GetCertificate) return cfg_.GetCertificate(hello);
  return acmeCert(hello);
}

gateKeys Pellar::gateKeysFor(const mapState& ms) {
  gateKeys k;
  {
    std::lock_guard lk(mu);
    k.authKey = authKey;
    k.dashboard = dashboard;
  }
  k.epoch = ms.epoch.load();
  return k;
}

tamsel::Status listener::openHTTP() {
  std::tie(srvCtx_, srvCancel_) = tamsel::net::withCancel(b_->ctx());
  if (!redirect_ && kind_ == "https") {
    auto tls = http::makeTLSServerConfig([b = b_](const http::ClientHelloInfo& hello) { return b->getCert(hello); });
    if (!tls) return tamsel::fail(tls.error());
    tls_ = std::move(*tls);
  }
  return {};
}

asio::awaitable<void> listener::serveHTTP() {
  auto self = shared_from_this();
  auto handler = std::make_shared<listenerHandler>(self);
  http::ServerOptions o;
  o.readHeaderTimeout = kHTTPHeaderTimeout;
  o.stop = srvCtx_;
  if (redirect_) {
    o.errorLog = [](std::string_view msg) { tamsel::log::logf("http: " + std::string(msg)); };
  } else {
    o.idleTimeout = kHTTPIdleTimeout;
    o.tls = tls_;
  }
  auto shared = std::make_shared<const http::ServerOptions>(o);
  // A named callback, not a temporary of the co_await: g++ 12 mishandles the lifetime of a
  // temporary that a co_await expression holds across suspension.
  const takeFn take = [&](tcp::socket s, tcp::endpoint, size_t) {
    if (!tls_) return http::startConn(std::move(s), handler, shared);  // plain: no coroutine waits on it
    auto sex = s.get_executor();
    asio::co_spawn(sex, serveOne(std::move(s), handler, o, b_), asio::detached);
  };
  co_await acceptEach(*tcp_, take);
}

asio::awaitable<void> listener::serveRedirect(http::ResponseWriter& w, http::ServerRequest& r) {
  const auto set = snapshot();
  const auto name = hostOnly(r.host);
  auto ms = route(*set, name);
  if (!ms) co_return co_await http::writeError(w, 404, "404 page not found");
  std::string to = "https://";
  to += name.find(':') != std::string::npos ? "[" + name + "]" : name;
  if (ms->m.Port != 443) to += ":" + std::to_string(ms->m.Port);
  // An absolute-form target is not copied into the address: only a path leaves this host's name.
  to += !r.target.empty() && r.target.front() == '/' ? r.target : "/";
  w.Header().set("Location", to);
  if (r.method == "GET" || r.method == "HEAD") w.Header().set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(308);
  if (r.method == "GET") {
    auto body = redirectBody(to);
    body.replace(body.find("Found"), 5, "Permanent Redirect");
    co_await w.Write(body);
  }
}

}  // namespace pellar
