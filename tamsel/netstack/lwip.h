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

// Holds lwIP's core lock, which every raw-API call needs. Not re-entrant: lwIP callbacks already
// run with it held and must never take it.
class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

}  // namespace tamsel::netstack
