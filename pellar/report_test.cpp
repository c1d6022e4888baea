// The status report as the control plane receives it: per-mapping status with certificate texts
// and target health, counters swapped out and restored after a failed delivery, and the Docker
// inventory with its cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "pellar/agent.h"
#include "tamsel/http/test_server.h"

using namespace pellar;
using tamsel::http::testserver::Reply;
using tamsel::http::testserver::SeenRequest;
using tamsel::http::testserver::TempDir;
using tamsel::http::testserver::TestServer;

namespace {
// A port free at the time of asking.
int64_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

model::Mapping mapping(std::string id, std::string proto, std::string host = "") {
  model::Mapping m;
  m.ID = std::move(id);
  m.Proto = std::move(proto);
  m.BindIP = "127.0.0.1";
  m.Port = freePort();
  m.Hostname = std::move(host);
  m.HealthSeconds = -1;
  return m;
}

std::unique_ptr<Pellar> agentFor(const std::string& url, const std::string& dir, bool docker) {
  Config c;
  c.Corvane = url;
  c.Token = "secret";
  c.DataDir = dir;
  c.Docker = docker;
  c.ACMEDirectory = "http://127.0.0.1:1/dir";  // certificates are asked of nobody
  auto p = Pellar::New(c);
  EXPECT_TRUE(p) << p.error().msg;
  return std::move(*p);
}

// The last report the control plane received, parsed.
boost::json::object lastReport(TestServer& s) {
  auto reqs = s.requests();
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it)
    if (it->target == "/edge/report") return boost::json::parse(it->body).as_object();
  return {};
}
}  // namespace

TEST(Report, StatusCertsTargetsStatsAndDocker) {
  TempDir dir;
  auto engine = TestServer::unixSocket(dir.path() + "/docker.sock", [](const SeenRequest&) {
    return Reply{200, R"([{"Id":"0123456789abcdef0123","Names":["/web"],"Image":"nginx","State":"running",
      "Ports":[{"PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"PrivatePort":80,"PublicPort":8080,"Type":"tcp"}],
      "NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2"},"none":{"IPAddress":""}}}}])"};
  });
  setenv("DOCKER_HOST", ("unix://" + dir.path() + "/docker.sock").c_str(), 1);
  auto cp = TestServer::tcp([](const SeenRequest&) { return Reply{204}; });
  auto p = agentFor("http://127.0.0.1:" + std::to_string(cp->port()), dir.path(), true);

  model::EdgeConfig cfg;
  auto withTarget = mapping("t", "tcp");
  withTarget.Targets.push_back({"far", "10.0.0.1", 80});
  cfg.Mappings.push_back(withTarget);
  cfg.Mappings.push_back(mapping("h", "https", "a.example"));
  cfg.Mappings.push_back(mapping("w", "https", "*.example"));
  p->apply(cfg);
  {
    std::lock_guard lk(p->mu);
    p->maps["t"]->conns += 1;
    p->maps["t"]->bytesIn += 10;
    p->maps["t"]->bytesOut += 20;
  }
  p->report();
  p->report();  // within 15 s: the container list comes from the cache

  auto r = lastReport(*cp);
  ASSERT_FALSE(r.empty());
  auto& st = r["status"].as_object();
  EXPECT_EQ(boost::json::serialize(st["t"]), R"({"error":"","targets":[{"healthy":true,"detail":"not checked yet"}]})");
  // The named host is being warmed, or its warm-up has already failed; never "pending" once applied.
  const std::string cert(st["h"].as_object()["cert"].as_string());
  EXPECT_TRUE(cert == kCertRequesting || cert.starts_with("error: Get \"http://127.0.0.1:1/dir\"")) << cert;
  EXPECT_EQ(boost::json::serialize(st["w"]), R"({"error":"","cert":"issued per subdomain on first visit"})");
  // The first report (after apply or the second call) carried the counts; the later one has none.
  int withStats = 0;
  for (auto& q : cp->requests()) {
    if (q.target != "/edge/report") continue;
    EXPECT_EQ(q.header("Authorization"), "Bearer secret");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    auto o = boost::json::parse(q.body).as_object();
    if (!o["stats"].as_object().empty()) {
      ++withStats;
      EXPECT_EQ(boost::json::serialize(o["stats"]), R"({"t":{"conns":1,"bytesIn":10,"bytesOut":20}})");
    }
  }
  EXPECT_EQ(withStats, 1);
  EXPECT_EQ(boost::json::serialize(r["containers"]),
            R"([{"id":"0123456789ab","name":"web","image":"nginx","state":"running","ports":[{"private":80,"public":8080,"type":"tcp"}],"networks":{"bridge":"172.17.0.2"}}])");
  EXPECT_EQ(engine->requests().size(), 1u);
  unsetenv("DOCKER_HOST");
}

TEST(Report, CountsComeBackAfterAFailedDelivery) {
  TempDir dir;
  // Nothing listens here at first: the report gets no answer.
  auto probe = TestServer::tcp([](const SeenRequest&) { return Reply{204}; });
  const int port = probe->port();
  probe.reset();
  auto p = agentFor("http://127.0.0.1:" + std::to_string(port), dir.path(), false);
  // The state is put in place by hand rather than by apply, whose own report would race with the
  // counts read below.
  auto ms = std::make_shared<mapState>();
  ms->b = p.get();
  ms->m = mapping("t", "tcp");
  {
    std::lock_guard lk(p->mu);
    p->maps["t"] = ms;
  }
  model::EdgeConfig cfg;
  cfg.Mappings.push_back(mapping("t", "tcp"));
  ms->conns += 2;
  ms->bytesIn += 5;
  p->report();  // refused: the counts go back
  EXPECT_EQ(ms->conns.load(), 2);
  ms->conns += 1;
  ms->bytesOut += 7;
  // A report without Docker has "containers":null and "ips" always a list.
  auto cp = TestServer::tcp([](const SeenRequest&) { return Reply{500}; });
  auto p2 = agentFor("http://127.0.0.1:" + std::to_string(cp->port()), dir.path() + "/b", false);
  p2->apply(cfg);
  std::shared_ptr<mapState> ms2;
  {
    std::lock_guard lk(p2->mu);
    ms2 = p2->maps["t"];
  }
  ms2->conns += 3;
  p2->report();  // a 500 is an answer: delivered, not restored
  EXPECT_EQ(ms2->conns.load(), 0);
  auto r = lastReport(*cp);
  EXPECT_TRUE(r["containers"].is_null());
  EXPECT_TRUE(r["ips"].is_array());
  EXPECT_EQ(r["publicKey"].as_string().size(), 44u);
  EXPECT_EQ(ms->conns.load(), 3);
  EXPECT_EQ(ms->bytesIn.load(), 5);
  EXPECT_EQ(ms->bytesOut.load(), 7);
}

TEST(Report, RequestsFoldWhileOneIsInFlight) {
  TempDir dir;
  std::atomic<int> reports{0};
  auto cp = TestServer::tcp([&](const SeenRequest& r) {
    if (r.target != "/edge/report") return Reply{204};
    // The first report stalls; every later one is answered at once.
    return Reply{204, "", {}, reports++ == 0 ? std::chrono::milliseconds(800) : std::chrono::milliseconds(0)};
  });
  auto p = agentFor("http://127.0.0.1:" + std::to_string(cp->port()), dir.path(), false);
  p->reportSoon();
  for (int i = 0; i < 500 && reports.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(reports.load(), 1);
  for (int i = 0; i < 200; ++i) p->reportSoon();  // health flips while the POST stalls
  p.reset();  // waits for every report asked for
  EXPECT_EQ(reports.load(), 2);
}
