// The handshake messages of the protocol (Noise_IKpsk2 with WireGuard's MACs and cookies), one
// function per step. Each works on fixed-size wire messages and the handshake state of one peer;
// the peer table (engine.cpp) decides which state to use and what to do with the result.
//
//   initiator: createInitiation ------------------> consumeInitiation: responder
//              consumeResponse  <------------------ createResponse
//   either:    consumeCookieReply <---------------- createCookieReply (under load)
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "tamsel/wg/crypto.h"

namespace tamsel::wg::noise {

using crypto::Hash;
using crypto::Mac;
using crypto::Timestamp;

using Initiation = std::array<std::uint8_t, kInitiationLen>;
using Response = std::array<std::uint8_t, kResponseLen>;
using CookieReply = std::array<std::uint8_t, kCookieReplyLen>;

// Wire offsets.
inline constexpr std::size_t kInitMac1 = 116, kInitMac2 = 132;
inline constexpr std::size_t kRespMac1 = 60, kRespMac2 = 76;

// Our own static key and what is derived from it once.
struct Identity {
  bool present = false;
  KeyBytes priv{}, pub{};
  Hash mac1Key{};    // HASH(LABEL_MAC1 || our public key): MAC1 of messages sent to us
  Hash cookieKey{};  // HASH(LABEL_COOKIE || our public key): cookies we send
  void set(const KeyBytes& privateKey);
  void clear();
  ~Identity() { clear(); }
};

// What one peer's handshakes need besides the state: its key, the pre-shared key, the static-static
// DH (computed at the peer's first handshake, so adding many peers stays cheap), and the MAC/cookie
// keys towards it.
struct PeerKeys {
  KeyBytes remoteStatic{};
  KeyBytes psk{};
  KeyBytes staticShared{};  // DH(our private, their public); all zero when it is a low-order point
  bool staticSharedReady = false;  // computed for the current identity
  bool staticSharedOk = false;
  Hash mac1Key{};    // HASH(LABEL_MAC1 || their public key)
  Hash cookieKey{};  // HASH(LABEL_COOKIE || their public key)
  void set(const KeyBytes& remote);
  void forget();                             // our identity changed
  bool ensureShared(const Identity& self);  // computes staticShared if needed; false if unusable
  ~PeerKeys();
};

struct SessionKeys {
  KeyBytes send{}, recv{};
  std::uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
  ~SessionKeys();
};

// An ephemeral key pair for one handshake message. It may be made ahead of time (the engine keeps
// a spare, and one per peer with its DH towards that peer, see Engine::prepare); the message that
// uses it takes it, and it is wiped then, so no pair ever serves two handshakes.
struct Ephemeral {
  KeyBytes priv{}, pub{};
  KeyBytes withPeer{};  // DH(priv, the peer's static key), when made for one peer
  bool ready = false, withPeerReady = false;
  void generate(Random& random);
  void clear();
  ~Ephemeral() { clear(); }
};

// One peer's handshake in progress.
struct Handshake {
  enum class State : std::uint8_t { none, initiationSent, initiationConsumed };
  State state = State::none;
  Hash chain{}, hash{};
  KeyBytes ephemeralPriv{};
  KeyBytes remoteEphemeral{};
  std::uint32_t localIndex = 0, remoteIndex = 0;
  void clear();
  ~Handshake() { clear(); }
};

// The MAC2 cookie we hold for a peer (from its cookie reply) and the MAC1 of our last handshake
// message to it, which a cookie reply must be bound to.
struct CookieJar {
  Mac cookie{};
  std::chrono::nanoseconds received{0};
  bool haveCookie = false;
  Mac lastMac1{};
  bool haveLastMac1 = false;
};

// Fills MAC1 (and MAC2 from a live cookie) of a message whose last 32 bytes are the MACs.
void addMacs(std::span<std::uint8_t> msg, const PeerKeys& peer, CookieJar& jar, std::chrono::nanoseconds now);

// `eph` must be ready; it is used up (wiped) by the call, as in createResponse.
Initiation createInitiation(const Identity& self, const PeerKeys& peer, Handshake& hs, std::uint32_t localIndex,
                            Ephemeral& eph, std::chrono::nanoseconds wallNow);

// The decrypted content of a valid initiation, before the per-peer replay and flood checks.
struct ConsumedInitiation {
  KeyBytes remoteStatic{};
  Timestamp timestamp{};
  Hash chain{}, hash{};
  KeyBytes remoteEphemeral{};
  std::uint32_t senderIndex = 0;
  ~ConsumedInitiation();
};
// `findPeer` maps the initiator's static key to its keys, or nullptr for a stranger.
std::optional<ConsumedInitiation> consumeInitiation(const Identity& self, std::span<const std::uint8_t> msg,
                                                    const std::function<const PeerKeys*(const KeyBytes&)>& findPeer);

// Continues from an accepted initiation (now in `hs`) to the response and the session's keys.
std::optional<Response> createResponse(const PeerKeys& peer, Handshake& hs, std::uint32_t localIndex,
                                       Ephemeral& eph, SessionKeys& keys);

// The initiator's side; `hs` must be in initiationSent with a matching index (checked by the caller).
bool consumeResponse(const Identity& self, const PeerKeys& peer, Handshake& hs, std::span<const std::uint8_t> msg,
                     SessionKeys& keys);

// The responder's cookie machinery: a secret that rotates every two minutes, MAC checks on
// arriving handshake messages, and cookie replies.
class CookieChecker {
 public:
  // MAC1 over the message with our MAC1 key; `msg` is an initiation or response.
  static bool checkMac1(const Identity& self, std::span<const std::uint8_t> msg);
  // MAC2 against the cookie the sender at `from` should hold now.
  bool checkMac2(std::span<const std::uint8_t> msg, const Endpoint& from, std::chrono::nanoseconds now,
                 Random& random);
  CookieReply createCookieReply(const Identity& self, std::span<const std::uint8_t> msg, std::uint32_t receiver,
                                const Endpoint& from, std::chrono::nanoseconds now, Random& random);
  ~CookieChecker();

 private:
  Mac cookieFor(const Endpoint& from, std::chrono::nanoseconds now, Random& random);
  std::array<std::uint8_t, 32> secret_{};
  std::chrono::nanoseconds secretBorn_{0};
  bool haveSecret_ = false;
};

// The initiator's side of a cookie reply: stores the cookie when it opens with the peer's cookie
// key and our last MAC1 towards it.
bool consumeCookieReply(std::span<const std::uint8_t> msg, const PeerKeys& peer, CookieJar& jar,
                        std::chrono::nanoseconds now);

std::uint32_t readLe32(const std::uint8_t* p);
void writeLe32(std::uint8_t* p, std::uint32_t v);

}  // namespace tamsel::wg::noise
