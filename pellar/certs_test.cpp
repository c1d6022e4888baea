// Built-in certificates in the agent: the host policy, warm-ups with their windows and status
// texts, the report after each warm-up, a new manager for a new e-mail; and against pebble, which
// validates through the agent's own "https" listener: first issuance, HTTP/2 with curl trusting
// only pebble's root, a restart served from the cache, a wildcard sub-name on first visit, a
// failed validation and a new account for a new e-mail.
#include <sched.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "pellar/agent.h"
#include "tamsel/acme/manager.h"
#include "tamsel/acme/tlstest.h"
#include "tamsel/http/server.h"
#include "tamsel/http/test_server.h"
#include "tamsel/testing/pebble.h"
#include "tamsel/testing/ports.h"

using namespace pellar;
using namespace std::chrono_literals;
namespace acme = tamsel::acme;
namespace http = tamsel::http;
namespace fs = std::filesystem;
using tamsel::http::testserver::Reply;
using tamsel::http::testserver::SeenRequest;
using tamsel::http::testserver::TempDir;
using tamsel::http::testserver::TestServer;

namespace {

model::Mapping https(std::string id, std::string host, int64_t port) {
  model::Mapping m;
  m.ID = std::move(id);
  m.Proto = "https";
  m.BindIP = "127.0.0.1";
  m.Port = port;
  m.Hostname = std::move(host);
  m.HealthSeconds = -1;
  return m;
}

std::unique_ptr<Pellar> agent(const std::string& corvane, const std::string& dir, const std::string& directory,
                              const std::string& ca = "") {
  Config c;
  c.Corvane = corvane;
  c.Token = "t";
  c.DataDir = dir;
  c.ACMEDirectory = directory;
  c.ACMECA = ca;
  auto p = Pellar::New(c);
  EXPECT_TRUE(p) << p.error().msg;
  return std::move(*p);
}

std::string certText(Pellar& p, const std::string& name) {
  std::lock_guard lk(p.mu);
  auto it = p.acme.certs.find(name);
  return it == p.acme.certs.end() ? "" : it->second;
}

// Waits up to limit for the name's text to leave "requesting…"; returns it.
std::string settled(Pellar& p, const std::string& name, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string t;
  while ((t = certText(p, name)) == kCertRequesting && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  return t;
}

// Whether some report the control plane got says cert text for mapping id.
bool reported(TestServer& corvane, const std::string& id, const std::string& text) {
  for (auto& r : corvane.requests()) {
    if (r.target != "/edge/report") continue;
    auto doc = boost::json::parse(r.body).as_object();
    auto* st = doc["status"].as_object().if_contains(id);
    if (st && st->as_object().contains("cert") && st->as_object().at("cert").as_string() == text) return true;
  }
  return false;
}

TEST(Certs, StatusTextIsThirteenBytesEndingInAnEllipsis) {
  EXPECT_EQ(std::string(kCertRequesting).size(), 13u);
  EXPECT_EQ(std::string(kCertRequesting), "requesting\xe2\x80\xa6");
}

TEST(Certs, HostPolicyAndGetCertBeforeAnyConfiguration) {
  TempDir dir;
  auto p = agent("http://127.0.0.1:1", dir.path(), "http://127.0.0.1:1/dir");
  auto none = p->getCert(http::ClientHelloInfo{"a.test", {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "certificates are not configured yet");

  const int64_t port = tamsel::testing::reservePorts(2);
  model::EdgeConfig cfg;
  cfg.Mappings = {https("a", "a.test", port), https("w", "*.w.test", port)};
  auto tcp = https("t", "t.test", port + 1);
  tcp.Proto = "tcp";
  cfg.Mappings.push_back(tcp);
  p->apply(cfg);
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"a.test", true},   {"A.Test", true},    {"x.w.test", true}, {"y.x.w.test", true},
      {"w.test", false},  {"a.test.", false},  {"t.test", false},  {"other.test", false},
  };
  for (auto& c : cases) {
    auto st = p->hostPolicy(c.name);
    EXPECT_EQ(bool(st), c.allowed) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().msg, "not a hostname served here");
    }
  }
}

