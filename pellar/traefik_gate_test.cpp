// The gate listener as Traefik calls it (forward-auth with forwarding headers, the callback and
// logout paths), and the relays: traffic to the targets, the same port across a change, a new port
// when the old one is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>

#include "pellar/agent.h"
#include "pellar/gate.h"
#include "pellar/traefik.h"
#include "pellar/traefik_testing.h"
#include "tamsel/authtoken/authtoken.h"
#include "tamsel/http/client.h"
#include "tamsel/http/test_server.h"

using namespace pellar;
using tamsel::http::testserver::TempDir;
namespace fs = std::filesystem;
namespace at = tamsel::authtoken;
namespace asio = boost::asio;

namespace {
constexpr const char* kKey = "k3y-for-tests";

// An agent on a fake Traefik with one HTTPS mapping, p1, already applied. dir is declared before
// p, so the agent is destroyed first. cfg stays available: a test edits it and applies it again.
struct gateFixture {
  TempDir dir;
  std::unique_ptr<Pellar> p;
  model::EdgeConfig cfg;

  gateFixture() {
    p = pellar::testing::traefikAgent(dir.path(), pellar::testing::fakeTraefik(dir.path()));
    cfg.AuthKey = kKey;
    cfg.Dashboard = "https://dash.example.com/";
    model::Mapping prot;
    prot.ID = "p1";
    prot.Proto = "https";
    prot.BindIP = "127.0.0.1";
    prot.Port = 18443;
    prot.Hostname = "app.example.com";
    prot.Auth_.SSO = true;
    // Sessions have to carry this epoch. session() signs with 3 unless told otherwise, and a token
    // signed with 2 is sent back to log in.
    prot.AuthEpoch = 3;
    prot.HealthSeconds = -1;
    prot.Rules.push_back({"deny", "ip", "203.0.113.9"});
    cfg.Mappings.push_back(prot);
    p->apply(cfg);
  }

  // Sends one request straight to the gate's port, as Traefik would. A transport failure is
  // recorded as a test failure and gives an empty Response, so the caller can go on checking
  // fields without a null case.
  tamsel::http::Response call(std::string path, tamsel::http::Headers h, std::string method = "GET") {
    tamsel::http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(p->tr->gatePort()) + path;
    r.headers = std::move(h);
    r.proxyFromEnv = false;
    r.timeout = std::chrono::seconds(5);
    auto res = tamsel::http::Do(r, tamsel::net::Context::background());
    EXPECT_TRUE(res) << res.error().msg;
    return res ? *res : tamsel::http::Response{};
  }

  // Signs a one-hour session for alice on p1 with the key the agent was configured with; passing
  // another epoch gives a validly signed but outdated token.
  std::string session(int64_t epoch = 3) {
    return at::Sign(kKey, at::Token{"p1", "alice", at::kSession, unixNow() + 3600, epoch});
  }
};

// Builds the headers that describe the original request, since the gate's own request line only
// names the auth path. An empty cookie leaves the header out altogether rather than sending it
// blank.
tamsel::http::Headers fwd(std::string method, std::string xff, std::string cookie = "") {
  tamsel::http::Headers h{{"X-Forwarded-Method", method}, {"X-Forwarded-Proto", "https"},
                          {"X-Forwarded-Host", "app.example.com:18443"}, {"X-Forwarded-Uri", "/docs?x=1"},
                          {"X-Forwarded-For", xff}};
  if (!cookie.empty()) h.emplace_back("Cookie", cookie);
  return h;
}
}  // namespace

