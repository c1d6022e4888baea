// A WireGuard device whose inner side is a user-space TCP/IP stack: the agent dials and listens
// inside the tunnel through it, and no network device of the operating system is involved.
//
//   New(key, address, port) --configuration text--> backend (engine + UDP socket + stack), up
//   SetPeers(list) --only the differences, keys in ascending order--> backend
//   DialContext / ListenTCP --> the stack, on the device's tunnel address
//   Close --> the backend ends; its listeners and connections fail from then on
//
// Everything the device tells the protocol engine goes through the configuration text. The
// backend is a seam: the real one (New) is the engine behind a UDP socket with the stack behind
// it; tests hand a device a backend of their own (Make) and read the text it was given.
//
// A Device is shared: whoever dials holds a reference, so a device replaced or closed while a dial
// runs stays alive until that dial is finished; the dial then fails cleanly.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tamsel/net/conn.h"
#include "tamsel/net/context.h"
#include "tamsel/netstack/netstack.h"
#include "tamsel/result.h"

namespace tamsel::wg {

namespace asio = boost::asio;

// Our own constants for the device.
inline constexpr std::size_t kTunnelMTU = 1280;
inline constexpr int kPersistentKeepalive = 25;  // seconds, for peers with an endpoint

struct Peer {
  std::string PublicKey;  // key text
  std::string AllowedIP;  // one address, without prefix length
  std::string Endpoint;   // host:port; empty when the peer connects first

  // Two peers with the same signature need no change.
  std::string sig() const { return PublicKey + "|" + AllowedIP + "|" + Endpoint; }
  bool operator==(const Peer&) const = default;
};

// Listening for TCP connections inside the tunnel: the stack's listener.
using Listener = netstack::Listener;
using ListenerPtr = netstack::ListenerPtr;

// Datagrams on one UDP port of the device's address, from any sender inside the tunnel.
using PacketConn = netstack::PacketConn;
using PacketConnPtr = netstack::PacketConnPtr;

// What a device drives. All operations may be called from any thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // Applies a configuration text whole, or fails and applies nothing.
  virtual Status configure(std::string_view text) = 0;
  virtual Status up() = 0;
  virtual void close() = 0;
  // network: "tcp" or "udp"; ip is an address inside the tunnel.
  virtual asio::awaitable<Result<net::ConnPtr>> dial(net::Context stop, std::string network,
                                                     asio::ip::address ip, uint16_t port) = 0;
  virtual Result<ListenerPtr> listenTCP(asio::ip::address ip, uint16_t port) = 0;
  virtual Result<PacketConnPtr> listenUDP(asio::ip::address ip, uint16_t port) = 0;
  // Gives back what the traffic so far left behind (buffers at their largest size); soon, not
  // necessarily before returning.
  virtual void handBack() {}
};

// Gives back the calling thread's buffer for the packets it sends into a tunnel, unless a run of
// them is under way; the next run makes a new one.
void releaseThreadBuffers();

class Device : public std::enable_shared_from_this<Device> {
 public:
  // Creates and starts a device: the engine behind a UDP socket on port (0: a port of its own),
  // the stack with the single local address `address` and an MTU of 1280.
  static Result<std::shared_ptr<Device>> New(std::string_view privateKey, std::string_view address,
                                             int64_t port);
  // The same over a backend of the caller's.
  static Result<std::shared_ptr<Device>> Make(std::unique_ptr<Backend> backend, std::string_view privateKey,
                                              std::string_view address, int64_t port);
  ~Device();

  // Stops the device. Idempotent.
  void Close();
  bool closed() const;

  // Opens a "tcp" or "udp" connection to ip:port inside the tunnel.
  asio::awaitable<Result<net::ConnPtr>> DialContext(net::Context stop, std::string network, std::string address);
  // Listens inside the tunnel; ":port" (or "port") listens on the device's address.
  Result<ListenerPtr> ListenTCP(std::string_view address);
  // Datagrams on a UDP port of the device's address (":port").
  Result<PacketConnPtr> ListenUDP(std::string_view address);
  asio::ip::address Addr() const { return ip_; }

  // Brings the peer set in line with the list: only the differences are written, in one step.
  // Endpoints that do not resolve are reported as "<endpoint>: <error>" notes joined by "; ",
  // while the other peers are applied.
  Status SetPeers(const std::vector<Peer>& list);
  std::map<std::string, Peer> peers() const;  // the set as last applied

  // After a burst of traffic: the device's buffers go back to the system (the receive buffer's
  // pages, the outputs kept at their largest size), on its own threads, soon after the call.
  // The callers' threads give theirs back with releaseThreadBuffers.
  void HandBack() { b_->handBack(); }

 private:
  Device(std::unique_ptr<Backend> b, asio::ip::address ip) : b_(std::move(b)), ip_(ip) {}

  std::unique_ptr<Backend> b_;
  asio::ip::address ip_;
  mutable std::mutex mu;  // serialises SetPeers; guards peers_
  std::map<std::string, Peer> peers_;
  mutable std::mutex closeMu;  // guards closed_
  bool closed_ = false;
};

// "" stays ""; otherwise the host:port resolved as a UDP address, as ip:port (IPv6 in brackets).
Result<std::string> resolve(std::string_view endpoint);

}  // namespace tamsel::wg
