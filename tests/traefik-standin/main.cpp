// traefik (stand-in): a small reverse proxy that does what the edge agent relies on of Traefik,
// and nothing more, for the tests of Traefik mode.
//
//   --configFile=static.yml -> entry points (one listener each; TLS or plain by the first byte),
//     the JSON access log and its kept fields, the dynamic file (read again whenever it changes)
//   request -> router of the entry point (Host / HostRegexp, PathPrefix, priority, tls or not)
//     -> middlewares in order: headers (customRequestHeaders; an empty value removes), forwardAuth
//        (the X-Forwarded-* of the request, copies authResponseHeaders on 2xx, else answers with the
//        auth server's answer), redirectScheme
//     -> service: the load balancer's first server (Host passed when passHostHeader), or
//        noop@internal
//   -> one JSON line in the access log with RouterName "<router>@file"
//
// Incoming X-Forwarded-* are not trusted: they are removed and set from the connection. With
// aliasHeadersStrategy "delete", header names with "_" are removed too. The default certificate
// is self-signed with the common name "TRAEFIK DEFAULT CERT"; a certificate "<name>.crt" with key
// "<name>.key" in the directory TRAEFIK_STANDIN_CERTS, when that is set, is served for <name>
// instead (the tests' stand-in for an issued certificate). Runs in the foreground until killed.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "routes.h"
#include "tamsel/http/server.h"
#include "tamsel/http/testing.h"
#include "tamsel/http/transport.h"
#include "tamsel/json/writer.h"
#include "tamsel/net/conn.h"

namespace asio = boost::asio;
namespace http = tamsel::http;
namespace net = tamsel::net;
namespace fs = std::filesystem;
using namespace standin;

namespace {

// Flushed at once, because stdout is block buffered on a pipe or file and a reader waiting for a
// message would not see it.
void say(const std::string& msg) {
  std::printf("level=info msg=\"%s\"\n", msg.c_str());
  std::fflush(stdout);
}

// A file that can't be opened reads as empty text, without an error.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, so a char above 0x7f has to go through unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The bare host in lower case, for matching: "Example.com:8443" gives "example.com" and "[::1]"
// gives "::1". Text that doesn't split into host and port is taken as the host.
std::string hostOf(std::string_view hostport) {
  std::string h(hostport);
  if (auto hp = net::splitHostPort(hostport)) h = hp->first;
  if (h.size() > 1 && h.front() == '[') h = h.substr(1, h.size() - 2);
  return lower(h);
}

// Shared by the connections and the thread that watches the dynamic file. main fills st, tls,
// transport, defaultCert and logFd before io.run() starts; after that they are not reassigned. dyn
// is swapped as a whole, and certs changes under certMu.
struct proxyState {
  staticConfig st;
  // Starts as an empty configuration, not null, so a request that comes before the first load
  // finds no router and gets a 404.
  std::atomic<std::shared_ptr<const dynamicConfig>> dyn{std::make_shared<const dynamicConfig>()};
  http::TLSServerConfigPtr tls;
  std::unique_ptr<http::Transport> transport;
  std::mutex logMu;
  int logFd = -1;
  std::mutex certMu;
  std::map<std::string, http::CertPtr> certs;
  http::CertPtr defaultCert;

  // Chosen during the TLS handshake. A loaded certificate is cached by name and not read again, so
  // a changed file needs a restart. The default is not cached, so files that appear later are
  // picked up by the next handshake for that name.
  http::CertPtr certFor(const std::string& name) {
    const char* dir = std::getenv("TRAEFIK_STANDIN_CERTS");
    // A name with a slash would reach outside the certificate directory when joined to it.
    if (!dir || name.empty() || name.find('/') != std::string::npos) return defaultCert;
    std::lock_guard lk(certMu);
    auto crt = std::string(dir) + "/" + name + ".crt";
    if (auto it = certs.find(name); it != certs.end()) return it->second;
    if (!fs::exists(crt)) return defaultCert;
    auto c = http::loadCertificate(crt, std::string(dir) + "/" + name + ".key");
    if (!c) return defaultCert;
    certs[name] = *c;
    say("certificate obtained for " + name);
    return *c;
  }

