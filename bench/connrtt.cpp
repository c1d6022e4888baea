// connrtt: round trips of paced short connections. T threads together open R connections per
// second for D seconds; each connection connects, writes 64 bytes, reads the 64 echoed bytes and
// closes, and its round trip (connect to last echoed byte) is one sample. A thread that falls
// behind its schedule starts the next connection at once instead of catching up in a burst, so a
// stalled relay shows as long samples and a lower rate. A connection that takes more than 2 s
// counts as an error. Prints "rate=<conn/s> ok=<n> errors=<n> p50us=<us> p99us=<us> maxus=<us>".
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/benchutil.h"

namespace {

constexpr size_t kMsg = 64;
constexpr double kLimit = 2.0;

// Waits until fd is ready for events or the deadline passes.
bool waitFor(int fd, short events, double deadline) {
  for (;;) {
    double left = deadline - bench::now();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One connection; its round trip in seconds, or a negative value on failure.
double once(const sockaddr_in& addr) {
  const double t0 = bench::now(), deadline = t0 + kLimit;
  int fd = bench::dialNonBlocking(addr);
  if (fd < 0) return -1;
  char msg[kMsg], buf[kMsg];
  std::memset(msg, 'x', kMsg);
  double rtt = -1;
  if (waitFor(fd, POLLOUT, deadline) && bench::connectDone(fd) &&
      write(fd, msg, kMsg) == static_cast<ssize_t>(kMsg)) {
    size_t got = 0;
    while (got < kMsg && waitFor(fd, POLLIN, deadline)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == kMsg) rtt = bench::now() - t0;
  }
  close(fd);
  return rtt;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags f(argc, argv, "connrtt -addr HOST:PORT [-rate 2000] [-d 10] [-threads 4]");
  const sockaddr_in addr = bench::parseAddr(f.need("addr"));
  const double rate = f.num("rate", 2000), dur = f.num("d", 10);
  const int threads = std::max(1, static_cast<int>(f.num("threads", 4)));
  const double interval = threads / rate;
  const double start = bench::now(), until = start + dur;

  std::mutex mu;
  std::vector<double> all;
  std::atomic<long> errors{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<double> mine;
      double next = start + interval * t / threads;
      for (;;) {
        double now = bench::now();
        if (now >= until) break;
        if (next > now) std::this_thread::sleep_for(std::chrono::duration<double>(next - now));
        next = std::max(next + interval, bench::now());
        double r = once(addr);
        if (r < 0) {
          errors++;
        } else {
          mine.push_back(r * 1e6);
        }
      }
      std::lock_guard lk(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  const double took = bench::now() - start;
  const long ok = static_cast<long>(all.size());
  double p50 = bench::percentile(all, 0.50), p99 = bench::percentile(all, 0.99);
  double mx = all.empty() ? -1 : *std::max_element(all.begin(), all.end());
  std::printf("rate=%.0f ok=%ld errors=%ld p50us=%.1f p99us=%.1f maxus=%.1f\n", static_cast<double>(ok) / took, ok,
              errors.load(), p50, p99, mx);
}
