// The HTTP client against real local servers: answers of every status, held answers abandoned by
// the stop signal or the time limit, refused connections, Unix sockets, proxies from the
// environment, the body limit, redirects, connection reuse and kept connections the server closed.
#include "tamsel/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <thread>

#include "tamsel/flag/flag.h"
#include "tamsel/http/test_server.h"

namespace tamsel::http {
namespace {

using namespace std::chrono_literals;
using testserver::Reply;
using testserver::SeenRequest;
using testserver::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Clears the proxy variables for one test and puts back what was there.
class ProxyEnv {
 public:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                           "all_proxy",  "no_proxy",   "NO_PROXY",    "REQUEST_METHOD"};
  ProxyEnv() {
    for (const char* n : kNames) {
      if (const char* v = getenv(n)) saved_[n] = v;
      unsetenv(n);
    }
  }
  ~ProxyEnv() {
    for (const char* n : kNames) unsetenv(n);
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  void set(const std::map<std::string, std::string>& vars) {
    for (const char* n : kNames) unsetenv(n);
    for (const auto& [n, v] : vars) setenv(n.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// A port on which nothing listens.
int closedPort() {
  auto s = TestServer::tcp([](const SeenRequest&) { return Reply{}; });
  return s->port();
}

// Answers by path: "/status/<code>" with that status, "/hold" held for 30 s, "/hold-body" with the
// body held for 30 s, "/big" with 100 bytes, "/redirect" to "/final", anything else 200 "ok".
Reply route(const SeenRequest& r) {
  if (r.target.starts_with("/status/")) {
    int code = std::stoi(r.target.substr(8));
    return Reply{.status = code, .body = code == 204 ? "" : "body " + std::to_string(code),
                 .headers = {{"X-Reply", "yes"}}};
  }
  if (r.target == "/hold") return Reply{.body = "late", .hold = 30s};
  if (r.target == "/hold-body") return Reply{.body = "late", .holdBody = 30s};
  if (r.target == "/big") return Reply{.body = std::string(100, 'x')};
  if (r.target == "/redirect") return Reply{.status = 302, .headers = {{"Location", "/final"}}};
  if (r.target == "/final") return Reply{.body = "final"};
  return Reply{.body = "ok"};
}

TEST(Client, AnswerOfAnyStatusIsAResponse) {
  auto srv = TestServer::tcp(route);
  for (int code : {200, 204, 404, 500}) {
    auto r = Do(Request{.url = srv->url("/status/" + std::to_string(code))}, net::Context::background());
    ASSERT_TRUE(r) << code << ": " << r.error().text();
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(r->body, code == 204 ? "" : "body " + std::to_string(code));
    EXPECT_EQ(r->header("x-reply"), "yes");
  }
}

TEST(Client, SendsMethodHeadersAndBodyAsGiven) {
  auto srv = TestServer::tcp(route);
  Request post{.method = "POST", .url = srv->url("/edge/report"),
               .headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}},
               .body = R"({"ips":[]})"};
  ASSERT_TRUE(Do(post, net::Context::background()));
  ASSERT_TRUE(Do(Request{.url = srv->url("/edge/config?v=7")}, net::Context::background()));
  ASSERT_TRUE(Do(Request{.method = "POST", .url = srv->url("/empty")}, net::Context::background()));

  auto seen = srv->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"ips":[]})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Expect"), "");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/edge/config?v=7");
  // No headers the caller did not ask for.
  EXPECT_EQ(seen[1].header("Content-Type"), "");
  EXPECT_EQ(seen[1].header("Accept"), "");
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  EXPECT_EQ(seen[2].header("Content-Type"), "");
}

TEST(Client, RejectsHeaderValuesWithLineBreaks) {
  auto srv = TestServer::tcp(route);
  auto r = Do(Request{.url = srv->url("/"), .headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}}},
              net::Context::background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("invalid header field \"Authorization\""));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("Bearer")));
  EXPECT_TRUE(srv->requests().empty());
}

TEST(Client, StopSignalAbandonsHeldRequest) {
  auto srv = TestServer::tcp(route);
  auto [ctx, cancel] = net::withCancel(net::Context::background());
  std::thread canceller([&, c = cancel] {
    while (srv->requests().empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(500ms);  // the request is held: only the signal can end the wait
    c();
  });
  auto r = Do(Request{.url = srv->url("/hold")}, ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get " + flag::quote(srv->url("/hold")) + ": context canceled");
  EXPECT_EQ(r.error().code, std::errc::operation_canceled);
  EXPECT_EQ(srv->holdsAnswered(), 0);  // returned while the server still held the answer

  // A signal that fired before the call: no request at all.
  auto again = Do(Request{.url = srv->url("/other")}, ctx);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), HasSubstr("context canceled"));
  EXPECT_EQ(srv->requests().size(), 1u);
}