TEST(TraefikGate, ForwardAuthAnswers) {
  gateFixture f;
  // cookieOut is the Cookie header of the gate's answer: the client's cookies without cv_auth, so
  // "a=1; cv_auth=...; b=2" becomes "a=1; b=2", and a lone session leaves nothing.
  struct {
    const char* name;
    std::string path, method, xff, cookie;
    int status;
    std::string user, cookieOut, result;  // result: the record logged, empty for none
  } cases[] = {
      {"unknown mapping", "/auth/nope", "GET", "198.51.100.1", "", 403, "", "", ""},
      {"no session, GET", "/auth/p1", "GET", "198.51.100.1", "", 302, "", "", "auth-required"},
      {"no session, POST", "/auth/p1", "POST", "198.51.100.1", "", 401, "", "", "auth-required"},
      {"session and other cookies", "/auth/p1", "GET", "198.51.100.1", "a=1; cv_auth=" + f.session() + "; b=2", 200, "alice",
       "a=1; b=2", ""},
      {"session only", "/auth/p1", "GET", "198.51.100.1", "cv_auth=" + f.session(), 200, "alice", "", ""},
      {"old epoch", "/auth/p1", "GET", "198.51.100.1", "cv_auth=" + f.session(2), 302, "", "", "auth-required"},
      // The client is the first address of X-Forwarded-For: the deny rule matches it.
      {"deny rule on first address", "/auth/p1", "GET", "203.0.113.9, 10.0.0.1", "cv_auth=" + f.session(), 403, "", "",
       "denied"},
      {"later address is not the client", "/auth/p1", "GET", "10.0.0.1, 203.0.113.9", "cv_auth=" + f.session(), 200, "alice",
       "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before each request, so that the records counted below belong to this case alone.
    f.p->drainLogs();
    auto res = f.call(c.path, fwd(c.method, c.xff, c.cookie));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("X-Corvane-User"), c.user);
    EXPECT_EQ(res.header("Cookie"), c.cookieOut);
    // The denied case is a 403 as well, so the path is needed to single out the unknown mapping.
    if (c.status == 403 && c.path == "/auth/nope") EXPECT_EQ(res.body, "unknown resource\n");
    if (c.status == 302) {
      // The return value is the whole original address, put together from the forwarded proto,
      // host and URI and then percent-encoded; the port 18443 is part of it.
      EXPECT_EQ(res.header("Location"),
                "https://dash.example.com/auth/r/p1?return=https%3A%2F%2Fapp.example.com%3A18443%2Fdocs%3Fx%3D1");
    } else {
      EXPECT_EQ(res.header("Location"), "");
    }
    auto logs = f.p->drainLogs();
    // Requests let through leave no record here: their "allowed" record comes from Traefik's
    // access log, through useLine.
    if (c.result.empty()) {
      EXPECT_TRUE(logs.empty());
    } else {
      // Has to be an ASSERT, because logs[0] is read next.
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].Result, c.result);
      EXPECT_EQ(logs[0].Status, c.status);
      EXPECT_EQ(logs[0].Mapping, "p1");
      EXPECT_EQ(logs[0].Remote, c.xff.substr(0, c.xff.find(',')));
      EXPECT_EQ(logs[0].Method, c.method);
      EXPECT_EQ(logs[0].Host, "app.example.com");
      EXPECT_EQ(logs[0].Path, "/docs?x=1");
    }
  }
}

