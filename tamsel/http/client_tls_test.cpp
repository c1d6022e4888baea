// The HTTP client over TLS and through proxies: certificates checked against the given roots (or
// the system's) and the URL's name, HTTPS through a CONNECT proxy on loopback with credentials
// from the proxy URL, a proxy that refuses the tunnel, and which hosts no_proxy covers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "tamsel/http/client.h"
#include "tamsel/http/clientnet.h"
#include "tamsel/http/test_server.h"
#include "tamsel/http/testing.h"

namespace tamsel::http {
namespace {

using ::testing::HasSubstr;

// Sets environment variables for one test and removes them afterwards.
class EnvVars {
 public:
  explicit EnvVars(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      ::unsetenv(n);
    for (const auto& [n, v] : vars_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  ~EnvVars() {
    for (const auto& [n, v] : vars_) ::unsetenv(n.c_str());
  }

 private:
  std::map<std::string, std::string> vars_;
};

// An HTTPS server on loopback whose certificate names a.test; it answers "hello <path>".
struct HTTPSServer {
  HTTPSServer()
      : pem(testing::selfSigned({"a.test"})),
        served(handlerFunc([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
                 co_await w.Write("hello " + r.target);
               }),
               options(pem)) {
    std::ofstream(dir.path() + "/roots.pem") << pem.cert;
    std::ofstream(dir.path() + "/other.pem") << testing::selfSigned({"a.test"}).cert;
  }
  static ServerOptions options(const testing::PEMPair& pem) {
    auto cert = parseCertificate(pem.cert, pem.key);
    ServerOptions o;
    o.tls = *makeTLSServerConfig([c = *cert](const ClientHelloInfo&) -> Result<CertPtr> { return c; });
    return o;
  }
  std::string roots() const { return dir.path() + "/roots.pem"; }
  std::string otherRoots() const { return dir.path() + "/other.pem"; }

  testserver::TempDir dir;
  testing::PEMPair pem;
  testing::Served served;
};

// A forward proxy on loopback that opens CONNECT tunnels to 127.0.0.1 at the asked port (any
// name), or refuses them with `refuse` when that is not 0. It records every request head.
class ConnectProxy {
 public:
  explicit ConnectProxy(int refuse = 0) : refuse_(refuse) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wake_) != 0)
      throw std::runtime_error("proxy: listen");
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] {
      while (waitReadable(listen_, -1)) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lk(mu_);
        threads_.emplace_back([this, c] {
          serve(c);
          ::close(c);
        });
      }
    });
  }
  ~ConnectProxy() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    threads_.front().join();
    std::vector<std::thread> rest;
    {
      std::lock_guard lk(mu_);
      rest.assign(std::make_move_iterator(threads_.begin() + 1), std::make_move_iterator(threads_.end()));
    }
    for (auto& t : rest) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  // Waits until fd is readable; false when the proxy stops first.
  bool waitReadable(int fd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    return ::poll(p, 2, ms) > 0 && !p[1].revents;
  }
  void serve(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!waitReadable(c, 10000)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      heads_.push_back(head);
    }
    auto colon = head.find(':'), space = head.find(' ', colon);
    if (!head.starts_with("CONNECT ") || colon == std::string::npos || space == std::string::npos) return;
    if (refuse_) {
      std::string no = "HTTP/1.1 " + std::to_string(refuse_) + " Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, no.data(), no.size());
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(head.substr(colon + 1, space - colon - 1))));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(c, ok, sizeof ok - 1);
      for (;;) {  // both ways until one side closes or the proxy stops
        pollfd p[3] = {{c, POLLIN, 0}, {up, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 3, 10000) <= 0 || p[2].revents) break;
        int from = p[0].revents ? c : up, to = from == c ? up : c;
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(up);
  }

  int refuse_;
  int listen_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;  // guards threads_ (after the first) and heads_
  std::vector<std::thread> threads_;
  std::vector<std::string> heads_;
};

TEST(ClientTLS, CertificateCheckedAgainstRootsAndName) {
  HTTPSServer srv;
  const std::string to = "127.0.0.1:" + std::to_string(srv.served.port);
  const std::string port = std::to_string(srv.served.port);
  struct Case {
    const char* name;
    std::string url, caFile;
    const char* error;  // part of the error text; null: the answer arrives
  };
  const Case cases[] = {
      {"given roots", "https://a.test:" + port + "/x", srv.roots(), nullptr},
      {"other roots", "https://a.test:" + port + "/x", srv.otherRoots(), "certificate verify failed"},
      {"system roots", "https://a.test:" + port + "/x", "", "certificate verify failed"},
      {"another name", "https://b.test:" + port + "/x", srv.roots(), "certificate verify failed"},
      {"missing roots file", "https://a.test:" + port + "/x", srv.dir.path() + "/none.pem", "root certificates"},
  };
  for (const auto& c : cases) {
    auto r = Do(Request{.url = c.url, .connectTo = to, .caFile = c.caFile}, net::Context::background());
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->body, "hello /x") << c.name;
  }
}

TEST(ClientTLS, HTTPSThroughConnectProxyWithCredentials) {
  HTTPSServer srv;
  ConnectProxy proxy;
  EnvVars env({{"HTTPS_PROXY", "http://edge:s%40cret@127.0.0.1:" + std::to_string(proxy.port())},
               {"no_proxy", "example.com,10.0.0.0/8"}});
  const std::string url = "https://a.test:" + std::to_string(srv.served.port);
  Client client;
  for (const char* path : {"/one", "/two"}) {
    auto r = client.Do(Request{.url = url + path, .caFile = srv.roots()}, net::Context::background());
    ASSERT_TRUE(r) << path << ": " << r.error().text();
    EXPECT_EQ(r->body, std::string("hello ") + path);
  }
  // One tunnel carried both requests; the name went to the proxy, the password only as
  // credentials.
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], HasSubstr("CONNECT a.test:" + std::to_string(srv.served.port) + " HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nProxy-Authorization: " + detail::basicCredentials("edge", "s@cret") + "\r\n"));
  EXPECT_EQ(detail::basicCredentials("edge", "s@cret"), "Basic ZWRnZTpzQGNyZXQ=");
}

TEST(ClientTLS, ProxyThatRefusesTheTunnel) {
  ConnectProxy proxy(403);
  EnvVars env({{"https_proxy", "127.0.0.1:" + std::to_string(proxy.port())}});
  auto r = Do(Request{.url = "https://a.test/x"}, net::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"https://a.test/x\": proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": CONNECT answered 403 Forbidden");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_THAT(proxy.heads()[0], HasSubstr("CONNECT a.test:443 HTTP/1.1\r\n"));

  EnvVars socks({{"https_proxy", "socks5://127.0.0.1:1080"}});
  auto s = Do(Request{.url = "https://a.test/x"}, net::Context::background());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("proxy from https_proxy: unsupported proxy scheme \"socks5\""));
}

TEST(NoProxy, WhichHostsAListCovers) {
  struct Case {
    const char* list;
    const char* host;
    bool covered;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"api.example.com", "example.com", false},
      {"EXAMPLE.com", "Api.Example.COM.", true},
      {" other.org , example.com ", "example.com", true},
      {"other.org,,", "example.com", false},
      {"*", "anything.test", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.0.0.0/8", "ten.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"fd00::/8", "[fd12::1]", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "10.1.2.3", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::noProxyCovers(c.list, c.host), c.covered) << c.list << " / " << c.host;
}

}  // namespace
}  // namespace tamsel::http
