// Test support: a private ACME CA, pebble with pebble-challtestsrv as its DNS, on loopback ports
// of a reserved block. Every name resolves to 127.0.0.1, so validations connect to
// 127.0.0.1:tlsPort(); setAddress() points one name elsewhere (to make its validation fail). The
// destructor stops both processes by their pids and removes the working directory.
#pragma once
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tamsel/http/client.h"
#include "tamsel/testing/ports.h"

extern char** environ;

namespace tamsel::testing {

class Pebble {
 public:
  // nonceReject: the share of good nonces pebble refuses at random, in percent.
  explicit Pebble(int nonceReject = 10) {
    char tmpl[] = "/tmp/pellar-pebble-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("pebble: mkdtemp");
    dir_ = tmpl;
    base_ = reservePorts(6);
    if (base_ == 0) throw std::runtime_error("pebble: no free ports");
    const std::string d = dir_.string();
    const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                            d + "/listener.key -out " + d + "/listener.crt >" + d + "/openssl.log 2>&1";
    if (std::system(gen.c_str()) != 0) throw std::runtime_error("pebble: openssl req failed");
    std::ofstream(d + "/pebble.json") << R"({"pebble":{"listenAddress":"127.0.0.1:)" << base_
                                      << R"(","managementListenAddress":"127.0.0.1:)" << base_ + 1
                                      << R"(","certificate":")" << d << R"(/listener.crt","privateKey":")" << d
                                      << R"(/listener.key","httpPort":)" << base_ + 2 << R"(,"tlsPort":)" << tlsPort()
                                      << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    const std::string dns = "127.0.0.1:" + std::to_string(base_ + 4);
    spawn({"pebble-challtestsrv", "-dns01", dns, "-http01", "", "-https01", "", "-tlsalpn01", "",
           "-management", "127.0.0.1:" + std::to_string(base_ + 5), "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
          {}, "challtestsrv.log");
    spawn({"pebble", "-config", d + "/pebble.json", "-dnsserver", dns, "-strict=false"},
          {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=" + std::to_string(nonceReject), "PEBBLE_AUTHZREUSE=0"},
          "pebble.log");
    // Ready once the directory answers; then its root of this run is fetched.
    for (int i = 0; i < 200; ++i) {
      http::Request r;
      r.url = directory();
      r.caFile = caFile();
      r.timeout = std::chrono::seconds(2);
      auto res = http::Do(r, net::Context::background());
      if (res && res->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    http::Request r;
    r.url = "https://127.0.0.1:" + std::to_string(base_ + 1) + "/roots/0";
    r.caFile = caFile();
    auto root = http::Do(r, net::Context::background());
    if (!root || root->status != 200) {
      stop();
      throw std::runtime_error("pebble did not start; see its log");
    }
    std::ofstream(rootFile()) << root->body;
  }
  ~Pebble() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  std::string directory() const { return "https://127.0.0.1:" + std::to_string(base_) + "/dir"; }
  std::string caFile() const { return (dir_ / "listener.crt").string(); }  // trust for the directory
  std::string rootFile() const { return (dir_ / "root.pem").string(); }    // roots of issued chains
  int tlsPort() const { return base_ + 3; }  // where validations connect
  const std::filesystem::path& dir() const { return dir_; }

  // Makes the DNS answer name with addr instead of 127.0.0.1.
  bool setAddress(const std::string& name, const std::string& addr) {
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(base_ + 5) + "/add-a";
    r.body = R"({"host":")" + name + R"(","addresses":[")" + addr + R"("]})";
    auto res = http::Do(r, net::Context::background());
    return res && res->status == 200;
  }

 private:
  void spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& e : env) envs.push_back(e);
    std::vector<char*> a, en;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) en.push_back(s.data());
    en.push_back(nullptr);
    const std::string logPath = (dir_ / log).string();
    // Forked rather than spawned so that the child dies with the test process, however it ends.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execvpe(a[0], a.data(), en.data());
      ::_exit(127);
    }
    if (pid < 0) {
      stop();
      throw std::runtime_error("pebble: cannot start " + argv[0]);
    }
    pids_.push_back(pid);
  }
  void stop() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(*it, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::waitpid(*it, &status, WNOHANG) == 0) {
        ::kill(*it, SIGKILL);
        ::waitpid(*it, &status, 0);
      }
    }
    pids_.clear();
  }

  std::filesystem::path dir_;
  int base_ = 0;
  std::vector<pid_t> pids_;
};

}  // namespace tamsel::testing
