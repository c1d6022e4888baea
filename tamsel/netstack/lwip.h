// The one place that includes lwIP. Its option header declares the core-lock functions without C
// linkage, so it must come first and inside extern "C".
#pragma once

extern "C" {
#include <lwip/opt.h>
}
#include <lwip/err.h>
#include <lwip/inet_chksum.h>
#include <lwip/init.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
#include <lwip/priv/tcp_priv.h>

namespace tamsel::netstack {

// A burst: packets the stack sends on this thread until the outermost burst ends are announced
// to each stack's flush callback once, at that end, with the core still held (stack.cpp).
void enterBurst();
void leaveBurst();
// After the outermost burst has ended: the release callbacks of the stacks it flushed, once the
// core lock is let go of (or at once, on the stack's own thread).
void releaseBurst();

// Holds lwIP's core lock, which every raw-API call needs, and is a burst. Not re-entrant: lwIP
// callbacks already run with it held and must never take it.
class CoreLock {
 public:
  CoreLock() {
    LOCK_TCPIP_CORE();
    enterBurst();
  }
  ~CoreLock() {
    leaveBurst();
    UNLOCK_TCPIP_CORE();
    releaseBurst();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

}  // namespace tamsel::netstack
