// The Docker inventory against a fake engine (a small HTTP server on a Unix socket or loopback TCP
// answering /containers/json with canned JSON): the DOCKER_HOST choices, the conversion of Docker's
// answer, and the failures of the engine.
#include "tamsel/docker/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "tamsel/http/test_server.h"

namespace tamsel::docker {
namespace {

using http::testserver::Reply;
using http::testserver::SeenRequest;
using http::testserver::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets one environment variable for a scope and puts back what was there.
class ScopedEnv {
 public:
  // The old value is copied before setenv(), which may invalidate the pointer getenv() returned.
  // An empty optional as value unsets the variable. The name is kept as a pointer and has to
  // outlive the object, as the string literals used here do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  // old_ tells a variable that was unset from one that was set to "", so each is put back as it
  // was.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fake engine on a Unix socket in a directory of its own; DOCKER_HOST points at it.
class FakeEngine : public ::testing::Test {
 protected:
  // The engine is created before DOCKER_HOST names its socket. The handler reads reply_ at each
  // request, so a test can change the answer without a new server, and a request for any other
  // target shows up as a 404.
  void SetUp() override {
    sock_ = dir_.path() + "/docker.sock";
    engine_ = TestServer::unixSocket(sock_, [this](const SeenRequest& r) {
      if (r.target != "/containers/json") return Reply{.status = 404, .body = "page not found"};
      std::lock_guard lk(mu_);
      return reply_;
    });
    env_.emplace("DOCKER_HOST", "unix://" + sock_);
  }
  // The engine goes while mu_ and reply_, which its handler uses through this, still exist. A test
  // that has already reset engine_ is fine, as a second reset does nothing.
  void TearDown() override {
    env_.reset();
    engine_.reset();
  }
  // Replaces the answer for the requests that follow; it stays until the next call.
  void answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    reply_ = Reply{.status = status, .body = std::move(body)};
  }

