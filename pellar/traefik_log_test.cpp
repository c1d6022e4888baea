// Traefik's access log into records and counters (bad lines skipped, rotation and truncation
// followed, a large log read from its last 4 MiB and emptied past 64 MiB), and the certificate
// probe's texts against real TLS servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "pellar/agent.h"
#include "pellar/traefik.h"
#include "pellar/traefik_testing.h"
#include "tamsel/http/test_server.h"

using namespace pellar;
using tamsel::http::testserver::TempDir;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
std::unique_ptr<Pellar> agentIn(const std::string& dir, bool noACME = false) {
  return pellar::testing::traefikAgent(dir, pellar::testing::fakeTraefik(dir), noACME);
}

// An RFC 3339 time that many seconds ago, for lines on either side of the tail's cutoff.
std::string stamp(int secondsAgo) {
  return model::formatRFC3339(model::Time::at(std::chrono::system_clock::now() - std::chrono::seconds(secondsAgo)));
}

// One access-log line with fixed sizes, 20 bytes in and 1000 out, so the expected counters are
// multiples of these. The default start is computed at each call and so is always recent. The
// duration tells records apart by their Millis.
std::string line(const std::string& router, int64_t dur = 1500000, const std::string& start = stamp(0)) {
  return R"({"StartUTC":")" + start + R"(","RouterName":")" + router +
         R"(","ClientHost":"198.51.100.4","RequestMethod":"GET","RequestHost":"App.Test:8443","RequestPath":"/x?y=1",)"
         R"("DownstreamStatus":200,"DownstreamContentSize":1000,"RequestContentSize":20,"Duration":)" +
         std::to_string(dur) + "}\n";
}

void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// Polls every 50 ms for up to 30 s, then tries once more, so that a condition met at the last
// moment still counts.
template <class F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// The tail task of an agent, for the scope.
struct tailRun {
  traefikMgr& t;
  std::pair<tamsel::net::Context, tamsel::net::CancelFunc> ctx = tamsel::net::withCancel(tamsel::net::Context::background());
  std::thread th;
  explicit tailRun(traefikMgr& tr) : t(tr), th([this] { t.tailAccessLog(ctx.first); }) {}
  ~tailRun() {
    ctx.second();
    th.join();
  }
};

model::EdgeConfig withMapping(const std::string& id) {
  model::EdgeConfig cfg;
  model::Mapping m;
  m.ID = id;
  m.Proto = "https";
  m.BindIP = "127.0.0.1";
  m.Port = 18443;
  m.Hostname = "app.test";
  m.HealthSeconds = -1;
  cfg.Mappings.push_back(m);
  return cfg;
}
}  // namespace

TEST(TraefikLog, LinesBecomeRecordsAndCounters) {
  TempDir dir;
  auto p = agentIn(dir.path());
  p->apply(withMapping("abc"));
  p->drainLogs();
  const auto log = p->tr->dir() + "/access.log";
  // Started before the log exists, so early passes find no file and the first-pass limit is still
  // to be applied when it appears.
  tailRun tail(*p->tr);
  // A single 10 MiB line without a newline; the lines after it must still be read.
  std::string big(10 << 20, 'x');
  // The first line alone: a first pass over a log already larger than 4 MiB reads only its end.
  append(log, line("m-abc@file"));
  ASSERT_TRUE(eventually([&] { return p->tr->mapByID("abc")->conns.load() == 1; }));
  // Of this whole batch only the "m-abc" line counts, so conns goes from 1 to 2. It stands after
  // the bad lines, which shows that none of them stops the pass.
  append(log, line("g-abc@file") + line("r-abc@file") +           // gate and redirect routers
                  line("m-abc@file", 1, stamp(10)) +                  // before the agent started
                  line("m-zzz@file") +                                // no such mapping
                  "{not json\n" + R"({"RouterName":"m-abc@file","DownstreamStatus":"200"})" "\n" + big + "\n" +
                  R"(["m-abc@file"])" "\n" + line("m-abc", 2999999) +  // used, without provider
                  line("m-abc@file").substr(0, 40));                  // not complete yet
  ASSERT_TRUE(eventually([&] { return p->tr->mapByID("abc")->conns.load() == 2; }));
  auto logs = p->drainLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Mapping, "abc");
  // 1500000 ns and 2999999 ns give 1 and 2, as the division drops the remainder.
  EXPECT_EQ(logs[0].Millis, 1);
  EXPECT_EQ(logs[1].Millis, 2);
  EXPECT_EQ(logs[0].Remote, "198.51.100.4");
  EXPECT_EQ(logs[0].Host, "app.test");
  EXPECT_EQ(logs[0].Path, "/x?y=1");
  EXPECT_EQ(logs[0].Status, 200);
  EXPECT_EQ(logs[0].BytesIn, 20);
  EXPECT_EQ(logs[0].BytesOut, 1000);
  EXPECT_EQ(logs[0].Result, "allowed");
  auto ms = p->tr->mapByID("abc");
  // Two accepted lines of 20 bytes in and 1000 out; the skipped ones added nothing.
  EXPECT_EQ(ms->bytesIn.load(), 40);
  EXPECT_EQ(ms->bytesOut.load(), 2000);

  // The partial line completes.
  append(log, line("m-abc@file").substr(40));
  ASSERT_TRUE(eventually([&] { return ms->conns.load() == 3; }));

  // Replaced by a smaller file: read from its start.
  fs::remove(log);
  append(log, line("m-abc@file"));
  ASSERT_TRUE(eventually([&] { return ms->conns.load() == 4; }));
  // Truncated in place (as copytruncate does), then written again.
  std::ofstream(log, std::ios::trunc).close();
  // Longer than the one-second interval, so that a pass sees the empty file and resets its offset.
  // The next line is about as long as the one removed; written at once, it could bring the file
  // back to the old size and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  append(log, line("m-abc@file", 7000000));
  ASSERT_TRUE(eventually([&] { return ms->conns.load() == 5; }));
  logs = p->drainLogs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Millis, 7);
}

