// A user-space TCP/IP network: the stack behind a tunnel device. IP packets come in through
// input() (decrypted by the device) and leave through the packet-out callback (the device
// encrypts them); in between, the agent dials TCP and UDP and listens for TCP on the stack's
// own addresses, with the same connection type (tamsel::net::Conn) as every OS connection, so
// relays, PROXY headers, counters and TLS adapters work on tunnel connections unchanged.
//
// Several stacks may live in one process at once (an old device and its replacement, the two ends
// of a test); each has its own addresses and its own connections, and traffic between them goes
// only through their packet callbacks. Two live stacks should not share an address: closing one
// would end the other's connections on it (lwIP drops control blocks by address when an interface
// goes).
//
// Threads: the protocol runs on one internal thread shared by all stacks. Reads, writes, accepts
// and dials are coroutines on the caller's executor; input() and send() of a datagram connection
// may be called from any thread. Close() fails every pending and later operation of the stack,
// its connections and its listeners with "network is down".
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "tamsel/net/conn.h"
#include "tamsel/net/context.h"
#include "tamsel/result.h"

namespace tamsel::netstack {

namespace asio = boost::asio;

inline constexpr int kDefaultMTU = 1420;
// The time limit of a dial that is given none.
inline constexpr std::chrono::milliseconds kDefaultDialLimit = std::chrono::seconds(30);

// Called for every IP packet the stack sends, whole (one IPv4 or IPv6 packet, at most the MTU).
// It runs inside the stack, on its thread or on a thread that is writing to one of its
// connections, with the stack's core held: it must not block and must not call into any stack
// (input() excepted, which only queues). The bytes are valid during the call only.
using PacketOut = std::function<void(std::span<const uint8_t> packet)>;
// Called once after a run of packet-out calls on one thread (what one write, one read's window
// update or one batch of input produced), on that thread and with the stack's core held, so a
// device can send the run in one system call. Packets the stack sends on its own (timers) are
// each followed by a call at once. Same rules as PacketOut.
using PacketFlush = std::function<void()>;

// Called on the same thread after each flush once the stack's core is released: where the thread
// holds the core itself (a read, a write, inputNow) as soon as it lets go of it, else (the stack's
// own thread, Close) right after the flush. So a device can take what must stay in order (counters,
// a ticket) in packet-out and flush, and do the costly part of sending here, on several threads at
// once. Must not call into any stack. Unlike packet-out and flush it is never dropped by Close: a
// device that frees itself waits for the calls whose flush it saw.
using PacketRelease = std::function<void()>;

struct Options {
  // The stack's own addresses: at most one IPv4 address and a few IPv6 addresses (no prefix).
  std::vector<asio::ip::address> addresses;
  int mtu = kDefaultMTU;
  PacketOut packetOut;
  PacketFlush flush;      // optional
  PacketRelease release;  // optional
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. Fails once the listener or its stack is closed ("use of closed network
  // connection", "network is down").
  virtual asio::awaitable<Result<net::ConnPtr>> accept() = 0;
  // Stops listening; a pending accept ends with an error. Also done by the destructor.
  virtual void close() = 0;
  virtual std::string addr() const = 0;  // ip:port; [::]:port when listening on every address
};
using ListenerPtr = std::unique_ptr<Listener>;

// An unconnected datagram socket: a UDP server's port (one socket, many peers).
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // The next datagram (cut to the buffer, as a datagram socket cuts it) and its sender. Fails
  // once the socket or its stack is closed.
  virtual asio::awaitable<Result<std::pair<size_t, asio::ip::udp::endpoint>>> readFrom(asio::mutable_buffer b) = 0;
  // Sends one datagram at once, without waiting, from any thread.
  virtual Status writeTo(asio::const_buffer b, const asio::ip::udp::endpoint& to) = 0;
  // A pending read ends with an error. Also done by the destructor.
  virtual void close() = 0;
  virtual std::string localAddr() const = 0;
};
using PacketConnPtr = std::unique_ptr<PacketConn>;

class Stack {
 public:
  // Brings up a stack with its addresses. Fails on no address, two IPv4 addresses, an MTU
  // outside 1280..65535, or a missing packet-out callback.
  static Result<std::unique_ptr<Stack>> New(Options opts);
  ~Stack();  // Close()
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // One IP packet received for this stack; queued, processed on the stack's thread. Packets not
  // addressed to one of the stack's addresses, malformed ones and any after Close are dropped.
  void input(std::span<const uint8_t> packet);
  // Several packets, in order, with one hand-off.
  void input(std::span<const std::span<const uint8_t>> packets);
  // Packets received, processed at once on the calling thread, in order (what input() would do,
  // without the hand-off to the stack's thread). Must not be called from packet-out or flush.
  void inputNow(std::span<const std::span<const uint8_t>> packets);

  // Opens "tcp" or "udp" to address ("ip:port", IPv6 in brackets; the stack has no resolver)
  // from the stack's address of the same family. Ends at ctx or after limit, whichever is first.
  // Errors read like "dial tcp 10.0.0.2:9111: connect: connection refused",
  // "dial tcp 10.0.0.2:9111: i/o timeout", "dial tcp 10.0.0.2:9111: context canceled".
  asio::awaitable<Result<net::ConnPtr>> DialContext(const net::Context& ctx, std::string_view network,
                                                    std::string_view address,
                                                    std::chrono::milliseconds limit = kDefaultDialLimit);

  // Listens on "ip:port" (one of the stack's addresses) or ":port" (every address of the stack);
  // port 0 picks a free one. Errors read like "listen tcp :9113: bind: address already in use".
  Result<ListenerPtr> ListenTCP(std::string_view address);
  // A UDP socket on "ip:port" (one of the stack's addresses) or ":port" (every address of the
  // stack); port 0 picks a free one.
  Result<PacketConnPtr> ListenUDP(std::string_view address);

  // The first of the stack's addresses.
  asio::ip::address Addr() const;
  const std::vector<asio::ip::address>& addresses() const;
  int mtu() const;

  // Aborts every connection (their peers get a reset through packet-out, during this call),
  // closes every listener, frees what the stack holds, and fails whatever is pending. packet-out is
  // not called once Close has returned. Idempotent; safe from any thread.
  void Close();
  bool closed() const;

  // Runs fn on the stack's internal thread (shared by all stacks), outside any run of packet-out
  // calls; false when its queue is full and fn will not run.
  static bool onStackThread(void (*fn)());

  struct Impl;

 private:
  explicit Stack(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamsel::netstack