  // Declared first and so destroyed last: the directory outlives the engine whose socket lies in
  // it.
  http::testserver::TempDir dir_;
  std::string sock_;
  std::mutex mu_;  // guards reply_
  Reply reply_;
  std::unique_ptr<TestServer> engine_;
  std::optional<ScopedEnv> env_;
};

// 12 + 52 = 64 characters. The tail is all "f", so a cut at the wrong place would show in the
// comparison with "0123456789ab".
const std::string kLongID = "0123456789ab" + std::string(52, 'f');

TEST_F(FakeEngine, ConvertsAndSortsContainers) {
  // The raw string is closed and reopened around kLongID. The names arrive as web, db, none, api,
  // so the expected order needs a real sort. The six ports of web fold to four: the two "::"
  // bindings repeat earlier ones, while 80 to 8081 differs in the public port and stays. The last
  // two containers have a null and an absent "Ports", and neither has "NetworkSettings".
  answer(200, R"([
    {"Id":")" + kLongID + R"(","Names":["/web","/web-alias"],"Image":"nginx:1.25","State":"running",
     "Command":"nginx -g","Ports":[
       {"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
       {"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
       {"PrivatePort":443,"Type":"tcp"},
       {"IP":"0.0.0.0","PrivatePort":53,"PublicPort":5353,"Type":"udp"},
       {"IP":"::","PrivatePort":53,"PublicPort":5353,"Type":"udp"},
       {"PrivatePort":80,"PublicPort":8081,"Type":"tcp"}],
     "NetworkSettings":{"Networks":{"front":{"IPAddress":"172.18.0.3","Gateway":"172.18.0.1"},
                                    "bridge":{"IPAddress":"172.17.0.2"},"none":{"IPAddress":""}}}},
    {"Id":"abc","Names":["/db"],"Image":"postgres","State":"running","Ports":[],
     "NetworkSettings":{"Networks":{"host":{"IPAddress":""}}}},
    {"Id":null,"Names":[],"Image":"busybox","State":"running","Ports":null},
    {"Id":"c4","Names":["api"],"Labels":{"x":"y"}}
  ])");
  auto list = List(net::Context::background());
  ASSERT_TRUE(list) << list.error().text();
  // Fatal on a mismatch, because the indexing below needs all four records.
  ASSERT_EQ(list->size(), 4u);
  const auto& c = *list;

  EXPECT_EQ(c[0].Name, "");  // no names sorts first
  EXPECT_EQ(c[0].Image, "busybox");
  EXPECT_EQ(c[1].Name, "api");  // no leading "/" to remove
  EXPECT_EQ(c[2].Name, "db");
  EXPECT_EQ(c[2].ID, "abc");
  EXPECT_EQ(c[3].Name, "web");
  EXPECT_EQ(c[3].ID, "0123456789ab");
  EXPECT_EQ(c[3].Image, "nginx:1.25");
  EXPECT_EQ(c[3].State, "running");

  // Ports are compared as text so that a failure prints readably. The expected order is that of
  // first occurrence, and 443, which has no PublicPort, shows 0.
  std::vector<std::string> ports;
  for (const auto& p : c[3].Ports) ports.push_back(std::to_string(p.Private) + "/" + std::to_string(p.Public) + "/" + p.Type);
  EXPECT_EQ(ports, (std::vector<std::string>{"80/8080/tcp", "443/0/tcp", "53/5353/udp", "80/8081/tcp"}));
  // The network "none" is missing here because its address is "".
  EXPECT_EQ(c[3].Networks, (model::Map<std::string>{{"bridge", "172.17.0.2"}, {"front", "172.18.0.3"}}));

  // Empty lists and maps are present (written as [] and {}), never absent.
  for (const auto& x : c) {
    // This covers the null "Ports" of busybox and the absent one of api as well as the "[]" of db.
    EXPECT_FALSE(x.Ports.isNull()) << x.Name;
    EXPECT_FALSE(x.Networks.isNull()) << x.Name;
  }
  // The one network of db has an empty address, so the map is present but has no entries.
  EXPECT_TRUE(c[2].Networks.empty());
  EXPECT_TRUE(c[0].Ports.empty());

  // Checks the request itself: one listing sends one request, and its Host comes from the fixed
  // URL and not from the socket path.
  auto seen = engine_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Host"), "docker");
}

// empty() alone would not tell a present empty list from an absent one, so isNull() is checked
// too.
TEST_F(FakeEngine, NoContainersIsAPresentEmptyList) {
  answer(200, "[]");
  auto list = List(net::Context::background());
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(list->isNull());
}

TEST_F(FakeEngine, EngineFailuresAreErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the error starts with this
  };
  // The rows go from the status check through the JSON syntax to the type of each field. Syntax
  // errors are compared up to "decode docker containers: " because the rest is the JSON library's
  // wording. The type errors also pin the path: {"Ports":[{"PrivatePort":"80"}]} in the first
  // element must be reported at "[0].Ports[0].PrivatePort".
  const Case cases[] = {
      {500, R"({"message":"boom"})", "docker returned 500"},
      {404, "", "docker returned 404"},
      {200, "not json", "decode docker containers: "},
      {200, "[{\"Id\":\"x\"}", "decode docker containers: "},
      {200, R"({"Id":"x"})", "decode docker containers: answer: cannot use object as array"},
      {200, R"([1])", "decode docker containers: [0]: cannot use number as object"},
      {200, R"([{"Id":5}])", "decode docker containers: [0].Id: cannot use number as string"},
      {200, R"([{"Names":"/web"}])", "decode docker containers: [0].Names: cannot use string as array"},
      {200, R"([{"Names":[7]}])", "decode docker containers: [0].Names[0]: cannot use number as string"},
      {200, R"([{"Ports":[{"PrivatePort":"80"}]}])", "decode docker containers: [0].Ports[0].PrivatePort: cannot use string as integer"},
      {200, R"([{"Ports":[{"PrivatePort":80.5}]}])", "decode docker containers: [0].Ports[0].PrivatePort: cannot use number as integer"},
      {200, R"([{"Ports":[{"PrivatePort":80,"Type":6}]}])", "decode docker containers: [0].Ports[0].Type: cannot use number as string"},
      {200, R"([{"NetworkSettings":{"Networks":[]}}])", "decode docker containers: [0].NetworkSettings.Networks: cannot use array as object"},
      {200, R"([{"NetworkSettings":{"Networks":{"b":{"IPAddress":1}}}}])", "decode docker containers: [0].NetworkSettings.Networks.b.IPAddress: cannot use number as string"},
  };
  // One engine serves all the rows; the new answer is in place before each listing asks for it.
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto list = List(net::Context::background());
    ASSERT_FALSE(list) << c.body;
    EXPECT_THAT(list.error().text(), StartsWith(c.want)) << c.body;
  }
}

// The socket file has to be gone for connect to report "no such file or directory"; a file left
// without a listener would give a refused connection instead. remove() does not throw if the file
// is already gone.
TEST_F(FakeEngine, NoEngineAtTheSocket) {
  engine_.reset();
  std::filesystem::remove(sock_);
  auto list = List(net::Context::background());
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().text(), HasSubstr("dial unix " + sock_ + ": connect: no such file or directory"));
}

