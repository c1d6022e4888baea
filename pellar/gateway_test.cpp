// The HTTP gateway inside the agent: the recorder, the header helpers of the proxy, and HTTPS
// listeners with a certificate source, reached by curl over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/listener.h"
#include "pellar/proxy.h"
#include "tamsel/http/test_server.h"
#include "tamsel/testing/ports.h"

namespace asio = boost::asio;
namespace http = tamsel::http;
using namespace pellar;

namespace {

// A writer that keeps what it was given.
class fakeWriter final : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return h; }
  // Keeps every code it is given, so a test can tell what was passed on from what the recorder
  // noted for itself.
  void WriteHeader(int code) override { codes.push_back(code); }
  asio::awaitable<tamsel::Result<size_t>> Write(asio::const_buffer b) override {
    // Fails before touching body, so a failed write leaves no bytes behind.
    if (failWrites) co_return tamsel::fail("broken pipe");
    body.append(static_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  asio::awaitable<tamsel::Status> Flush() override { co_return tamsel::Status{}; }
  http::HeaderMap h;
  std::vector<int> codes;
  std::string body;
  bool failWrites = false;
};

template <class T>
T run(asio::awaitable<T> a) {
  // Each call gets its own context and runs it on the calling thread until the coroutine has
  // finished, so the future is ready by the time get is called. An exception thrown in the
  // coroutine comes out of get.
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// Returns the command's standard output only; error text is included just where the command
// redirects it. The exit status is not reported, so a failed command shows up as output that
// differs from what the test expects.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

TEST(Recorder, FirstStatusAndBytes) {
  fakeWriter real;
  recorder w(real);
  // The lambda captures by reference and is a temporary, but it lives until the whole expression
  // ends, which is after run has finished the coroutine.
  run([&]() -> asio::awaitable<int> {
    co_await w.Write(std::string_view("abc"));  // 200 by writing
    w.WriteHeader(404);                          // passed on, not recorded
    co_await w.Write(std::string_view("de"));
    co_return 0;
  }());
  // The first write fixed the status at 200, so the later 404 does not change it, and the two
  // writes add up to 3 + 2 = 5 bytes.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.bytes, 5);
  // The 404 alone reached the writer beneath: the 200 implied by writing is noted by the recorder
  // without a WriteHeader call.
  EXPECT_EQ(real.codes, std::vector<int>{404});
  EXPECT_EQ(&w.Unwrap(), &real);
  EXPECT_EQ(&w.Header(), &real.h);

  fakeWriter broken;
  broken.failWrites = true;
  recorder w2(broken);
  w2.WriteHeader(502);
  w2.WriteHeader(200);
  run([&]() -> asio::awaitable<int> {
    co_await w2.Write(std::string_view("lost"));
    co_return 0;
  }());
  // The first explicit status wins as well, and bytes stays 0 because the failed write of "lost"
  // is not counted.
  EXPECT_EQ(w2.status, 502);
  EXPECT_EQ(w2.bytes, 0);
}

TEST(ProxyHeaders, HopByHopUpgradeAndTargetKeys) {
  http::HeaderMap h(http::Headers{{"Connection", "keep-alive, X-Secret"},
                                  {"connection", "Upgrade"},
                                  {"X-Secret", "1"},
                                  {"Upgrade", "websocket"},
                                  {"Keep-Alive", "timeout=5"},
                                  {"TE", "trailers"},
                                  {"Transfer-Encoding", "chunked"},
                                  {"Proxy-Connection", "keep-alive"},
                                  {"Proxy-Authorization", "Basic x"},
                                  {"Trailer", "X-Sum"},
                                  {"X-Kept", "yes"},
                                  {"Cookie", "a=1"}});
  // Read before the removal, which takes away both Connection and Upgrade. The token sits in the
  // second Connection field, spelled in lower case, so all fields of that name must be looked at.
  EXPECT_EQ(upgradeType(h), "websocket");
  removeHopByHop(h);
  // X-Secret goes although it is no standard hop-by-hop field, because Connection names it. The
  // fields that remain keep their order.
  EXPECT_EQ(h.fields(), (http::Headers{{"X-Kept", "yes"}, {"Cookie", "a=1"}}));
  // More fields than one pass marks: the same result.
  http::Headers many{{"X-Secret", "1"}, {"Connection", "X-Secret"}, {"Keep-Alive", "timeout=5"}};
  // Together with the three above this makes 73 fields. The first three must go and the 70 others
  // must stay in order, which the comparison from begin() + 3 checks.
  for (int i = 0; i < 70; ++i) many.emplace_back("X-" + std::to_string(i), "v");
  http::HeaderMap big(many);
  removeHopByHop(big);
  EXPECT_EQ(big.fields(), http::Headers(many.begin() + 3, many.end()));
  // An Upgrade field counts only when Connection names it; here there is no Connection at all, and
  // below it says "close".
  EXPECT_EQ(upgradeType(http::HeaderMap(http::Headers{{"Upgrade", "websocket"}})), "");
  EXPECT_EQ(upgradeType(http::HeaderMap(http::Headers{{"Connection", "close"}, {"Upgrade", "h2c"}})), "");

  struct Case {
    std::string addr;
    int want;
  };
  // An index is read only from "t", digits, a colon and a port. A missing number, a missing port,
  // a sign, a trailing letter or a number too large for an int gives -1.
  for (const auto& c : std::vector<Case>{{"t0:80", 0}, {"t12:443", 12}, {"t:80", -1}, {"x1:80", -1},
                                         {"t1", -1}, {"t-1:80", -1}, {"t1a:80", -1}, {"t99999999999:80", -1}})
    EXPECT_EQ(preferredIndex(c.addr), c.want) << c.addr;
}

// An HTTPS mapping served with a certificate from the settings, to a plain HTTP target.
TEST(HTTPSListener, CertificateSourceALPNAndBothProtocols) {
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/pellar-gw-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string crt = dir + "/c.crt", key = dir + "/c.key";
  // The certificate is made fresh and signs itself, which is why the curl calls below pass -k. The
  // key is written without a passphrase.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=app.example -addext subjectAltName=DNS:app.example -keyout " +
                         key + " -out " + crt + " >/dev/null 2>&1")
                            .c_str()),
            0);
  auto cert = http::loadCertificate(crt, key);
  ASSERT_TRUE(cert) << cert.error().msg;

  // The target echoes what it saw, so the proxy's work can be read from the reply: for POST the
  // body size and the Transfer-Encoding, otherwise the forwarded scheme and the Host.
  auto target = http::testserver::TestServer::tcp([](const http::testserver::SeenRequest& r) {
    if (r.method == "POST")
      return http::testserver::Reply{200, "got " + std::to_string(r.body.size()) + " te=" + r.header("Transfer-Encoding") + "\n"};
    return http::testserver::Reply{200, "proto=" + r.header("X-Forwarded-Proto") + " host=" + r.header("Host") + "\n"};
  });

  Config c;
  c.Corvane = "http://127.0.0.1:1";
  c.Token = "t";
  c.DataDir = dir;
  std::vector<std::string> names;
  std::mutex namesMu;
  // The callback captures cert, names and the mutex by reference, so they must outlive its use.
  // The list is touched under the lock both here and in the check at the end.
  c.GetCertificate = [&](const http::ClientHelloInfo& hello) -> tamsel::Result<http::CertPtr> {
    std::lock_guard lk(namesMu);
    names.push_back(hello.serverName);
    return *cert;
  };
  auto p = Pellar::New(c);
  ASSERT_TRUE(p) << p.error().msg;
  const int64_t port = tamsel::testing::reservePorts(1);
  tamsel::model::EdgeConfig cfg;
  cfg.Local.push_back("home");
  tamsel::model::Mapping m;
  m.ID = "app";
  m.Proto = "https";
  m.BindIP = "127.0.0.1";
  m.Port = port;
  m.Hostname = "app.example";
  m.HealthSeconds = -1;
  // The target is placed on "home", the same name that is listed in cfg.Local above.
  m.Targets.push_back({"home", "127.0.0.1", target->port()});
  cfg.Mappings.push_back(m);
  (*p)->apply(cfg);

  // The --resolve option points app.example at the loopback address without DNS, so the server
  // name and the Host stay those of the mapping. The -w option appends the protocol version after
  // the body, so one comparison covers both.
  const std::string base = "curl -sS -k --max-time 10 --resolve app.example:" + std::to_string(port) +
                           ":127.0.0.1 -w ' %{http_version}' https://app.example:" + std::to_string(port) + "/ ";
  EXPECT_EQ(sh(base + "--http1.1"), "proto=https host=app.example:" + std::to_string(port) + "\n 1.1");
  // The target sees the same Host, port included, as over HTTP/1.1, although HTTP/2 carries it in
  // a pseudo-header.
  EXPECT_EQ(sh(base + "--http2"), "proto=https host=app.example:" + std::to_string(port) + "\n 2");
  // HTTP/2 uploads: with a declared length the target gets the body; without one (curl streams
  // stdin) it is sent on chunked, which this target does not decode (the e2e target does).
  EXPECT_EQ(sh(base + "--http2 --data-binary @" + crt),
            "got " + std::to_string(std::filesystem::file_size(crt)) + " te=\n 2");
  // With -T curl would send PUT, and the target reports the body only for POST, hence -X POST. The
  // target counts 0 bytes of the 100000 sent, and "te=chunked" shows how the body was framed.
  EXPECT_EQ(sh("head -c 100000 /dev/zero | " + base + "--http2 -T - -X POST"), "got 0 te=chunked\n 2");
  // The listener offers h2 first.
  EXPECT_NE(sh("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -servername app.example -alpn h2,http/1.1 2>&1")
                .find("ALPN protocol: h2"),
            std::string::npos);
  {
    std::lock_guard lk(namesMu);
    // An assertion, since front() on an empty list would be undefined.
    ASSERT_FALSE(names.empty());
    // Several handshakes have been made by now, so only the first name is compared. It carries no
    // port, unlike the Host that the target saw.
    EXPECT_EQ(names.front(), "app.example");
  }
  std::filesystem::remove_all(dir);
}