TEST(TraefikLog, LargeLogsAreReadFromTheEndAndEmptied) {
  TempDir dir;
  auto p = agentIn(dir.path());
  p->apply(withMapping("abc"));
  p->drainLogs();
  const auto log = p->tr->dir() + "/access.log";
  {
    // 6 MiB of newlines between the two lines: the last 4 MiB start inside the filler, and its
    // empty lines are dropped as invalid JSON.
    std::string filler(6 << 20, '\n');
    std::ofstream f(log);
    f << line("m-abc@file", 9000000) << filler << line("m-abc@file", 1000000);  // 10 MiB and more
  }
  {
    // The scope ends this tail before the log is enlarged, so that the next one starts with fresh
    // state.
    tailRun tail(*p->tr);
    ASSERT_TRUE(eventually([&] { return p->tr->mapByID("abc")->conns.load() == 1; }));
    // Leaves time for a further pass, which must not count the same line again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  auto logs = p->drainLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Millis, 1);  // the first line lies before the last 4 MiB

  // A log past 64 MiB (sparse here) is emptied after the pass that read it.
  ASSERT_EQ(::truncate(log.c_str(), (int64_t{64} << 20) + 4096), 0);
  tailRun tail(*p->tr);
  EXPECT_TRUE(eventually([&] { return fs::file_size(log) == 0; }));
}

namespace {
// openssl s_server on a loopback port with a fresh self-signed certificate.
struct tlsServer {
  int pid = -1;
  int port = 0;
  tlsServer(const std::string& dir, const std::string& subject, const std::string& san) {
    // Process id and random number keep the files of several servers in one directory apart.
    auto key = dir + "/" + std::to_string(::getpid()) + std::to_string(rand()) + ".key";
    auto crt = key + ".crt";
    // Self-signed, so the issuer equals the subject: the O entries given here are what the probe
    // shows as the issuer's organizations.
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj '" + subject +
                      "' " + (san.empty() ? "" : "-addext 'subjectAltName=" + san + "' ") + "-keyout " + key + " -out " + crt +
                      " >/dev/null 2>&1";
    EXPECT_EQ(std::system(gen.c_str()), 0);
    asio::io_context io;
    // Port 0 lets the system choose a free port; the acceptor is closed before the fork so that
    // openssl can bind the same number.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
    a.close();
    pid = ::fork();
    if (pid == 0) {
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", ("127.0.0.1:" + std::to_string(port)).c_str(), "-cert",
               crt.c_str(), "-key", key.c_str(), nullptr);
      ::_exit(127);
    }
    // Waits up to 5 s (200 tries, 25 ms apart) until the server accepts, as openssl needs a moment
    // to start listening.
    for (int i = 0; i < 200; ++i) {
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // The child is killed and then reaped, so no server or zombie outlives the test.
  ~tlsServer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// The date that "-days 30" puts into the certificate, in UTC because certificate times are in UTC.
std::string expiryIn30Days() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(24 * 30));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}
}  // namespace

TEST(TraefikProbe, StatusTexts) {
  TempDir dir, dir2;
  auto p = agentIn(dir.path());
  // Differs from p only in noACME, which decides how the default certificate is worded.
  auto self = agentIn(dir2.path(), true);
  tlsServer def(dir.path(), "/CN=TRAEFIK DEFAULT CERT", "");
  // The host matches through the common name here, so the alternative name is not needed; the two
  // organizations must come out joined by a comma.
  tlsServer named(dir.path(), "/CN=app.test/O=Test CA/O=Second Org", "DNS:www.app.test");
  tlsServer bySAN(dir.path(), "/CN=other.test/O=Test CA", "DNS:www.app.test");

  EXPECT_EQ(p->tr->probeOne(def.addr(), "app.test"), "pending (still serving Traefik's default certificate)");
  EXPECT_EQ(self->tr->probeOne(def.addr(), "app.test"), "self-signed (Traefik default certificate)");
  const auto valid = "valid until " + expiryIn30Days();
  EXPECT_EQ(p->tr->probeOne(named.addr(), "app.test"), valid + " (Test CA, Second Org)");
  // Accepted through the alternative name although the common name is other.test; for app.test
  // neither matches, and the error names the common name.
  EXPECT_EQ(p->tr->probeOne(bySAN.addr(), "www.app.test"), valid + " (Test CA)");
  EXPECT_EQ(p->tr->probeOne(bySAN.addr(), "app.test"), "error: certificate is for other.test");
  // Case matters: names are compared exactly.
  EXPECT_EQ(p->tr->probeOne(named.addr(), "App.test"), "error: certificate is for app.test");

  asio::io_context io;
  // Bound for a moment only to get a port number; after the close nothing listens there, and the
  // connect is refused.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closed = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  a.close();
  EXPECT_EQ(p->tr->probeOne(closed, "app.test"), "error: dial tcp " + closed + ": connect: connection refused");
}

// The report's certificate text of a wildcard mapping in Traefik mode: Traefik's own certificate
// with -no-acme, a DNS challenge with -acme-dns, and an error without either (the TLS challenge
// cannot issue wildcards).
TEST(TraefikReport, WildcardCertificateTexts) {
  using tamsel::http::testserver::Reply;
  using tamsel::http::testserver::SeenRequest;
  using tamsel::http::testserver::TestServer;
  struct Case {
    bool noACME;
    std::string dns;
    std::string want;
  };
  const Case cases[] = {{true, "", "self-signed (Traefik default certificate)"},
                        {false, "cloudflare", "wildcard certificate via DNS challenge"},
                        {false, "", "error: wildcard certificates need -acme-dns <provider>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    // Stands in for the control server and keeps the requests it gets, so the report can be read
    // back as it was sent.
    auto cp = TestServer::tcp([](const SeenRequest&) { return Reply{204}; });
    auto p = pellar::testing::traefikAgent(dir.path(), pellar::testing::fakeTraefik(dir.path()), c.noACME, c.dns,
                                           "http://127.0.0.1:" + std::to_string(cp->port()));
    ASSERT_TRUE(p);
    model::EdgeConfig cfg;
    model::Mapping m;
    m.ID = "w";
    m.Proto = "https";
    // The certificate probe passes over names that start with "*", so the expected text does not
    // come from a handshake.
    m.Hostname = "*.example.test";
    m.BindIP = "127.0.0.1";
    m.Port = 18443;
    m.HealthSeconds = -1;
    m.Enabled = true;
    m.Targets.push_back({"home", "127.0.0.1", 9});
    cfg.Local.push_back("home");
    cfg.Mappings.push_back(m);
    p->apply(cfg);
    p->report();
    std::string cert;
    auto reqs = cp->requests();
    // Newest first, up to the first report with an entry for w; other requests are skipped. If
    // there is none, cert stays empty and the comparison fails.
    for (auto it = reqs.rbegin(); it != reqs.rend() && cert.empty(); ++it) {
      if (it->target != "/edge/report") continue;
      auto st = boost::json::parse(it->body).as_object()["status"].as_object();
      if (auto* w = st.if_contains("w")) cert = std::string(w->as_object().at("cert").as_string());
    }
    EXPECT_EQ(cert, c.want);
  }
}
