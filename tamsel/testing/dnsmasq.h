// dnsmasq as a test's DNS server: started on a free UDP port of 127.0.0.1 with the records the
// test gives on its command line (--local=/zone/, --host-record=, --mx-host=, --txt-record=,
// --ptr-record=), and nothing else; stopped by its pid when the object goes.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tamsel/testing/ports.h"

extern char** environ;

namespace tamsel::testing {

using namespace std::chrono_literals;

inline constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// A UDP socket on 127.0.0.1; port 0 picks one.
inline int udpSocket(int port, int* bound = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// dnsmasq answering for example.com from its command line only; a name elsewhere is REFUSED.
class Dnsmasq {
 public:
  explicit Dnsmasq(std::vector<std::string> records) : records_(std::move(records)) {
    for (int attempt = 0; attempt < 5 && !ok(); ++attempt) start();
  }
  ~Dnsmasq() { stop(); }
  bool ok() const { return pid_ > 0; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void start() {
    // dnsmasq takes the port for TCP as well: a port free for both, that no other test takes.
    port_ = reservePorts(1);
    if (port_ == 0) return;
    std::vector<std::string> args = {
        // Killed with the test process, even one that ends without running its destructors.
        "/usr/bin/setpriv", "--pdeathsig", "SIGKILL", kDnsmasq, "--conf-file=/dev/null", "--no-daemon", "--port=" + std::to_string(port_),
        "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=",
    };
    args.insert(args.end(), records_.begin(), records_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    // Ready once it holds the port; gone when the port was taken meanwhile.
    for (int i = 0; i < 100; ++i) {
      int st;
      if (::waitpid(pid, &st, WNOHANG) == pid) return;
      if (int probe = udpSocket(port_); probe >= 0) {
        ::close(probe);
      } else {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::vector<std::string> records_;
  pid_t pid_ = -1;
  int port_ = 0;
};


}  // namespace tamsel::testing
