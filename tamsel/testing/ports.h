// Port blocks for tests that need fixed ports rather than one the kernel picks.
//
// Tests run side by side in separate processes. Each process that wants fixed ports takes a
// block of kBlock ports below the ephemeral range by locking one byte of a shared lock file
// (an fcntl record lock, so the kernel drops it when the process ends, however it ends). The
// Python harness of the end-to-end tests takes blocks from the same file the same way, so no
// two test processes ever pick from the same block. Ports inside a block are still probed,
// since programs outside the tests may hold some of them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace tamsel::testing {

inline constexpr int kFirstPort = 12000;
inline constexpr int kBlock = 250;
inline constexpr int kBlocks = 80;  // 12000 up to 32000, below the usual ephemeral range

inline std::string portLockPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/pellar-test-ports.lock";
}

// Both families, both protocols, on the all-addresses wildcard: what a test's listeners need.
inline bool portBindable(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    bool ok = false;
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    } else {
      // No IPv6 on this host: the IPv4 wildcard is what listeners fall back to.
      fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (!ok) return false;
  }
  return true;
}

// n consecutive ports (n <= kBlock) that are free now and that no other test process will
// pick: the first port, or 0 when none could be found.
inline int reservePorts(int n) {
  static std::mutex mu;
  static int fd = -1;
  static std::vector<int> held;  // blocks this process holds
  static int next = 0;           // next unused port of the newest block
  static int end = 0;
  if (n <= 0 || n > kBlock) return 0;
  std::lock_guard lk(mu);
  auto takeBlock = [&] {
    if (fd < 0) fd = ::open(portLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const int start = static_cast<int>(static_cast<unsigned>(::getpid()) % kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
      int b = (start + i) % kBlocks;
      bool mine = false;
      for (int h : held) mine = mine || h == b;
      if (mine) continue;
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = b;
      fl.l_len = 1;
      if (::fcntl(fd, F_SETLK, &fl) == 0) {
        held.push_back(b);
        next = kFirstPort + b * kBlock;
        end = next + kBlock;
        return true;
      }
    }
    return false;
  };
  for (int tries = 0; tries < kBlocks; ++tries) {
    while (next + n <= end) {
      int base = next;
      bool ok = true;
      for (int i = 0; i < n && ok; ++i) {
        if (!portBindable(base + i)) {
          ok = false;
          next = base + i + 1;
        }
      }
      if (ok) {
        next = base + n;
        return base;
      }
    }
    if (!takeBlock()) return 0;
  }
  return 0;
}

}  // namespace tamsel::testing
