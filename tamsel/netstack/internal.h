// Shared between the files of the stack: the stack's state, the objects tied to lwIP control
// blocks (connections, listeners, datagram sockets), and the error texts.
//
// Ownership: an object tied to a control block is held by its stack (Impl::attached) for as long
// as the block exists or until it lets go of it, so the raw pointer that lwIP hands back to our
// callbacks (the block's arg) is always alive; users hold the same objects through their Conn or
// Listener. Everything about control blocks, and Impl::attached, is guarded by the core lock.
#pragma once
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsel/netstack/lwip.h"
#include "tamsel/netstack/netstack.h"
#include "tamsel/netstack/waiter.h"

namespace tamsel::netstack {

// Implementation constants.
inline constexpr size_t kSendBuffer = 256 * 1024;  // per connection; lwIP also caps its queue in segments
inline constexpr size_t kRecvWindow = 256 * 1024;  // per connection, when the peer agrees to window scaling
// The window scale our SYNs announce. The lwIP we link writes a fixed shift of 1 into them (so at
// most 128 KiB); the output raises it to this (stack.cpp) and each connection takes it up once
// established (tcp.cpp).
inline constexpr uint8_t kRecvScale = 3;
inline constexpr size_t kAckBatch = 16 * 1024;     // bytes consumed before the window is reopened
inline constexpr size_t kAcceptBacklog = 1024;     // connections accepted by lwIP, not yet by us (more are reset)
inline constexpr size_t kUDPQueue = 512;           // datagrams received, not yet read
inline constexpr size_t kInputQueue = 8192;        // packets received, not yet processed
inline constexpr int kPortAttempts = 64;           // local ports tried by one dial

// Something tied to a control block of a stack.
struct Endpoint {
  virtual ~Endpoint() = default;
  // The stack is going away: let go of the control block (aborting it) and fail everything
  // pending with ec. Caller holds the core lock.
  virtual void abortByStack(error_code ec) = 0;
};

struct Stack::Impl : std::enable_shared_from_this<Stack::Impl> {
  std::vector<asio::ip::address> addrs;  // read-only after New
  int mtu = kDefaultMTU;

  // Core lock: the interface, the packet-out callback, the attached objects.
  netif nif{};
  bool added = false;
  PacketOut out;
  PacketFlush flush;
  PacketRelease release;  // set by New, never changed (read outside the core lock)
  std::unordered_map<Endpoint*, std::shared_ptr<Endpoint>> attached;
  uint16_t nextPort = 0;  // the next local port a dial tries
  std::atomic<bool> isClosed{false};

  // Packets received, waiting for lwIP's thread.
  std::mutex inMu;
  std::vector<pbuf*> inQueue;  // guarded by inMu
  bool drainPosted = false;    // guarded by inMu

  ~Impl();
  bool owns(const ip_addr_t& a) const;  // one of our addresses
  void attach(std::shared_ptr<Endpoint> e) { attached.emplace(e.get(), std::move(e)); }
  // Caller holds the core lock; keeps e alive for the caller's own use.
  std::shared_ptr<Endpoint> detach(Endpoint* e);
  void close();
  uint8_t netifIndex() { return netif_get_index(&nif); }
  const ip_addr_t* localFor(bool v6, ip_addr_t& buf) const;  // nullptr: no address of that family
};

// Text helpers shared by the connection types.
error_code downError();     // the stack was closed
error_code closedError();   // the connection was closed here
std::string codeText(error_code ec);  // "use of closed network connection", "i/o timeout", else the system's text
Error opError(std::string_view op, const std::string& local, const std::string& remote, error_code ec);
std::string endpointText(const ip_addr_t& ip, uint16_t port);
bool toLwip(const asio::ip::address& a, ip_addr_t& out);
asio::ip::address fromLwip(const ip_addr_t& a);

// tcp.cpp, udp.cpp
asio::awaitable<Result<net::ConnPtr>> dialTCP(std::shared_ptr<Stack::Impl> s, net::Context ctx, asio::ip::address ip,
                                             uint16_t port, std::chrono::milliseconds limit);
Result<net::ConnPtr> dialUDP(const std::shared_ptr<Stack::Impl>& s, asio::ip::address ip, uint16_t port);
Result<PacketConnPtr> listenUDP(const std::shared_ptr<Stack::Impl>& s, std::optional<asio::ip::address> ip,
                                uint16_t port, const std::string& what);
Result<ListenerPtr> listenTCP(const std::shared_ptr<Stack::Impl>& s, std::optional<asio::ip::address> ip,
                              uint16_t port, const std::string& what);

// Global lwIP start-up, once per process.
void startLwip();

}  // namespace tamsel::netstack