// Warm-ups without a CA: one name has a certificate in the cache ("valid" at once), the other
// meets a CA that answers slowly and then not as ACME ("error: ..."). The windows are checked
// with a clock of the test's own.
TEST(Certs, WarmUpsFollowTheirWindowsAndEachIsReported) {
  TempDir dir;
  auto ca = TestServer::tcp([](const SeenRequest&) {
    Reply r;
    r.hold = 300ms;
    r.body = "not json";
    return r;
  });
  auto corvane = TestServer::tcp([](const SeenRequest&) { return Reply{}; });
  const std::string directory = ca->url("/dir");
  // A certificate of ours for ok.test, where the manager keeps it.
  {
    auto k = acme::newKey();
    auto x = acme::challengeCert(k->get(), "ok.test", "x");
    auto c = acme::challengeCertificate(std::move(*k), std::move(*x));
    auto folder = fs::path(dir.path()) / "certs" / acme::cacheFolder(directory);
    fs::create_directories(folder);
    std::ofstream(folder / "ok.test.pem") << *c->pem();
    ::chmod((folder / "ok.test.pem").c_str(), 0600);
  }
  auto p = agent(corvane->url(""), dir.path(), directory);
  auto now = std::chrono::steady_clock::now();
  p->setCertClock([&] { return now; });

  const int64_t port = tamsel::testing::reservePorts(2);
  model::EdgeConfig cfg;
  cfg.AcmeEmail = "one@example.com";
  cfg.Mappings = {https("ok", "ok.test", port), https("ok2", "ok.test", port + 1), https("bad", "bad.test", port),
                  https("w", "*.w.test", port)};
  p->apply(cfg);
  EXPECT_EQ(p->warmStarts(), 2u);  // ok.test once for both of its mappings; the wildcard never
  EXPECT_EQ(certText(*p, "bad.test"), kCertRequesting);
  EXPECT_EQ(settled(*p, "ok.test"), "valid");
  const std::string bad = settled(*p, "bad.test");
  EXPECT_EQ(bad, "error: malformed answer from " + directory + ": invalid JSON: syntax error");
  // The failure is reported when it happens: no report loop runs here, and the apply's own report
  // went out while the name was still being requested.
  for (int i = 0; i < 300 && !reported(*corvane, "bad", bad); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reported(*corvane, "bad", bad));
  EXPECT_TRUE(reported(*corvane, "w", "issued per subdomain on first visit"));

  struct Step {
    std::chrono::steady_clock::duration after;  // since the first apply
    uint64_t starts;                            // warm tasks started in all
  } steps[] = {
      {2min, 2},   // within both windows
      {5min, 3},   // past the error window: bad.test again
      {7min, 3},   // 2 minutes after that try
      {13h, 5},    // past the 12 hours of ok.test too
  };
  const auto t0 = now;
  for (auto& s : steps) {
    now = t0 + s.after;
    p->apply(cfg);
    EXPECT_EQ(p->warmStarts(), s.starts) << std::chrono::duration_cast<std::chrono::minutes>(s.after).count()
                                         << " min; bad.test: " << certText(*p, "bad.test");
    settled(*p, "ok.test");
    settled(*p, "bad.test");
  }
  // A new e-mail builds a new manager and warms every name again in the same apply.
  auto first = p->acme.mgr;
  cfg.AcmeEmail = "two@example.com";
  p->apply(cfg);
  EXPECT_EQ(p->warmStarts(), 7u);
  EXPECT_NE(p->acme.mgr, first);
  EXPECT_EQ(settled(*p, "ok.test"), "valid");
}