TEST(DockerTCP, PlainHTTPToHostAndPortWithoutProxyOrReuse) {
  // The status is left at Reply's default, and the listing below succeeds only with 200.
  auto engine = TestServer::tcp([](const SeenRequest&) {
    return Reply{.body = R"([{"Id":"t1","Names":["/tcp-one"],"Ports":[]}])"};
  });
  ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(engine->port()));
  // A proxy in the environment must not be used for the engine.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  // Both variables name port 1 on loopback, so a listing that went through a proxy would not reach
  // this engine, and its connection and request counts below would fall short.
  ScopedEnv allProxy("ALL_PROXY", "http://127.0.0.1:1");
  // Two listings are needed to see reuse: a kept connection would make the count below 1 instead
  // of 2.
  for (int i = 0; i < 2; i++) {
    auto list = List(net::Context::background());
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Name, "tcp-one");
  }
  EXPECT_EQ(engine->connections(), 2);  // one connection per listing
  auto seen = engine->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/containers/json");
  EXPECT_EQ(seen[0].header("Host"), "docker");
}

// Calls dialer() directly, so no engine, socket or environment variable takes part.
TEST(DockerHost, ChoosesEndpointOrFails) {
  using K = Endpoint::Kind;
  struct Case {
    std::string host;
    std::optional<Endpoint> want;
    std::string err;  // when want is empty: the error starts with this
  };
  const Case cases[] = {
      {"", Endpoint{K::Unix, "/var/run/docker.sock"}, ""},
      {"unix:///run/user/1000/docker.sock", Endpoint{K::Unix, "/run/user/1000/docker.sock"}, ""},
      {"unix:///tmp/my%20docker.sock", Endpoint{K::Unix, "/tmp/my docker.sock"}, ""},
      {"tcp://127.0.0.1:2375", Endpoint{K::TCP, "127.0.0.1:2375"}, ""},
      {"TCP://docker.local:2376", Endpoint{K::TCP, "docker.local:2376"}, ""},
      {"http://[::1]:2375", Endpoint{K::TCP, "[::1]:2375"}, ""},
      {"ssh://user@host", std::nullopt, "unsupported DOCKER_HOST \"ssh://user@host\""},
      {"https://host:2376", std::nullopt, "unsupported DOCKER_HOST \"https://host:2376\""},
      {"/var/run/docker.sock", std::nullopt, "unsupported DOCKER_HOST \"/var/run/docker.sock\""},
      {"npipe:////./pipe/docker_engine", std::nullopt,
       "npipe DOCKER_HOST \"npipe:////./pipe/docker_engine\": named pipes are not supported on this platform"},
      {"127.0.0.1:2375", std::nullopt, "parse \"127.0.0.1:2375\": invalid url syntax"},
      {"tcp://host:2375/\"x", std::nullopt, "parse \"tcp://host:2375/\\\"x\": invalid url syntax"},
  };
  for (const auto& c : cases) {
    auto ep = dialer(c.host);
    if (c.want) {
      ASSERT_TRUE(ep) << c.host << ": " << ep.error().text();
      EXPECT_EQ(*ep, *c.want) << c.host;
    } else {
      ASSERT_FALSE(ep) << c.host;
      // A prefix is enough: syntax errors end with the URL library's own message in parentheses.
      EXPECT_THAT(ep.error().text(), StartsWith(c.err)) << c.host;
    }
  }
}

TEST(DockerHost, ListReportsEndpointAndDialErrors) {
  // The first text fails in dialer(), so its error has no "Get" part. The other two are accepted
  // there and fail in the address check that precedes the request, so no connection is tried.
  const std::pair<std::string, std::string> cases[] = {
      {"ssh://x", "unsupported DOCKER_HOST \"ssh://x\""},
      {"tcp://127.0.0.1", "Get \"http://docker/containers/json\": dial tcp: address 127.0.0.1: missing port in address"},
      {"unix://", "Get \"http://docker/containers/json\": dial unix: missing address"},
  };
  for (const auto& [host, want] : cases) {
    // Lives for one round of the loop, so DOCKER_HOST is restored before the next text is set.
    ScopedEnv env("DOCKER_HOST", host);
    auto list = List(net::Context::background());
    ASSERT_FALSE(list) << host;
    EXPECT_EQ(list.error().text(), want);
  }
}

}  // namespace
}  // namespace tamsel::docker
