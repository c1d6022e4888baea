// The WireGuard protocol engine, without I/O: the device hands it IP packets from the stack, UDP
// datagrams from its socket and the passing of time, and the engine hands back datagrams to send
// (with their endpoint) and IP packets for the stack, plus the time at which it wants `tick` again.
// No sockets, threads or sleeps live here; time and randomness come through the seams below.
//
//   stack --ip packet--> encrypt --datagram+endpoint--> socket
//   socket --datagram+source--> decrypt --ip packet--> stack
//                                       \-reply datagrams (handshake response, cookie reply,
//                                         keepalive, packets queued while the handshake ran)--> socket
//   timer --> tick --> retries, rekeys, keepalives, key expiry --> socket
//
// The engine is configured with the cross-platform configuration text ("set" lines in, "get" lines
// out). All public operations may be called from any thread at any time: the peer table is guarded
// by one lock held for bookkeeping only, and the transport ciphers run outside it, so several threads
// may encrypt and decrypt at once.
//
// A device drives it like this: one Output per thread, cleared before each call and sent (datagrams)
// or handed to the stack (packets) after it, in order; one timer armed at nextDeadline() and
// re-armed whenever a call moves that earlier, which runs tick(); setBoundPort() after binding the
// socket; setUnderLoad() while its receive queue is full. Peers with a persistent keepalive want a
// tick at once after `set`.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/result.h"
#include "tamsel/wg/keys.h"

namespace tamsel::wg {

using KeyBytes = std::array<std::uint8_t, kKeyLen>;
struct Keypair;  // a session's keys (engine_impl.h)

// Monotonic time of the engine's clock. Deadlines returned by the engine are on this scale.
using Time = std::chrono::nanoseconds;
inline constexpr Time kNever = Time::max();

// An IPv4 or IPv6 address. IPv4 uses the first 4 bytes of `bytes`.
struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;

  static std::optional<IpAddr> parse(std::string_view text);  // dotted quad or RFC 4291 text
  std::string text() const;
  std::size_t size() const { return v6 ? 16 : 4; }
  bool operator==(const IpAddr&) const = default;
};

// A UDP endpoint: "1.2.3.4:51820" or "[2001:db8::1]:51820" in text.
struct Endpoint {
  IpAddr addr;
  std::uint16_t port = 0;

  static std::optional<Endpoint> parse(std::string_view text);
  std::string text() const;
  bool operator==(const Endpoint&) const = default;
};

// The engine's view of the outside world. The defaults read the system clocks and libsodium's
// random source; tests substitute their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() = 0;                          // monotonic
  virtual std::chrono::nanoseconds wallNow() = 0;  // since the Unix epoch (timestamps, handshake times)
};
class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};
Clock& systemClock();
Random& systemRandom();

// What an engine call produced: datagrams to send and IP packets for the stack, in order. The
// caller owns one per thread and reuses it (clear() keeps the capacity), so the steady state
// allocates nothing.
class Output {
 public:
  enum class Kind : std::uint8_t { datagram, packet };
  struct Item {
    Kind kind;
    Endpoint to;  // datagram only
    std::uint32_t offset, length;
  };

  void clear() {
    items_.clear();
    deferred_.clear();
    used_ = 0;
  }
  // Cleared, and its storage given back (an output keeps its largest size otherwise).
  void release() {
    clear();
    std::vector<Deferred>().swap(deferred_);
    std::vector<Item>().swap(items_);
    std::vector<std::uint8_t>().swap(buf_);
  }
  const std::vector<Item>& items() const { return items_; }
  std::span<const std::uint8_t> bytes(const Item& it) const { return {buf_.data() + it.offset, it.length}; }
  std::span<std::uint8_t> mutableBytes(const Item& it) { return {buf_.data() + it.offset, it.length}; }
  std::size_t datagrams() const;
  std::size_t packets() const;

  // Engine side: room for one item of `length` bytes, valid until the next append.
  std::span<std::uint8_t> append(Kind kind, const Endpoint& to, std::size_t length);
  void shrinkLast(std::size_t length);  // the last item is shorter than reserved
  void dropLast();
  // Datagrams framed but not yet sealed (Engine::encrypt with sealLater): until Engine::seal they
  // hold their header and padded plaintext.
  bool unsealed() const { return !deferred_.empty(); }

