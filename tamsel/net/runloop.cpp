#include "tamsel/net/runloop.h"

#include <sched.h>

#include <algorithm>

namespace tamsel::net {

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