// Without a directory of our own: Let's Encrypt, staging when asked; a change of either setting
// builds a new manager, the same settings keep it. (No "https" mapping here: nothing is requested.)
TEST(Certs, StagingFlagChoosesTheDirectory) {
  TempDir dir;
  auto p = agent("http://127.0.0.1:1", dir.path(), "");
  model::EdgeConfig cfg;
  cfg.AcmeStages = true;
  p->apply(cfg);
  auto staging = p->acme.mgr;
  ASSERT_TRUE(staging);
  EXPECT_EQ(staging->directory(), kLetsEncryptStaging);
  p->apply(cfg);
  EXPECT_EQ(p->acme.mgr, staging);
  cfg.AcmeStages = false;
  p->apply(cfg);
  EXPECT_EQ(p->acme.mgr->directory(), kLetsEncrypt);
  EXPECT_EQ(p->warmStarts(), 0u);
}

// At the stop, a warm-up still waiting for a slow CA ends with the cancellation, and nothing waits
// for the CA's answer.
TEST(Certs, StopEndsAWaitingWarmUpWithTheCancellation) {
  TempDir dir;
  auto ca = TestServer::tcp([](const SeenRequest&) { return Reply{.status = 200, .body = "{}", .hold = 30s}; });
  model::EdgeConfig cfg;
  cfg.Version = 1;
  cfg.Mappings = {https("s", "slow.test", tamsel::testing::reservePorts(1))};
  const std::string doc = model::encode(cfg);
  auto corvane = TestServer::tcp([&](const SeenRequest& r) {
    if (r.target == "/edge/config?v=0") return Reply{.status = 200, .body = doc};
    if (r.target.starts_with("/edge/config")) return Reply{.status = 204, .hold = 200ms};
    return Reply{};
  });
  auto p = agent(corvane->url(""), dir.path(), ca->url("/dir"));
  auto [ctx, cancel] = tamsel::net::withCancel(tamsel::net::Context::background());
  std::thread runner([&, ctx = ctx] { (void)p->Run(ctx); });
  for (int i = 0; i < 500 && ca->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(ca->requests().empty());  // the issuance waits for the CA's answer
  EXPECT_EQ(certText(*p, "slow.test"), kCertRequesting);
  const auto stopAt = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  EXPECT_EQ(settled(*p, "slow.test", 10s), "error: context canceled");
  p.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
}

// A certificate source given by the embedder replaces the manager: no warm-ups, "pending" texts.
TEST(Certs, EmbeddersCertificateSourceReplacesTheManager) {
  TempDir dir;
  auto corvane = TestServer::tcp([](const SeenRequest&) { return Reply{}; });
  auto k = acme::newKey();
  auto x = acme::challengeCert(k->get(), "a.test", "x");
  auto pem = *acme::challengeCertificate(std::move(*k), std::move(*x))->pem();
  http::CertPtr mine = *http::parseCertificate(pem, pem);
  Config c;
  c.Corvane = corvane->url("");
  c.Token = "t";
  c.DataDir = dir.path();
  c.GetCertificate = [&](const http::ClientHelloInfo& h) -> tamsel::Result<http::CertPtr> {
    if (h.serverName == "a.test") return mine;
    return tamsel::fail("unknown name");
  };
  auto p = std::move(*Pellar::New(c));
  model::EdgeConfig cfg;
  cfg.Mappings = {https("a", "a.test", tamsel::testing::reservePorts(1))};
  p->apply(cfg);
  auto got = p->getCert(http::ClientHelloInfo{"a.test", {"h2"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, mine);
  EXPECT_EQ(p->getCert(http::ClientHelloInfo{"b.test", {}}).error().msg, "unknown name");
  EXPECT_EQ(p->acme.mgr, nullptr);
  EXPECT_EQ(p->warmStarts(), 0u);
  for (int i = 0; i < 300 && !reported(*corvane, "a", "pending"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reported(*corvane, "a", "pending"));
}

class CertsPebble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca = new tamsel::testing::Pebble(); }
  static void TearDownTestSuite() {
    delete ca;
    ca = nullptr;
  }
  static tamsel::testing::Pebble* ca;
};
tamsel::testing::Pebble* CertsPebble::ca = nullptr;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST_F(CertsPebble, IssuesServesWildcardSubNamesAndRestartsFromTheCache) {
  TempDir dir;
  auto corvane = TestServer::tcp([](const SeenRequest&) { return Reply{}; });
  auto backend = TestServer::tcp([](const SeenRequest& r) { return Reply{.status = 200, .body = "ok"}; });
  // The "https" mappings listen where pebble validates, so its validations meet the agent itself.
  const int64_t port = ca->tlsPort();
  auto web = [&](std::string id, std::string host) {
    auto m = https(std::move(id), std::move(host), port);
    m.Targets.push_back({"home", "127.0.0.1", backend->port()});
    return m;
  };
  model::EdgeConfig cfg;
  cfg.AcmeEmail = "one@example.com";
  cfg.Local = {"home"};
  cfg.Mappings = {web("a", "a.test"), web("w", "*.w.test"), web("bad", "bad.test")};
  ASSERT_TRUE(ca->setAddress("bad.test", "127.0.0.2"));  // its validation finds nobody
  std::string leaf;
  std::string account;
  {
    // One I/O thread: a handshake that held its thread while its name is issued would keep the
    // CA's validation connections, which come to the same listener, from being served.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    auto p = agent(corvane->url(""), dir.path(), ca->directory(), ca->caFile());
    sched_setaffinity(0, sizeof all, &all);
    ASSERT_EQ(p->ioCount(), 1u);
    p->apply(cfg);
    EXPECT_EQ(settled(*p, "a.test"), "valid");
    EXPECT_TRUE(settled(*p, "bad.test").starts_with("error: authorization for bad.test failed: urn:ietf:params:acme:error:"))
        << certText(*p, "bad.test");
    auto got = acme::testing::fetchLeaf(port, "a.test", ca->rootFile());
    ASSERT_TRUE(got) << got.error().msg;
    leaf = *got;
    // curl, trusting only pebble's root, gets the target's page over HTTP/2.
    EXPECT_EQ(sh("curl -sS --max-time 20 --http2 --cacert " + ca->rootFile() + " --resolve a.test:" +
                 std::to_string(port) + ":127.0.0.1 -w ' %{http_version}' https://a.test:" + std::to_string(port) + "/"),
              "ok 2");
    // A sub-name of the wildcard gets its own certificate on its first visit; the parent none.
    auto sub = acme::testing::fetchLeaf(port, "x.w.test", ca->rootFile());
    ASSERT_TRUE(sub) << sub.error().msg;
    EXPECT_NE(*sub, leaf);
    EXPECT_FALSE(acme::testing::fetchLeaf(port, "w.test", ca->rootFile()));
    EXPECT_EQ(p->acme.mgr->orders(), 3u);  // a.test, bad.test, x.w.test
    account = p->acme.mgr->accountURL();
    for (int i = 0; i < 300 && !reported(*corvane, "a", "valid"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reported(*corvane, "a", "valid"));
  }
  // A new agent over the same data directory: "valid" and the same certificate, without an order.
  auto p = agent(corvane->url(""), dir.path(), ca->directory(), ca->caFile());
  cfg.Mappings.pop_back();
  p->apply(cfg);
  EXPECT_EQ(settled(*p, "a.test"), "valid");
  auto again = acme::testing::fetchLeaf(port, "a.test", ca->rootFile());
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_EQ(*again, leaf);
  EXPECT_EQ(p->acme.mgr->orders(), 0u);

  // Another e-mail: a new manager, and the next issuance under a new account.
  cfg.AcmeEmail = "two@example.com";
  cfg.Mappings.push_back(web("e", "e.test"));
  p->apply(cfg);
  EXPECT_EQ(settled(*p, "e.test"), "valid");
  EXPECT_EQ(settled(*p, "a.test"), "valid");
  EXPECT_EQ(p->acme.mgr->orders(), 1u);
  EXPECT_NE(p->acme.mgr->accountURL(), "");
  EXPECT_NE(p->acme.mgr->accountURL(), account);
}

}  // namespace
