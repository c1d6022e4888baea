#include "tamsel/net/runloop.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tamsel::net {

void reserveSocketStates(boost::asio::io_context& io, size_t n) {
  std::vector<boost::asio::ip::udp::socket> open;
  open.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    boost::asio::ip::udp::socket s(io);
    boost::system::error_code ec;
    s.open(boost::asio::ip::udp::v4(), ec);
    if (ec) break;
    open.push_back(std::move(s));
  }
  // Closed, their state goes to the reactor's free list, where the next sockets take it from.
}

void releaseThreadCache() {
  // The cache has a list per size class of 16 bytes, up to 1,032 bytes asked, 7 blocks each by
  // default; taking 7 of each size empties it (blocks beyond what it held come from the heap and
  // go back to it).
  constexpr size_t kPerSize = 7;
  void* held[64 * kPerSize];
  size_t n = 0;
  for (size_t size = 24; size <= 1032; size += 16)
    for (size_t i = 0; i < kPerSize; ++i)
      if (void* p = std::malloc(size)) held[n++] = p;
  auto freeAll = [&] {
    for (size_t i = 0; i < n; ++i) std::free(held[i]);
  };
  try {
    std::thread(freeAll).join();
  } catch (const std::system_error&) {
    freeAll();  // no thread to be had: back into this thread's cache, as before
  }
}

namespace {
constexpr int kKeptTop = 1 << 20;     // free top a heap keeps during traffic
constexpr int kHandBackTop = 64 << 10;  // ... and during a hand-back round
std::atomic<int> handBackRounds{0};
}  // namespace

void tuneHeap() {
  mallopt(M_TOP_PAD, 0);
  mallopt(M_TRIM_THRESHOLD, kKeptTop);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void beginHeapHandBack() {
  if (handBackRounds.fetch_add(1) == 0) mallopt(M_TRIM_THRESHOLD, kHandBackTop);
}

void endHeapHandBack() {
  if (handBackRounds.fetch_sub(1) == 1) mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

void trimThreadHeap() {
  // A free of a block this large makes the allocator look at the top of the heap it came from
  // (the calling thread's) and give back what is above the trim threshold.
  void* p = std::malloc(kHandBackTop);
  // The pointer escapes, so the pair is not folded away.
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}


void runBusyPolling(boost::asio::io_context& io, std::chrono::microseconds window) {
  if (window.count() <= 0) {
    io.run();
    return;
  }
  using clock = std::chrono::steady_clock;
  constexpr unsigned kMaxBackoff = 256;
  unsigned backoff = 0;  // idle periods to sleep through after the last miss
  unsigned skip = 0;     // of which still to go
  while (!io.stopped()) {
    if (io.poll() > 0) continue;
    bool found = false;
    if (skip > 0) {
      --skip;
    } else {
      const auto until = clock::now() + window;
      while (clock::now() < until) {
        if (io.poll() > 0) {
          found = true;
          break;
        }
        if (io.stopped()) return;
        sched_yield();  // a runnable thread of another program on this core goes first
      }
      if (found) {
        backoff = 0;
      } else {
        backoff = std::min(kMaxBackoff, backoff == 0 ? 1 : backoff * 2);
        skip = backoff;
      }
    }
    if (!found && io.run_one() == 0) return;  // stopped
  }
}

}  // namespace tamsel::net