TEST(TraefikGate, CallbackLogoutAndOtherPaths) {
  gateFixture f;
  // A login token, not a session: the callback trades it for the cv_auth cookie.
  const auto login = at::Sign(kKey, at::Token{"p1", "bob", at::kLogin, unixNow() + 60, 3});
  // X-Corvane-Mapping comes first because the end of the test changes it as h[0]. No
  // X-Forwarded-Method is sent, hence the empty Method in the record.
  tamsel::http::Headers h{{"X-Corvane-Mapping", "p1"}, {"X-Forwarded-Proto", "https"},
                          {"X-Forwarded-Host", "app.example.com"}, {"X-Forwarded-For", "198.51.100.7, 10.0.0.1"}};
  f.p->drainLogs();
  auto res = f.call("/.corvane/callback?t=" + login + "&r=%2Fdocs%3Fpage%3D2", h);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/docs?page=2");
  auto cookie = res.header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("cv_auth=")) << cookie;
  EXPECT_NE(cookie.find("; Secure"), std::string::npos);
  auto logs = f.p->drainLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Result, "login");
  EXPECT_EQ(logs[0].User, "bob");
  EXPECT_EQ(logs[0].Remote, "198.51.100.7");
  // Only the path is recorded; the query, which holds the login token, is left out.
  EXPECT_EQ(logs[0].Path, "/.corvane/callback");
  EXPECT_EQ(logs[0].Method, "");

  res = f.call("/.corvane/callback?t=forged", h);
  EXPECT_EQ(res.status, 403);
  logs = f.p->drainLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Result, "bad-login-token");

  // Logout clears the cookie with Max-Age=0, redirects to the root and writes no record.
  res = f.call("/.corvane/logout", h);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/");
  EXPECT_NE(res.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_TRUE(f.p->drainLogs().empty());

  for (auto path : {"/.corvane/other", "/elsewhere"}) {
    res = f.call(path, h);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  // With a mapping the agent does not have, even the logout path is a 404.
  h[0].second = "nope";
  EXPECT_EQ(f.call("/.corvane/logout", h).status, 404);
}

namespace {
// A target that answers each connection with a greeting naming itself.
struct greeter {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  // The thread starts in the constructor body, when io and acc already exist. name is captured by
  // copy, since the parameter is gone once the constructor returns.
  explicit greeter(std::string name) {
    t = std::thread([this, name] {
      for (;;) {
        boost::system::error_code ec;
        // Scoped to one round of the loop, so the connection closes after the greeting and readVia
        // sees the end of the stream.
        asio::ip::tcp::socket s(io);
        acc.accept(s, ec);
        if (ec) return;
        asio::write(s, asio::buffer(name), ec);
      }
    });
  }
  // The accept loop ends only on an error, so it must be woken before the join, or the join would
  // wait forever.
  ~greeter() {
    ::shutdown(acc.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    t.join();
  }
  int64_t port() { return acc.local_endpoint().port(); }
};

// Connects to a relay and returns all it sends until the other side closes. A failed connect comes
// back as text, so the comparison in the test prints the reason.
std::string readVia(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return "connect: " + ec.message();
  std::string out;
  // Reading to the end finishes with an end-of-file error, which is the normal case and is not
  // checked.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}
}  // namespace

TEST(TraefikGate, RelaysKeepTheirPort) {
  gateFixture f;
  greeter one("one"), two("two");
  f.cfg.Local = {"here"};
  // The target's name matches the entry in cfg.Local, and its port is the one the greeter was
  // given by the system.
  f.cfg.Mappings[0].Targets = {{"here", "127.0.0.1", one.port()}};
  f.p->apply(f.cfg);
  // Traefik is started by then: between its fork and its exec the child holds copies of the
  // agent's sockets, the relay's among them, so a port freed in that moment is not free yet.
  for (int i = 0; i < 500 && f.p->tr->childPid() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(f.p->tr->childPid(), 0);
  auto ms = f.p->tr->mapByID("p1");
  const int port = ms->relayPort;
  ASSERT_NE(port, 0);
  EXPECT_EQ(readVia(port), "one");

  f.cfg.Mappings[0].Targets = {{"here", "127.0.0.1", two.port()}};
  f.p->apply(f.cfg);
  // A changed mapping gets a new object, but the relay port carries over, so Traefik's backend
  // address stays valid while the traffic moves from "one" to "two".
  EXPECT_NE(f.p->tr->mapByID("p1"), ms);
  EXPECT_EQ(f.p->tr->mapByID("p1")->relayPort, port);
  EXPECT_EQ(readVia(port), "two");

  // The port taken by someone else while the mapping changes: a new one, and the dynamic file
  // follows it.
  f.cfg.Mappings[0].Targets = {{"here", "127.0.0.1", one.port()}};
  // The relay has to let go of the port first; otherwise the acceptor below could not bind it and
  // would throw.
  f.p->tr->mapByID("p1")->closeRelay();
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io, {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  f.p->apply(f.cfg);
  const int moved = f.p->tr->mapByID("p1")->relayPort;
  EXPECT_NE(moved, 0);
  EXPECT_NE(moved, port);
  EXPECT_EQ(readVia(moved), "one");
  // Traefik finds the relay through the dynamic configuration, so the moved port must appear there
  // as the backend URL.
  auto dyn = f.p->tr->dynamicBytes();
  std::string text(dyn.begin(), dyn.end());
  EXPECT_NE(text.find("\"url\": \"http://127.0.0.1:" + std::to_string(moved) + "\""), std::string::npos) << text;
}