 private:
  friend class Engine;
  struct Deferred {
    std::uint32_t item;
    std::uint64_t counter;
    std::shared_ptr<const Keypair> keys;
  };
  std::vector<Deferred> deferred_;
  std::vector<Item> items_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

// Why a packet was consumed or dropped. A datagram that does not authenticate changes no state.
enum class Verdict : std::uint8_t {
  sent,            // encrypt: a transport datagram is in the output
  queued,          // encrypt: held until a handshake completes (one may have been started)
  delivered,       // decrypt: an IP packet for the stack is in the output
  keepalive,       // decrypt: an authenticated keepalive
  handshake,       // decrypt: a handshake or cookie message was consumed (replies may be in the output)
  cookieSent,      // decrypt: under load, a handshake message without a valid MAC2 got a cookie reply
  noRoute,         // encrypt: no peer's allowed addresses hold the destination
  noEndpoint,      // encrypt: queued, but the peer has no endpoint yet (it has to connect first)
  malformed,       // wrong length, type or reserved bytes; not an IP packet
  badMac,          // MAC1 does not verify
  unknownPeer,     // a handshake from a key we do not know, or an unknown receiver index
  stale,           // an initiation whose timestamp is not newer, or one too soon after the last
  authFailed,      // a ciphertext that does not open
  replayed,        // a counter seen before or behind the window
  expired,         // the session's keys are too old or used too often
  badSource,       // the inner source address is not allowed for the peer it came from
  noKey,           // no private key configured
};
const char* verdictText(Verdict v);

// A peer as the engine holds it, for status and tests.
struct PeerStatus {
  KeyBytes publicKey{};
  std::optional<Endpoint> endpoint;
  std::uint64_t rxBytes = 0, txBytes = 0;
  std::chrono::nanoseconds lastHandshake{0};  // wall time; 0 when none
  bool hasCurrent = false, hasPrevious = false, hasNext = false;
  bool handshakeInProgress = false;
  std::size_t queued = 0;
  std::uint16_t persistentKeepalive = 0;
};

struct EngineOptions {
  Clock* clock = nullptr;    // nullptr: systemClock()
  Random* random = nullptr;  // nullptr: systemRandom()
  std::size_t mtu = 1420;    // largest inner packet; padding never goes past it
};

class Engine {
 public:
  explicit Engine(EngineOptions opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- configuration text ----
  // Applies "set" lines ("key=value", one per line; a trailing empty line is allowed). The whole
  // text is checked first: an unknown or malformed line fails with an error naming it, and then
  // nothing is applied.
  Status set(std::string_view text);
  // The "get" lines, ending with "errno=0".
  std::string get() const;

  // The configured listen port (0: any) and fwmark; the device binds its socket accordingly and
  // reports the port it got, which `get` then shows while none is configured.
  std::uint16_t listenPort() const;
  std::uint32_t fwmark() const;
  void setBoundPort(std::uint16_t port);

  // ---- traffic ----
  // An IP packet from the stack: routed by destination to a peer, encrypted into a datagram, or
  // queued while a handshake (which this may start) completes. With sealLater the datagram is
  // framed and its counter taken now (so counters follow the order of the calls), and the cipher
  // runs in seal(out), which may be on another thread and outside whatever lock orders the calls.
  Verdict encrypt(std::span<const std::uint8_t> ipPacket, Output& out, bool sealLater = false);
  // Seals the output's framed datagrams; a no-op when there are none. Thread-safe like encrypt.
  void seal(Output& out);
  // A datagram from `from`: handshake messages are answered, cookies stored, transport data opened
  // and its inner packet (if its source is allowed for that peer) appended for the stack.
  Verdict decrypt(std::span<const std::uint8_t> datagram, const Endpoint& from, Output& out);
  // Runs the timers that are due (retries, rekeys, keepalives, expiry) and returns the next
  // deadline. Call it at or after that deadline; calling early is harmless.
  Time tick(Output& out);
  // The earliest time `tick` has work; moves earlier after encrypt/decrypt/set.
  Time nextDeadline() const;

  // ---- work ahead of the packet path ----
  // Makes ready what the next handshakes would otherwise compute while their packets wait: a fresh
  // ephemeral key pair (the next handshake message takes it; no pair serves two) and the
  // static-static DH of peers that have none yet. At most `budget` key computations per call, run
  // outside the lock; true while more remains. The device calls it on its own thread whenever
  // wantsPrepare() says there is work (after `set`, after each handshake message it sent); an
  // engine that is never prepared computes the same when a handshake needs it.
  bool prepare(std::size_t budget = 8);
  bool wantsPrepare() const;

  // The device sets this while its receive queue is long: handshake messages then need a valid
  // MAC2 (a cookie) or they get a cookie reply instead of an answer.
  void setUnderLoad(bool underLoad);

  // ---- status ----
  std::optional<PeerStatus> peer(const KeyBytes& publicKey) const;
  std::vector<PeerStatus> peers() const;
  std::optional<KeyBytes> publicKey() const;

  struct Impl;

 private:
  friend struct EngineTestAccess;  // tests reach the session counters
  std::unique_ptr<Impl> impl_;
};

// Key bytes to and from the 64 hex digits of the configuration text.
std::optional<KeyBytes> keyFromHex(std::string_view hex);
std::string keyToHex(const KeyBytes& key);

}  // namespace tamsel::wg
