// Proxy: the two-way copy that relays a client connection and a target connection. Each direction
// copies until end of stream or error, then half-closes the far side; when both directions have
// ended both connections are closed; so are both once one direction has ended and the other has
// been idle for kHalfClosedIdle. Between two OS TCP sockets the relay is a readiness-driven
// state machine (relaySockets): small messages go through a scratch buffer of the thread, bulk
// through the kernel (splice through a pipe); otherwise through one buffer per direction. An idle
// relay holds no buffer, no pipe and (between OS sockets) no task.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tamsel/net/conn.h"

namespace tamsel::net {

// Once one direction has ended, the relay closes both connections when the other moves nothing
// for this long: a target that never closes must not keep both descriptors after its client left.
inline constexpr std::chrono::steady_clock::duration kHalfClosedIdle = std::chrono::minutes(2);

struct Copied {
  uint64_t aToB = 0;  // bytes read from a and written to b
  uint64_t bToA = 0;
};

// Both directions run on the calling coroutine's executor, which must run one handler at a time (a
// single-threaded context or a strand) because each connection is read by one task and written by
// the other.
boost::asio::awaitable<Copied> Proxy(Conn& a, Conn& b,
                                     std::chrono::steady_clock::duration halfClosedIdle = kHalfClosedIdle);

// The relay of two OS TCP sockets without a task per direction: each direction is a small state
// machine driven by readiness callbacks, so an idle relay costs its two sockets, two pending waits
// and this object, nothing else. done runs once, on the sockets' thread, after both directions
// have ended and both sockets are closed. Both sockets must belong to the same single-threaded
// context. bUnpolled: b is a Conn::unpolled() socket, and nothing was waited for since its dial.
void relaySockets(tcp::socket a, tcp::socket b, std::function<void(Copied)> done,
                  std::chrono::steady_clock::duration halfClosedIdle = kHalfClosedIdle, bool bUnpolled = false);

// What a relay starts from when its first step from a to b ran before a was known to any reactor
// (readFirst, sendFirst). A drained a (its read came back short or found nothing) needs no second read: the
// reactor, registering a afterwards, reports whatever arrived since.
struct RelayPrimed {
  uint64_t aMoved = 0;  // bytes of a written to b already
  std::string aStash;   // bytes of a that b had no room for
  bool aDrained = false;
  bool bUnpolled = false;  // as for relaySockets
};
// That step: one read of the descriptor aFd (not yet registered with a reactor) into the calling
// thread's buffer (n: bytes, 0 at end of stream, -1 with err), and one write of what it gave to b,
// which fails (nullopt, errno set) when b could take nothing because of an error or its handshake
// under way (EAGAIN).
struct FirstRead {
  const char* data;
  ssize_t n;
  int err;
};
FirstRead readFirst(int aFd);
std::optional<RelayPrimed> sendFirst(const FirstRead& r, tcp::socket& b);
void relaySockets(tcp::socket a, tcp::socket b, std::function<void(Copied)> done,
                  std::chrono::steady_clock::duration halfClosedIdle, RelayPrimed primed);

}  // namespace tamsel::net