TEST(Client, TimeLimitCoversWholeRequest) {
  auto srv = TestServer::tcp(route);
  for (const char* path : {"/hold", "/hold-body"}) {
    auto r = Do(Request{.url = srv->url(path), .timeout = 300ms}, net::Context::background());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "Get " + flag::quote(srv->url(path)) + ": request timed out after 300ms");
    EXPECT_EQ(r.error().code, std::errc::timed_out);
  }
  EXPECT_EQ(srv->holdsAnswered(), 0);
}

TEST(Client, TransportErrorsNameRequestAndCauseButNoSecrets) {
  int port = closedPort();
  std::string hostPort = "127.0.0.1:" + std::to_string(port);
  auto r = Do(Request{.url = "http://" + hostPort + "/edge/config?v=0",
                      .headers = {{"Authorization", "Bearer s3cret-token"}}},
              net::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"http://" + hostPort + "/edge/config?v=0\": dial tcp " + hostPort + ": connect: connection refused");
  EXPECT_EQ(r.error().code, std::errc::connection_refused);

  auto withPassword = Do(Request{.method = "POST", .url = "http://user:hunter2@" + hostPort + "/edge/logs"},
                         net::Context::background());
  ASSERT_FALSE(withPassword);
  EXPECT_THAT(withPassword.error().text(), HasSubstr("Post \"http://user:xxxxx@" + hostPort + "/edge/logs\": "));
  EXPECT_THAT(withPassword.error().text(), Not(HasSubstr("hunter2")));

  auto badScheme = Do(Request{.url = "ftp://127.0.0.1/x"}, net::Context::background());
  ASSERT_FALSE(badScheme);
  EXPECT_THAT(badScheme.error().text(), HasSubstr("Get \"ftp://127.0.0.1/x\": "));
}

TEST(Client, UnixSocketConnectsThroughSocketAndNeverThroughProxy) {
  testserver::TempDir tmp;
  const std::string& dir = tmp.path();
  ProxyEnv env;
  env.set({{"http_proxy", "http://127.0.0.1:" + std::to_string(closedPort())}});
  std::string path = dir + "/engine.sock";
  auto srv = TestServer::unixSocket(path, route);
  auto r = Do(Request{.url = "http://docker/containers/json", .unixSocket = path}, net::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  auto seen = srv->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/containers/json");
  EXPECT_EQ(seen[0].header("Host"), "docker");

  std::string missing = dir + "/none.sock";
  auto gone = Do(Request{.url = "http://docker/containers/json", .unixSocket = missing}, net::Context::background());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "Get \"http://docker/containers/json\": dial unix " + missing + ": connect: no such file or directory");
}

