// udpecho: UDP echo target. Each of T threads owns a SO_REUSEPORT socket on the same address
// (the kernel spreads client flows over them by address hash) and echoes datagrams back to their
// senders in batches with recvmmsg/sendmmsg.
#include <sys/socket.h>

#include <vector>

#include "bench/benchutil.h"

namespace {

constexpr int kBatch = 64;
constexpr size_t kDatagram = 2048;

void serve(sockaddr_in addr) {
  int fd = bench::reusePortSocket(SOCK_DGRAM, addr);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::vector<char> bufs(kBatch * kDatagram);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_in from[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs.data() + i * kDatagram, kDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // Block for the first datagram, then take whatever else is queued.
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iovs[i].iov_len = msgs[i].msg_len;
    int off = 0;
    while (off < n) {
      int s = sendmmsg(fd, msgs + off, static_cast<unsigned>(n - off), 0);
      if (s <= 0) break;  // a lost reply is the load tool's to count
      off += s;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags f(argc, argv, "udpecho -listen HOST:PORT [-threads N]");
  auto addr = bench::parseAddr(f.need("listen"));
  int threads = static_cast<int>(f.num("threads", bench::affinityCPUs()));
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back(serve, addr);
  for (auto& t : ts) t.join();
}
