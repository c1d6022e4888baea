#include "tamsel/net/runloop.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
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

namespace {

// Frees the blocks on a new thread, which has no allocator cache until its first free and empties
// it when it ends: the blocks go back to their heaps. Its stack is made here and unmapped after
// it, since the C library would keep a stack of its own making, resident, for the next thread.
// One at a time, so that each takes the heap the last one left.
bool freeOnNewThread(void** held, size_t n) {
  static std::mutex one;
  std::lock_guard lk(one);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kStack = 128 << 10;
  void* mem = ::mmap(nullptr, kStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return false;
  (void)::mprotect(mem, page, PROT_NONE);  // the guard below the stack
  struct Job {
    void** held;
    size_t n;
  } job{held, n};
  pthread_attr_t a;
  ::pthread_attr_init(&a);
  ::pthread_attr_setstack(&a, static_cast<char*>(mem) + page, kStack);
  pthread_t t;
  const int rc = ::pthread_create(&t, &a, [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    for (size_t i = 0; i < j->n; ++i) std::free(j->held[i]);
    return nullptr;
  }, &job);
  ::pthread_attr_destroy(&a);
  if (rc == 0) ::pthread_join(t, nullptr);
  ::munmap(mem, kStack + page);
  return rc == 0;
}

}  // namespace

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
  if (!freeOnNewThread(held, n))
    for (size_t i = 0; i < n; ++i) std::free(held[i]);  // no thread to be had: back into this thread's cache, as before
}

namespace {
// Takes each block the thread keeps for the purpose and frees it past the cache.
template <class Purpose>
void dropHandlerBlocks(boost::asio::detail::thread_info_base* t) {
  for (int i = 0; i < Purpose::cache_size; ++i)
    boost::asio::aligned_delete(boost::asio::detail::thread_info_base::allocate(Purpose(), t, 1));
}
}  // namespace

void releaseHandlerCache() {
  using boost::asio::detail::thread_info_base;
  thread_info_base* t = boost::asio::detail::thread_context::top_of_thread_call_stack();
  if (t == nullptr) return;
  dropHandlerBlocks<thread_info_base::default_tag>(t);
  dropHandlerBlocks<thread_info_base::awaitable_frame_tag>(t);
  dropHandlerBlocks<thread_info_base::executor_function_tag>(t);
  dropHandlerBlocks<thread_info_base::cancellation_signal_tag>(t);
  dropHandlerBlocks<thread_info_base::parallel_group_tag>(t);
}

void releaseThreadStack() {
  // The stack's lowest usable address, once per thread (asking allocates).
  thread_local uintptr_t low = 0;
  if (low == 0) {
    pthread_attr_t a;
    if (::pthread_getattr_np(::pthread_self(), &a) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    const int rc = ::pthread_attr_getstack(&a, &base, &size);
    ::pthread_attr_destroy(&a);
    if (rc != 0 || base == nullptr) return;
    low = reinterpret_cast<uintptr_t>(base);
  }
  // Kept below this frame: a page for the system call's own frame (a page given back only reads
  // as zeros when touched again, so what the calls after this one reach deeper is made anew).
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (sp < low + 2 * page) return;
  const uintptr_t end = (sp - page) & ~(page - 1);
  const uintptr_t start = (low + page - 1) & ~(page - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

void dropPages(void* p, size_t n) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t z = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (z > a) (void)::madvise(reinterpret_cast<void*>(a), z - a, MADV_DONTNEED);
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
  // The heap the freeing thread takes, made now rather than after the first burst.
  releaseThreadCache();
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
