// Descriptor limit, the listeners' ceiling and the spare descriptor (Linux).
#include "tamsel/net/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tamsel::net {
namespace {
std::mutex reserveMu;  // guards reserveFd
int reserveFd = -1;

void openReserve() {  // caller holds reserveMu
  if (reserveFd < 0) reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}
}  // namespace

Status raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
  if (rl.rlim_cur != rl.rlim_max) {
    const auto want = rl.rlim_max;
    rl.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
      return fail("raise open files limit to " + std::to_string(want) + ": " + std::strerror(errno));
  }
  keepReserve();
  return {};
}

int listenCeiling() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1 << 30;
  const auto limit = static_cast<long long>(std::min<rlim_t>(rl.rlim_cur, 1 << 30));
  return static_cast<int>(limit - std::max<long long>(kConnectionReserve, limit / 4));
}

void keepReserve() {
  std::lock_guard lk(reserveMu);
  openReserve();
}

void growDescriptorTable(int more) {
  if (more <= 0) return;
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // takes the lowest free number
  if (lowest < 0) return;
  rlimit rl{};
  const long long limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<long long>(rl.rlim_cur) : 0;
  const long long top = std::min<long long>(static_cast<long long>(lowest) + more, limit - 1);
  // A descriptor at number `top` sizes the table for everything below it.
  if (top > lowest) {
    const int high = ::fcntl(lowest, F_DUPFD_CLOEXEC, static_cast<int>(top));
    if (high >= 0) ::close(high);
  }
  ::close(lowest);
}

bool tableFull(int err) { return err == EMFILE || err == ENFILE; }

int refuseWaiting(int fd) {
  std::lock_guard lk(reserveMu);
  if (reserveFd >= 0) {
    ::close(reserveFd);
    reserveFd = -1;
  }
  int refused = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};  // the socket may be in blocking mode: accept only what waits
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // none left (EAGAIN), or the slot was taken by another thread meanwhile
    }
    ::close(c);
    ++refused;
  }
  openReserve();
  return refused;
}

}  // namespace tamsel::net
