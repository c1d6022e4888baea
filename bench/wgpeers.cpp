// Peer-set cost of a device: the time SetPeers takes to apply 1,000 new peers (and to apply the
// same list again, which writes nothing), and the resident memory those peers add.
//   wgpeers [-peers N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <chrono>
#include "tamsel/wg/device.h"
#include "tamsel/wg/keys.h"

namespace {
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  int n = 1000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-peers") == 0) n = std::atoi(argv[i + 1]);
  auto dev = tamsel::wg::Device::New(*tamsel::wg::GenerateKey(), "10.90.0.1", 0);
  if (!dev) {
    std::fprintf(stderr, "device: %s\n", dev.error().msg.c_str());
    return 1;
  }
  std::vector<tamsel::wg::Peer> peers;
  for (int i = 0; i < n; ++i) {
    auto ip = "10.90." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    peers.push_back({*tamsel::wg::PublicKey(*tamsel::wg::GenerateKey()), ip, ""});
  }
  const long before = rssKiB();
  auto t0 = std::chrono::steady_clock::now();
  auto st = (*dev)->SetPeers(peers);
  auto t1 = std::chrono::steady_clock::now();
  auto st2 = (*dev)->SetPeers(peers);
  auto t2 = std::chrono::steady_clock::now();
  const long after = rssKiB();
  if (!st || !st2) {
    std::fprintf(stderr, "set peers failed\n");
    return 1;
  }
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("%d peers: apply %.2f ms, same list again %.2f ms, RSS +%ld KiB (%.0f bytes per peer)\n", n,
              ms(t1 - t0), ms(t2 - t1), after - before, (after - before) * 1024.0 / n);
  (*dev)->Close();
  return 0;
}