TEST(Client, ConnectToDialsGivenAddressAndKeepsHost) {
  auto srv = TestServer::tcp(route);
  auto r = Do(Request{.url = "http://docker/x", .connectTo = "127.0.0.1:" + std::to_string(srv->port())},
              net::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(srv->requests().size(), 1u);
  EXPECT_EQ(srv->requests()[0].header("Host"), "docker");
}

TEST(Client, ProxyFromEnvironment) {
  ProxyEnv env;
  auto origin = TestServer::tcp(route);
  auto proxy = TestServer::tcp(route);  // records the absolute URI of what it is asked to fetch
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy->port());
  std::string target = origin->url("/via");
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool viaProxy;
    bool proxyFromEnv = true;
  };
  const Case cases[] = {
      {"no variables", {}, false},
      {"http_proxy", {{"http_proxy", proxyURL}}, true},
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", proxyURL}}, true},
      {"HTTP_PROXY under CGI", {{"HTTP_PROXY", proxyURL}, {"REQUEST_METHOD", "GET"}}, false},
      {"ALL_PROXY", {{"ALL_PROXY", proxyURL}}, true},
      {"https_proxy only", {{"https_proxy", proxyURL}}, false},
      {"no_proxy", {{"http_proxy", proxyURL}, {"no_proxy", "127.0.0.1"}}, false},
      {"NO_PROXY with HTTP_PROXY", {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy for another host", {{"http_proxy", proxyURL}, {"no_proxy", "example.com"}}, true},
      {"proxy switched off", {{"http_proxy", proxyURL}}, false, false},
  };
  size_t proxied = 0, direct = 0;
  for (const auto& c : cases) {
    env.set(c.vars);
    auto r = Do(Request{.url = target, .proxyFromEnv = c.proxyFromEnv}, net::Context::background());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    (c.viaProxy ? proxied : direct)++;
    ASSERT_EQ(proxy->requests().size(), proxied) << c.name;
    ASSERT_EQ(origin->requests().size(), direct) << c.name;
    SeenRequest seen = c.viaProxy ? proxy->requests().back() : origin->requests().back();
    EXPECT_EQ(seen.target, c.viaProxy ? target : "/via") << c.name;
  }
}

TEST(Client, ErrorBodiesReadOnlyAsFarAsAsked) {
  const std::string big(10 << 20, 'e');
  auto srv = TestServer::tcp([&](const SeenRequest& r) {
    if (r.target == "/forbidden") return Reply{403, big};
    if (r.target == "/short") return Reply{500, "short"};
    return Reply{200, big};
  });
  struct Case {
    const char* path;
    size_t maxBody, maxErrorBody;
    int status;
    size_t bodyLen;  // when an answer comes back
    const char* error;  // otherwise, part of the error text
  };
  const Case cases[] = {
      {"/forbidden", kDefaultMaxBody, 512, 403, 512, nullptr},
      {"/short", kDefaultMaxBody, 512, 500, 5, nullptr},
      {"/ok", kDefaultMaxBody, 512, 200, big.size(), nullptr},
      {"/ok", size_t{1} << 20, 512, 0, 0, "response body larger than 1048576 bytes"},
      {"/forbidden", size_t{1} << 20, 0, 0, 0, "response body larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto r = Do(Request{.url = srv->url(c.path), .maxBody = c.maxBody, .maxErrorBody = c.maxErrorBody},
                net::Context::background());
    if (c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.path;
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body.size(), c.bodyLen) << c.path;
  }
}

TEST(Client, BodyLimitAndRedirects) {
  auto srv = TestServer::tcp(route);
  auto big = Do(Request{.url = srv->url("/big"), .maxBody = 10}, net::Context::background());
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().text(), HasSubstr("response body larger than 10 bytes"));
  auto fits = Do(Request{.url = srv->url("/big"), .maxBody = 100}, net::Context::background());
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 100u);

  auto kept = Do(Request{.url = srv->url("/redirect")}, net::Context::background());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), "/final");
  auto followed = Do(Request{.url = srv->url("/redirect"), .followRedirects = true}, net::Context::background());
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "final");
  EXPECT_EQ(followed->header("Location"), "");
}

TEST(Client, ClientKeepsConnectionsFreeCallDoesNot) {
  auto srv = TestServer::tcp(route);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Do(Request{.url = srv->url("/a")}, net::Context::background()));
  EXPECT_EQ(srv->connections(), 3);

  auto pooled = TestServer::tcp(route);
  Client client;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client.Do(Request{.url = pooled->url("/a")}, net::Context::background()));
  EXPECT_EQ(pooled->connections(), 1);
}

// A kept connection the server closed meanwhile is not used; one it drops under a request is
// tried again on a new one only for a method that may be repeated, so a POST never arrives twice.
TEST(Client, KeptConnectionClosedByTheServer) {
  struct Case {
    const char* method;
    const char* second;  // path of the second request
    bool ok;
    int seen;         // requests the server saw
    int connections;  // connections it accepted
  };
  const Case cases[] = {
      {"POST", "/closed-after", true, 2, 2},  // closed after the first answer: not reused
      {"GET", "/drop-once", true, 3, 2},      // dropped under the request: sent again
      {"POST", "/drop-once", false, 2, 1},    // not sent again
  };
  for (const auto& c : cases) {
    bool dropped = false;
    auto srv = TestServer::tcp([&](const SeenRequest& r) {
      if (r.target == "/first-closes") return Reply{.body = "first", .close = true};
      if (r.target == "/drop-once" && !std::exchange(dropped, true)) return Reply{.drop = true};
      return Reply{.body = "ok"};
    });
    Client client;
    const char* first = std::string_view(c.second) == "/closed-after" ? "/first-closes" : "/first";
    ASSERT_TRUE(client.Do(Request{.method = c.method, .url = srv->url(first)}, net::Context::background()));
    std::this_thread::sleep_for(50ms);  // the server's close has arrived
    auto r = client.Do(Request{.method = c.method, .url = srv->url(c.second)}, net::Context::background());
    EXPECT_EQ(bool(r), c.ok) << c.method << " " << c.second << ": " << (r ? "" : r.error().text());
    EXPECT_EQ(srv->requests().size(), size_t(c.seen)) << c.method << " " << c.second;
    EXPECT_EQ(srv->connections(), c.connections) << c.method << " " << c.second;
  }
}

TEST(Client, ConcurrentCallsThroughOneClient) {
  auto srv = TestServer::tcp(route);
  Client client(4);
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        auto r = client.Do(Request{.url = srv->url("/status/200?t=" + std::to_string(t))}, net::Context::background());
        if (r && r->status == 200) ok++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

}  // namespace
}  // namespace tamsel::http