  // r is null when no router matched; the line is then written without RouterName.
  void logLine(const router* r, const http::ServerRequest& req, const std::string& client, int status, int64_t out,
               int64_t in, std::chrono::system_clock::time_point start) {
    if (logFd < 0) return;
    const auto dur = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start).count();
    tamsel::json::Writer w;
    w.beginObject();
    // Each field is written if the static configuration lists it. The comma below joins key and
    // value into one statement, so both hang on the same if.
    auto keep = [&](const char* k) { return st.logFields.count(k) > 0; };
    if (keep("ClientHost")) w.key("ClientHost"), w.string(client);
    if (keep("DownstreamContentSize")) w.key("DownstreamContentSize"), w.integer(out);
    if (keep("DownstreamStatus")) w.key("DownstreamStatus"), w.integer(status);
    if (keep("Duration")) w.key("Duration"), w.integer(dur);
    if (keep("RequestContentSize")) w.key("RequestContentSize"), w.integer(in);
    if (keep("RequestHost")) w.key("RequestHost"), w.string(req.host);
    if (keep("RequestMethod")) w.key("RequestMethod"), w.string(req.method);
    if (keep("RequestPath")) w.key("RequestPath"), w.string(req.target);
    if (keep("RouterName") && r) w.key("RouterName"), w.string(r->name + "@file");
    if (keep("StartUTC")) {
      auto t = std::chrono::system_clock::to_time_t(start);
      // The part below one second, padded to nine digits: 42 ns becomes ".000000042Z".
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count() % 1000000000;
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      char frac[16];
      std::snprintf(frac, sizeof frac, ".%09lldZ", static_cast<long long>(ns));
      w.key("StartUTC"), w.string(std::string(buf) + frac);
    }
    w.endObject();
    auto text = w.take() + "\n";
    std::lock_guard lk(logMu);
    // The whole line goes out in one write on a descriptor opened for appending, under the lock,
    // so lines don't mix.
    ssize_t n = ::write(logFd, text.data(), text.size());
    (void)n;
  }
};

// Counts what a body reader hands out.
class countingBody : public http::BodyReader {
 public:
  // Keeps a plain pointer; the wrapped reader must outlive this object.
  explicit countingBody(http::BodyReader* in) : in_(in) {}
  asio::awaitable<tamsel::Result<size_t>> read(asio::mutable_buffer b) override {
    auto n = co_await in_->read(b);
    // Counts what was really read. A request answered without being forwarded logs 0, whatever
    // length it announced.
    if (n) count += static_cast<int64_t>(*n);
    co_return n;
  }
  int64_t count = 0;

 private:
  http::BodyReader* in_;
};

// Headers that belong to one connection and must not be copied to the next. content-length is
// among them because the senders here set the length themselves.
bool hopByHop(std::string_view k) {
  static const char* const names[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
                                      "upgrade", "content-length"};
  auto l = lower(std::string(k));
  for (auto n : names)
    if (l == n) return true;
  return false;
}

// The URL parts of "scheme://host:port/path".
struct target {
  std::string scheme, addr, path;
};
std::optional<target> parseURL(const std::string& url) {
  auto s = url.find("://");
  if (s == std::string::npos) return std::nullopt;
  target t;
  t.scheme = url.substr(0, s);
  auto rest = url.substr(s + 3);
  auto slash = rest.find('/');
  t.addr = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (t.addr.find(':') == std::string::npos) t.addr += t.scheme == "https" ? ":443" : ":80";
  return t;
}

// Writes a whole answer; status and out record what was sent.
asio::awaitable<void> answerWith(http::ResponseWriter& w, int code, const http::Headers& h, std::string_view text,
                                 int& status, int64_t& out) {
  // Copied headers lose their Content-Length here, and the line below sets it from the text really
  // sent, which may be shorter than what the other server announced.
  for (auto& kv : h)
    if (!hopByHop(kv.first)) w.Header().add(kv.first, kv.second);
  w.Header().set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(code);
  // The caller's log line reads status and out, so they must be set before it calls finish(). The
  // parameters are references and must live until the co_await is over.
  status = code;
  if (!text.empty()) co_await w.Write(text);
  out = static_cast<int64_t>(text.size());
}

class entryHandler : public http::Handler {
 public:
  // One handler serves many connections at once, so what belongs to a request is kept in
  // ServeHTTP's locals. s must outlive the handler.
  entryHandler(proxyState& s, std::string ep, bool tls) : s_(s), ep_(std::move(ep)), tls_(tls) {}

