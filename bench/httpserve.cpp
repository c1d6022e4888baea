// A static-body HTTP server on tamsel/http for the server benchmark (http.sh): -plain host:port
// (HTTP/1.1) and -tls host:port (HTTP/2 by ALPN, HTTP/1.1 otherwise), -threads N I/O threads,
// each with its own accept socket on the same ports (SO_REUSEPORT), -body N bytes of body,
// -cert/-key PEM files for TLS.
#include <openssl/ssl.h>

#include <list>

#include <boost/asio.hpp>

#include "bench/benchutil.h"
#include "tamsel/http/server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace tamsel;

namespace {

asio::awaitable<void> acceptLoop(tcp::acceptor& a, http::HandlerPtr h, http::ServerOptions o) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), http::serveConn(std::move(s), h, o), asio::detached);
  }
}

tcp::acceptor listenOn(asio::io_context& io, const std::string& hp) {
  auto sa = bench::parseAddr(hp);
  int fd = bench::reusePortSocket(SOCK_STREAM, sa);
  if (::listen(fd, 4096) != 0) bench::die("listen " + hp);
  return tcp::acceptor(io, tcp::v4(), fd);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags f(argc, argv, "httpserve -plain host:port [-tls host:port -cert f -key f] [-threads N] [-body N]");
  const int threads = static_cast<int>(f.num("threads", 1));
  const std::string body(static_cast<size_t>(f.num("body", 13)), 'x');
  const std::string len = std::to_string(body.size());
  auto h = http::handlerFunc([&](http::ResponseWriter& w, http::ServerRequest&) -> asio::awaitable<void> {
    w.Header().set("Content-Type", "text/plain");
    w.Header().set("Content-Length", len);
    co_await w.Write(body);
  });
  http::ServerOptions o;
  o.readHeaderTimeout = std::chrono::seconds(15);
  o.idleTimeout = std::chrono::seconds(120);
  http::ServerOptions tlsOpts = o;
  if (!f.str("tls").empty()) {
    auto cert = http::loadCertificate(f.need("cert"), f.need("key"));
    if (!cert) bench::die(cert.error().msg);
    tlsOpts.tls = *http::makeTLSServerConfig([c = *cert](const http::ClientHelloInfo&) -> Result<http::CertPtr> { return c; });
  }
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::list<tcp::acceptor> accs;  // stable addresses: the accept tasks hold references
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    auto& io = *ios.emplace_back(std::make_unique<asio::io_context>(1));
    accs.push_back(listenOn(io, f.need("plain")));
    asio::co_spawn(io, acceptLoop(accs.back(), h, o), asio::detached);
    if (!f.str("tls").empty()) {
      accs.push_back(listenOn(io, f.str("tls")));
      asio::co_spawn(io, acceptLoop(accs.back(), h, tlsOpts), asio::detached);
    }
  }
  for (auto& io : ios) ts.emplace_back([&io] { io->run(); });
  for (auto& t : ts) t.join();
}
