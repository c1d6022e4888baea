// Running an I/O context with adaptive busy polling. A thread that goes to sleep in the kernel
// after each event pays a wake-up for the next one (tens of microseconds on a virtual machine).
// After its last event a thread keeps polling for up to the window; a poll that finds nothing in
// that time makes the thread sleep at once for the next idle periods, twice as many after each
// miss (up to 256), so traffic that is sparse or just too slow for the window costs close to
// nothing, and a quiet context costs nothing.
#pragma once
#include <chrono>

#include <boost/asio/io_context.hpp>

namespace tamsel::net {

// Runs io until it is stopped. A window of zero is a plain run().
void runBusyPolling(boost::asio::io_context& io, std::chrono::microseconds window);

// Makes io's reactor hold the per-socket state of n sockets before any traffic. The reactor keeps
// that state for every socket it has ever had open at once and never frees it; made in the middle
// of a burst of connections, each piece lands between the burst's buffers and keeps their pages
// from going back to the system after the burst. Made here, on the thread that will run io, they
// sit together in that thread's heap. A socket that cannot be opened ends the reservation early.
void reserveSocketStates(boost::asio::io_context& io, size_t n);

// Empties the calling thread's small-block cache of the allocator. The cache keeps the last
// blocks of each small size this thread freed, wherever they are in the heap; after a burst they
// are spread over it and keep its pages from going back to the system, and nothing but the
// thread's end empties the cache. So its blocks are taken out here and freed by a short-lived
// thread, whose end hands them back to their heaps. A few hundred allocations and one thread.
void releaseThreadCache();

// Empties the calling thread's cache of handler and coroutine frame blocks, which the I/O library
// keeps per thread (a few per purpose) wherever the last ones freed lay: after a burst, among its
// buffers. Called from a handler of an io_context, before releaseThreadCache (the blocks pass
// through this thread's allocator cache); elsewhere nothing.
void releaseHandlerCache();

// Gives back the pages of the calling thread's stack below its current depth (less a margin for
// the calls and signals that may come): what a burst's deepest calls touched stays resident
// otherwise. For threads made by pthread_create only, from the thread itself; the guard page is
// left as it is.
void releaseThreadStack();

// Gives the whole pages inside a buffer whose contents are no longer needed back to the system;
// they read as zeros when next touched.
void dropPages(void* p, size_t n);

// Sets the allocator's thresholds for a long-running server, once at start before any thread.
// Blocks up to 1 MiB come from the heaps (a proxied body's buffers are reused rather than mapped,
// faulted in and unmapped for every answer), a heap keeps at most 1 MiB free at its top during
// traffic and no spare pages beyond what it is asked for. The defaults would let both thresholds
// grow with the largest block freed, up to tens of megabytes per thread's heap.
void tuneHeap();

// One round of handing memory back after a burst: while at least one round is open, a heap's free
// top above 64 KiB goes back to the system at its next free of a large block, which
// trimThreadHeap makes on the calling thread's heap. Rounds may overlap.
void beginHeapHandBack();
void endHeapHandBack();
void trimThreadHeap();

}  // namespace tamsel::net