  // Cleans the headers, picks the router, runs its middlewares and forwards to the service. A
  // middleware may answer by itself and end the request. Each way out calls finish() after the
  // answer, so that one log line is written with the final status and sizes.
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::ServerRequest& r) override {
    const auto start = std::chrono::system_clock::now();
    // Held for the whole request: rt and the middlewares point into this snapshot, and the watcher
    // may put a new one in place during a co_await.
    auto dyn = s_.dyn.load();
    const std::string client = hostOf(r.remoteAddr);
    const std::string scheme = tls_ ? "https" : "http";
    auto& fields = r.header.fields();
    // Must run before the headers are used or copied. Names are compared in lower case, and with
    // deleteAliasHeaders "X_Forwarded_For" goes as well.
    std::erase_if(fields, [&](auto& kv) {
      auto l = lower(kv.first);
      return l.starts_with("x-forwarded-") || l == "x-real-ip" || (s_.st.deleteAliasHeaders && l.find('_') != std::string::npos);
    });
    countingBody body(r.body);
    int64_t out = 0;
    int status = 0;
    // Picked before the middlewares run, so a Host or header they set doesn't change the route.
    const router* rt = dyn->route(ep_, tls_, hostOf(r.host), r.rawPath());
    // Captures by reference, so it logs the values as they stand when it is called.
    auto finish = [&]() { s_.logLine(rt, r, client, status, out, body.count, start); };
    const http::Headers none;
    auto answer = [&](int code, const http::Headers& h, std::string_view text) {
      return answerWith(w, code, h, text, status, out);
    };
    if (!rt) {
      http::Headers h{{"Content-Type", "text/plain; charset=utf-8"}};
      co_await answer(404, h, "404 page not found\n");
      finish();
      co_return;
    }
    // The Host for the service, which a headers middleware may replace. r.host stays as the client
    // sent it, for X-Forwarded-Host, the redirect and the log.
    std::string host = r.host;
    for (const auto& name : rt->middlewares) {
      auto it = dyn->middlewares.find(name);
      if (it == dyn->middlewares.end()) continue;
      const auto& mw = it->second;
      // The three kinds are tested one after the other, so an entry that holds several runs them
      // in this order.
      if (auto* h = mw.if_contains("headers"); h && h->is_object()) {
        if (auto* crh = h->as_object().if_contains("customRequestHeaders"); crh && crh->is_object()) {
          for (auto& [k, v] : crh->as_object()) {
            // A value that isn't a string counts as empty and so removes the header. Host is the
            // exception: an empty value leaves it alone.
            std::string val = v.is_string() ? std::string(v.as_string()) : std::string();
            if (lower(std::string(k)) == "host") {
              if (!val.empty()) host = val;
            } else if (val.empty()) {
              r.header.del(k);
            } else {
              r.header.set(k, val);
            }
          }
        }
      }
      if (auto* fa = mw.if_contains("forwardAuth"); fa && fa->is_object()) {
        auto& o = fa->as_object();
        auto t = parseURL(o.contains("address") && o.at("address").is_string() ? std::string(o.at("address").as_string()) : "");
        if (!t) continue;
        http::TransportRequest ar;
        ar.scheme = t->scheme;
        ar.addr = t->addr;
        ar.target = t->path.empty() ? "/" : t->path;
        ar.host = t->addr;
        // The auth server gets the headers but no body; the body must stay unread for the service.
        ar.contentLength = 0;
        // Works on the headers as the earlier middlewares left them, so their order in the router
        // matters.
        for (auto& kv : r.header.fields())
          if (!hopByHop(kv.first)) ar.header.add(kv.first, kv.second);
        ar.header.set("X-Forwarded-Method", r.method);
        ar.header.set("X-Forwarded-Proto", scheme);
        ar.header.set("X-Forwarded-Host", r.host);
        ar.header.set("X-Forwarded-Uri", r.target);
        ar.header.set("X-Forwarded-For", client);
        // The hop-by-hop filter has just dropped Upgrade; it is put back so that the auth server
        // can tell an upgrade request.
        if (auto up = r.header.get("Upgrade"); !up.empty()) ar.header.set("Upgrade", up);
        auto res = co_await s_.transport->roundTrip(ar);
        // The auth server gave no answer, so the request ends here and does not reach the service.
        if (!res) {
          co_await answer(500, none, "");
          finish();
          co_return;
        }
        // Limit for the body read from the auth server, unless the middleware sets its own.
        int64_t maxBody = 8192;
        if (auto* m = o.if_contains("maxResponseBodySize"); m && m->is_int64()) maxBody = m->as_int64();
        auto text = co_await http::readAll(*res->body, static_cast<size_t>(maxBody));
        // A 401, or a 302 to a login page, goes to the client with its headers. If the body could
        // not be read, the answer is sent with an empty one.
        if (res->status < 200 || res->status > 299) {
          const std::string got = text ? *text : std::string();
          co_await answer(res->status, res->header.fields(), got);
          finish();
          co_return;
        }
        if (auto* names = o.if_contains("authResponseHeaders"); names && names->is_array()) {
          for (auto& n : names->as_array()) {
            if (!n.is_string()) continue;
            std::string k(n.as_string());
            auto vals = res->header.values(k);
            // Deleted even if the auth answer lacks the header, so a value sent by the client
            // can't pass for one from the auth server. Several values are all copied.
            r.header.del(k);
            for (auto v : vals) r.header.add(k, v);
          }
        }
      }
      if (auto* rs = mw.if_contains("redirectScheme"); rs && rs->is_object()) {
        auto& o = rs->as_object();
        std::string port = o.contains("port") && o.at("port").is_string() ? std::string(o.at("port").as_string()) : "";
        bool permanent = o.contains("permanent") && o.at("permanent").is_bool() && o.at("permanent").as_bool();
        std::string h = hostOf(r.host);
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
        std::string loc = "https://" + h + (port.empty() ? "" : ":" + port) + r.target;
        http::Headers lh{{"Location", loc}};
        co_await answer(permanent ? 301 : 302, lh, "");
        finish();
        co_return;
      }
    }
    auto svc = dyn->services.find(rt->service);
    auto t = svc == dyn->services.end() ? std::nullopt : parseURL(svc->second.url);
    // No such service, or a URL that doesn't parse. For noop@internal the answer is 418, which
    // tells it apart from a missing service.
    if (!t) {
      co_await answer(rt->service == "noop@internal" ? 418 : 503, none, "");
      finish();
      co_return;
    }
    http::TransportRequest fr;
    fr.method = r.method;
    fr.scheme = t->scheme;
    fr.addr = t->addr;
    fr.target = r.target;
    // Without passHostHeader the service sees its own address as Host, and a Host set by a
    // middleware is not sent.
    fr.host = svc->second.passHostHeader ? host : t->addr;
    fr.serverName = hostOf(host);
    for (auto& kv : r.header.fields())
      if (!hopByHop(kv.first)) fr.header.add(kv.first, kv.second);
    // Set after the copy, so these values win over the same names set by a middleware.
    fr.header.set("X-Forwarded-For", client);
    fr.header.set("X-Forwarded-Proto", scheme);
    fr.header.set("X-Forwarded-Host", r.host);
    fr.header.set("X-Real-Ip", client);
    fr.contentLength = r.contentLength;
    // Passes through the counter, a local of this coroutine, so the request must be done with it
    // before this function returns.
    fr.body = &body;
    auto res = co_await s_.transport->roundTrip(fr);
    if (!res) {
      co_await answer(502, none, "Bad Gateway");
      finish();
      co_return;
    }
    for (auto& kv : res->header.fields())
      if (!hopByHop(kv.first)) w.Header().add(kv.first, kv.second);
    // The filter above dropped the length, so it is set again here. A negative value means it is
    // unknown, and no length is announced. Headers must be complete before WriteHeader.
    if (res->contentLength >= 0) w.Header().set("Content-Length", std::to_string(res->contentLength));
    w.WriteHeader(res->status);
    status = res->status;
    std::string buf(32 << 10, '\0');
    // The body goes through in pieces of up to 32 KiB. The status is already sent, so an error on
    // either side can only cut the answer short; out then holds what was written.
    for (;;) {
      auto n = co_await res->body->read(asio::buffer(buf));
      if (!n || *n == 0) break;
      if (!co_await w.Write(asio::buffer(buf.data(), *n))) break;
      out += static_cast<int64_t>(*n);
    }
    finish();
  }

 private:
  proxyState& s_;
  std::string ep_;
  bool tls_;
};

