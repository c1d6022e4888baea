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

}  // namespace tamsel::net
