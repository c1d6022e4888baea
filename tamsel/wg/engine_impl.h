// The engine's state, shared by the traffic and timer code (engine.cpp) and the configuration text
// (uapi.cpp). Everything here is guarded by Impl::mu except what is marked otherwise.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tamsel/wg/allowedips.h"
#include "tamsel/wg/engine.h"
#include "tamsel/wg/noise.h"
#include "tamsel/wg/replay.h"

namespace tamsel::wg {

// The keys of one session. Shared between the peer's slots and a thread that is encrypting or
// decrypting with it outside the lock; the keys are wiped when the last holder lets go.
struct Keypair {
  noise::SessionKeys keys;
  Time created{0};
  std::atomic<std::uint64_t> sendCounter{0};  // next nonce; taken under mu
  ReplayWindow replay;                        // guarded by mu
};

struct PeerState {
  KeyBytes pub{};
  noise::PeerKeys keys;
  noise::Handshake hs;
  noise::CookieJar jar;
  crypto::Timestamp lastTimestamp{};  // newest initiation timestamp accepted from this peer
  Time lastInitiationConsumed = Time::min();
  Time lastHandshakeSent = Time::min();  // an initiation or a response
  std::optional<Endpoint> endpoint;
  std::uint16_t persistentKeepalive = 0;
  std::vector<Prefix> allowed;
  std::shared_ptr<Keypair> current, previous, next;
  std::vector<std::vector<std::uint8_t>> queue;  // inner packets waiting for a session, oldest first
  std::uint64_t rxBytes = 0, txBytes = 0;
  std::chrono::nanoseconds lastHandshakeWall{0};
  // The next handshake message's key pair towards this peer with its DH to the peer's static key,
  // made ahead by prepare(); wiped when taken, with the peer's other keys, or after kZeroKeysAfter.
  noise::Ephemeral prepared;
  Time preparedBorn{0};
  bool awaitingPrepared = false;  // listed in Impl::awaitingPrepared

  // Timers; kNever when not armed.
  Time retransmitAt = kNever;    // initiation sent, no response yet
  int attempts = 0;              // retries of the current handshake
  Time keepaliveAt = kNever;     // data received and nothing sent since
  Time newHandshakeAt = kNever;  // data sent and nothing received since
  Time zeroAt = kNever;          // all key material goes
  Time persistentAt = kNever;    // persistent keepalive

  Time deadline() const;
};

struct IndexEntry {
  PeerState* peer;
  std::shared_ptr<Keypair> keypair;  // null: the index of the peer's handshake
};

struct Engine::Impl {
  Clock& clock;
  Random& random;
  std::size_t mtu;

  mutable std::mutex mu;  // guards everything below except the atomics
  noise::Identity self;
  std::uint16_t listenPort = 0, boundPort = 0;
  std::uint32_t fwmark = 0;
  std::map<KeyBytes, std::unique_ptr<PeerState>> peers;
  AllowedIps<PeerState> routes;
  std::unordered_map<std::uint32_t, IndexEntry> indices;
  noise::CookieChecker cookies;
  std::atomic<bool> underLoad{false};
  std::atomic<std::int64_t> earliest{kNever.count()};  // lower bound of every peer's deadline
  // The next handshake message's ephemeral key pair, made ahead by prepare() and wiped when it is
  // taken or when it has waited kZeroKeysAfter.
  noise::Ephemeral spare;
  Time spareBorn{0};
  std::uint64_t identityGen = 0;          // bumped whenever our private key changes
  std::vector<KeyBytes> awaitingShared;   // peers whose static-static DH prepare() has not made yet
  std::vector<KeyBytes> awaitingPrepared; // peers whose next key pair prepare() has not made yet
  std::atomic<bool> wantPrepare{false};   // prepare() has work

  Impl(Clock& c, Random& r, std::size_t m) : clock(c), random(r), mtu(m) {}

  // ---- caller holds mu ----
  void arm(Time t);  // lowers `earliest`
  std::uint32_t newIndex(PeerState* peer, std::shared_ptr<Keypair> kp);
  void dropKeypair(std::shared_ptr<Keypair>& slot);
  void dropHandshake(PeerState& p);
  void zeroKeys(PeerState& p);
  void removePeer(PeerState& p);
  void setPrivateKey(const std::optional<KeyBytes>& key);

  // A ready ephemeral key pair for the message about to be made to p: the one prepared for p, the
  // spare, or one made now. p's next one is prepared after.
  void takeEphemeral(PeerState& p, noise::Ephemeral& eph, Time now);
  void awaitPrepared(PeerState& p);  // lists p for prepare() once
  bool usable(const Keypair& kp, Time now) const;
  // Sends an initiation to the peer unless one went out within REKEY_TIMEOUT (retries skip that).
  void startHandshake(PeerState& p, Output& out, Time now, bool retry);
  // Encrypts one inner packet (empty: a keepalive) on the current session, under mu.
  bool sendNow(PeerState& p, std::span<const std::uint8_t> packet, Output& out, Time now);
  void queuePacket(PeerState& p, std::span<const std::uint8_t> packet);
  void flushQueue(PeerState& p, Output& out, Time now);
  void sendKeepalive(PeerState& p, Output& out, Time now);
  // Bookkeeping of one transport datagram leaving on the session (counter already taken).
  void onSent(PeerState& p, const Keypair& kp, std::size_t datagramLen, bool data, Time now, Output& out);
  void onAuthenticatedReceive(PeerState& p, const Endpoint& from, Time now);
  void sessionDerived(PeerState& p, Time now);

  Verdict handleInitiation(std::span<const std::uint8_t> msg, const Endpoint& from, Output& out, Time now);
  Verdict handleResponse(std::span<const std::uint8_t> msg, const Endpoint& from, Output& out, Time now);
  Verdict handleCookieReply(std::span<const std::uint8_t> msg, Time now);
  void timers(PeerState& p, Output& out, Time now);
};

}  // namespace tamsel::wg