// One connection: TLS when its first byte is a handshake record, plain HTTP otherwise.
asio::awaitable<void> serveOne(proxyState& s, http::HandlerPtr plain, http::HandlerPtr secure, net::tcp::socket sock) {
  // Waits until the socket is readable without taking data, so an idle connection costs no thread.
  auto [wec] = co_await sock.async_wait(net::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  unsigned char first = 0;
  // MSG_PEEK leaves the byte in the socket, where the TLS handshake or the HTTP parser must still
  // find it. A result of 0 means the client closed without sending.
  if (wec || ::recv(sock.native_handle(), &first, 1, MSG_PEEK) != 1) co_return;
  http::ServerOptions o;
  o.readHeaderTimeout = std::chrono::seconds(30);
  if (first == 0x16) o.tls = s.tls;
  co_await http::serveConn(std::move(sock), first == 0x16 ? secure : plain, o);
}

// Accepts for as long as the process runs. name and acc are taken by value and live in the
// coroutine; s is a reference.
asio::awaitable<void> serveEntryPoint(proxyState& s, std::string name, net::tcp::acceptor acc) {
  http::HandlerPtr plain = std::make_shared<entryHandler>(s, name, false);
  http::HandlerPtr secure = std::make_shared<entryHandler>(s, name, true);
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    // Detached, so a slow connection doesn't hold up the next accept.
    asio::co_spawn(acc.get_executor(), serveOne(s, plain, secure, std::move(sock)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string configFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    // 13 is the length of "--configFile=". If the option is repeated the last one counts, and
    // other arguments are ignored.
    if (a.starts_with("--configFile=")) configFile = std::string(a.substr(13));
  }
  if (configFile.empty()) {
    std::fprintf(stderr, "usage: traefik --configFile=PATH\n");
    return 2;
  }
  proxyState s;
  auto st = parseStatic(readFile(configFile));
  if (!st) {
    std::fprintf(stderr, "level=error msg=\"%s\"\n", st.error().msg.c_str());
    return 1;
  }
  s.st = *st;
  say("Configuration loaded from file: " + configFile);
  auto pem = http::testing::selfSigned({"TRAEFIK DEFAULT CERT"});
  s.defaultCert = *http::parseCertificate(pem.cert, pem.key);
  // Runs for a handshake, with the name in lower case so that file lookup and cache don't depend
  // on the client's spelling.
  s.tls = *http::makeTLSServerConfig([&s](const http::ClientHelloInfo& h) -> tamsel::Result<http::CertPtr> {
    return s.certFor(lower(h.serverName));
  }, {"http/1.1"});
  http::TransportOptions to;
  to.dial = [](std::string, std::string addr) -> asio::awaitable<tamsel::Result<net::ConnPtr>> {
    auto hp = net::splitHostPort(addr);
    if (!hp) co_return tamsel::fail(hp.error());
    co_return co_await net::dialTCP(hp->first, std::stoll(hp->second), std::chrono::seconds(10));
  };
  s.transport = std::make_unique<http::Transport>(to);
  // Without an access log path logFd stays -1 and logLine returns at once.
  if (!s.st.accessLog.empty()) s.logFd = ::open(s.st.accessLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  // main alone runs the io_context, so handlers don't run in parallel with one another. The
  // watcher below is the second thread.
  asio::io_context io(1);
  for (auto& [name, addr] : s.st.entryPoints) {
    // Listens before anything is served; a port that can't be had ends the program instead of
    // leaving an entry point out.
    auto ln = net::listenTCP(io.get_executor(), addr);
    if (!ln) {
      std::fprintf(stderr, "level=error msg=\"entry point %s: %s\"\n", name.c_str(), ln.error().msg.c_str());
      return 1;
    }
    asio::co_spawn(io, serveEntryPoint(s, name, std::move(*ln)), asio::detached);
  }
  // The dynamic file, read again whenever its content changes.
  std::thread([&s] {
    std::string last;
    for (;;) {
      auto text = readFile(s.st.dynamicFile);
      if (text != last) {
        if (auto d = parseDynamic(text)) {
          // Requests already running keep their old snapshot. The message follows the store, so
          // once it is printed new requests see the new routers.
          s.dyn.store(std::make_shared<const dynamicConfig>(std::move(*d)));
          say("dynamic configuration applied (" + std::to_string(s.dyn.load()->routers.size()) + " routers)");
          // Moves on after a successful parse alone. A half-written file leaves the old
          // configuration in force and is tried again 200 ms later.
          last = text;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
  say("traefik stand-in serving " + std::to_string(s.st.entryPoints.size()) + " entry point(s)");
  io.run();
  return 0;
}
