// Test support: a small HTTP/1.1 server on loopback TCP or a Unix socket, run by threads of its
// own. Each request is recorded and answered by a handler; an answer may be held back for a while
// (a long poll), and the server can act as a plain forward proxy stub, since it records the request
// target as sent (an absolute URI when a client talks to a proxy). Connections stay open between
// requests (keep-alive), so tests can count them. The destructor releases every hold, closes every
// socket and joins every thread.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tamsel/http/client.h"

namespace tamsel::http::testserver {

// A fresh directory under /tmp for sockets, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tamsel-http-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("test server: mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct SeenRequest {
  std::string method, target, body;
  Headers headers;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return {};
  }
};

struct Reply {
  int status = 200;
  std::string body;
  Headers headers;
  std::chrono::milliseconds hold{0};      // wait this long before answering
  std::chrono::milliseconds holdBody{0};  // send the head at once, the body after this long
  bool drop = false;                      // close the connection without answering
  bool close = false;                     // close the connection after answering (without saying so)
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  // Listens on 127.0.0.1 on a free port.
  static std::unique_ptr<TestServer> tcp(Handler h) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
      throw std::runtime_error("test server: listen tcp");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::unique_ptr<TestServer>(new TestServer(fd, ntohs(a.sin_port), std::move(h)));
  }

  // Listens on a Unix socket at path (which must not exist).
  static std::unique_ptr<TestServer> unixSocket(const std::string& path, Handler h) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
      throw std::runtime_error("test server: listen unix " + path);
    return std::unique_ptr<TestServer>(new TestServer(fd, 0, std::move(h)));
  }

  ~TestServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<SeenRequest> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int connections() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  // Holds that ran their full time and were answered.
  int holdsAnswered() {
    std::lock_guard lk(mu_);
    return holdsAnswered_;
  }

 private:
  TestServer(int fd, int port, Handler h) : listen_(fd), port_(port), handler_(std::move(h)) {
    if (::pipe(wake_) != 0) throw std::runtime_error("test server: pipe");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Waits until fd is readable; false when the server stops first.
  bool waitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) return false;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  void acceptLoop() {
    while (waitReadable(listen_)) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      accepted_++;
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  // Reads one request; false at end of stream, on a stop or on a malformed head.
  bool readRequest(int c, std::string& buf, SeenRequest& r) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(c, buf)) return false;
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = next + 2;
    }
    size_t want = r.header("Content-Length").empty() ? 0 : std::stoul(r.header("Content-Length"));
    while (buf.size() < want) {
      if (!readMore(c, buf)) return false;
    }
    r.body = buf.substr(0, want);
    buf.erase(0, want);
    return true;
  }

  bool readMore(int c, std::string& buf) {
    if (!waitReadable(c)) return false;
    char tmp[4096];
    ssize_t n = ::read(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // Waits d; false when the server stops first.
  bool holdFor(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, d, [this] { return stopping_; })) return false;
    holdsAnswered_++;
    return true;
  }

  static bool sendAll(int c, const std::string& out) {
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int c) {
    std::string buf;
    SeenRequest r;
    while (readRequest(c, buf, r)) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(r);
      }
      Reply rep = handler_(r);
      if (!holdFor(rep.hold) || rep.drop) return;
      std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
      for (const auto& [k, v] : rep.headers) head += k + ": " + v + "\r\n";
      if (rep.status != 204 && rep.status != 304) head += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
      head += "\r\n";
      if (rep.holdBody.count() > 0) {
        if (!sendAll(c, head) || !holdFor(rep.holdBody) || !sendAll(c, rep.body)) return;
      } else if (!sendAll(c, head + rep.body)) {
        return;
      }
      if (rep.close) return;
      r = SeenRequest{};
    }
  }

  int listen_;
  int port_;
  Handler handler_;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> conns_;
  std::vector<SeenRequest> seen_;
  int accepted_ = 0;
  int holdsAnswered_ = 0;
};

}  // namespace tamsel::http::testserver
