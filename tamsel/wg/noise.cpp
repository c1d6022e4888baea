// Handshake messages: the Noise_IKpsk2 steps, MAC1/MAC2 and cookie replies. Every function checks
// the message length before reading and wipes the intermediate secrets it derived.
#include "tamsel/wg/noise.h"

#include <sodium.h>

#include <cstring>

namespace tamsel::wg::noise {
namespace {

using crypto::Bytes;
using crypto::wipe;

Bytes bytes(const KeyBytes& k) { return {k.data(), k.size()}; }

// HASH(CONSTRUCTION) and HASH(HASH(CONSTRUCTION) || IDENTIFIER), the same for every handshake.
struct Initial {
  Hash chain, hash;
  // The chain must be computed first, since the hash is taken over it.
  Initial() {
    chain = crypto::hash({crypto::str(kConstruction)});
    hash = crypto::hash({bytes(chain), crypto::str(kIdentifier)});
  }
};
const Initial& initial() {
  // A function-local static is built on first use, and C++ guarantees that concurrent first calls
  // build it once.
  static const Initial i;
  return i;
}

// C := KDF1(C, input)
void mix1(Hash& chain, Bytes input) {
  // The new chain goes through a local, which is wiped because it holds the same secret.
  Hash out[1];
  crypto::kdf(chain, input, out);
  chain = out[0];
  wipe(out[0]);
}
// (C, k) := KDF2(C, input)
void mix2(Hash& chain, Hash& key, Bytes input) {
  // Both outputs come from the old chain, so the chain is replaced only after the kdf call.
  Hash out[2];
  crypto::kdf(chain, input, out);
  chain = out[0];
  key = out[1];
  wipe(out[0]);
  wipe(out[1]);
}
// The running hash is the associated data of each seal and open in the handshake, so both sides
// must mix the same bytes in the same order. For sealed fields that means the ciphertext with its
// tag.
void mixHash(Hash& h, Bytes data) { h = crypto::hash({bytes(h), data}); }

// (send, recv) for the initiator, (recv, send) for the responder: KDF2(C, empty).
void deriveSession(const Hash& chain, bool initiator, SessionKeys& keys) {
  Hash out[2];
  crypto::kdf(chain, {}, out);
  // The first output is the key from initiator to responder and the second the opposite one, so
  // one side's send key equals the other's recv key.
  std::memcpy((initiator ? keys.send : keys.recv).data(), out[0].data(), kKeyLen);
  std::memcpy((initiator ? keys.recv : keys.send).data(), out[1].data(), kKeyLen);
  keys.initiator = initiator;
  wipe(out[0]);
  wipe(out[1]);
}

// With the three bytes after the type zero, a reader can compare the first four bytes as one
// little-endian number and so check type and zeros together.
void writeHeader(std::uint8_t* p, std::uint8_t type) {
  p[0] = type;
  p[1] = p[2] = p[3] = 0;
}

}  // namespace

std::uint32_t readLe32(const std::uint8_t* p) {
  // Each byte is widened before the shift; a plain byte would be promoted to signed int, and
  // shifting it by 24 could reach the sign bit.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void writeLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The public key must be computed from the clamped scalar before the two label hashes, which are
// taken over it. `present` is set last, when all fields agree.
void Identity::set(const KeyBytes& privateKey) {
  priv = privateKey;
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  crypto::publicOf(pub, priv);
  mac1Key = crypto::hash({crypto::str(kLabelMac1), bytes(pub)});
  cookieKey = crypto::hash({crypto::str(kLabelCookie), bytes(pub)});
  present = true;
}
void Identity::clear() {
  wipe(priv);
  wipe(pub);
  present = false;
}

// Leaves the cached static-static secret alone, so after a change of remote key forget() has to
// run before ensureShared() computes a new one.
void PeerKeys::set(const KeyBytes& remote) {
  remoteStatic = remote;
  mac1Key = crypto::hash({crypto::str(kLabelMac1), bytes(remote)});
  cookieKey = crypto::hash({crypto::str(kLabelCookie), bytes(remote)});
}
void PeerKeys::forget() {
  wipe(staticShared);
  staticSharedReady = staticSharedOk = false;
}
// Computes the static-static secret once and remembers failure as well: staticSharedReady means it
// was tried, staticSharedOk that the result can be used. Without an identity nothing is cached, so
// a later call can still succeed.
bool PeerKeys::ensureShared(const Identity& self) {
  if (!self.present) return false;
  if (!staticSharedReady) {
    staticSharedOk = crypto::dh(staticShared, self.priv, remoteStatic);
    if (!staticSharedOk) wipe(staticShared);
    staticSharedReady = true;
  }
  return staticSharedOk;
}
PeerKeys::~PeerKeys() {
  wipe(psk);
  wipe(staticShared);
}
SessionKeys::~SessionKeys() {
  wipe(send);
  wipe(recv);
}
void Ephemeral::generate(Random& random) {
  crypto::generatePrivate(priv, random);
  crypto::publicOf(pub, priv);
  ready = true;
}
// Also drops the precomputed DH with the peer, which belongs to this key pair only.
void Ephemeral::clear() {
  wipe(priv);
  wipe(pub);
  wipe(withPeer);
  ready = withPeerReady = false;
}
void Handshake::clear() {
  state = State::none;
  wipe(chain);
  wipe(hash);
  wipe(ephemeralPriv);
  wipe(remoteEphemeral);
}
ConsumedInitiation::~ConsumedInitiation() {
  wipe(chain);
  wipe(hash);
}

// Must run when all bytes before the MACs are final, on a message at least two MACs long. MAC1
// covers everything before it and MAC2 covers MAC1 too, so MAC1 is written first. In a 148-byte
// initiation they start at 116 and 132.
void addMacs(std::span<std::uint8_t> msg, const PeerKeys& peer, CookieJar& jar, std::chrono::nanoseconds now) {
  const std::size_t mac1At = msg.size() - 2 * kMacLen, mac2At = msg.size() - kMacLen;
  Mac m1 = crypto::mac(peer.mac1Key, msg.first(mac1At));
  std::memcpy(msg.data() + mac1At, m1.data(), kMacLen);
  // Kept because a cookie reply is sealed with this MAC1 as associated data, and
  // consumeCookieReply needs it to open the reply.
  jar.lastMac1 = m1;
  jar.haveLastMac1 = true;
  if (jar.haveCookie && now - jar.received < kCookieLifetime) {
    Mac m2 = crypto::mac(jar.cookie, msg.first(mac2At));
    std::memcpy(msg.data() + mac2At, m2.data(), kMacLen);
  } else {
    jar.haveCookie = false;
    std::memset(msg.data() + mac2At, 0, kMacLen);
  }
}

// Needs a generated ephemeral and a peer whose ensureShared() succeeded; neither is checked here.
// The MAC fields stay zero until addMacs fills them.
Initiation createInitiation(const Identity& self, const PeerKeys& peer, Handshake& hs, std::uint32_t localIndex,
                            Ephemeral& eph, std::chrono::nanoseconds wallNow) {
  Initiation msg{};
  hs.clear();
  hs.chain = initial().chain;
  hs.hash = crypto::hash({bytes(initial().hash), bytes(peer.remoteStatic)});
  hs.ephemeralPriv = eph.priv;
  // Copied because eph.clear() below wipes the original, and the public half is still needed for
  // the message and the hash.
  const KeyBytes ephPub = eph.pub;
  KeyBytes shared;
  if (eph.withPeerReady)
    shared = eph.withPeer;
  else
    crypto::dh(shared, hs.ephemeralPriv, peer.remoteStatic);  // an all-zero result fails at the responder
  eph.clear();

  writeHeader(msg.data(), kTypeInitiation);
  writeLe32(msg.data() + 4, localIndex);
  std::memcpy(msg.data() + 8, ephPub.data(), kKeyLen);
  mix1(hs.chain, ephPub);
  mixHash(hs.hash, ephPub);

  Hash key;
  mix2(hs.chain, key, shared);
  // Nonce 0 is fine because the key seals one message only: mix2 derives another before the
  // timestamp. The field spans bytes 40 to 87, 32 of key and 16 of tag.
  crypto::seal({msg.data() + 40, kKeyLen + kTagLen}, key.data(), 0, bytes(self.pub), hs.hash);
  mixHash(hs.hash, {msg.data() + 40, kKeyLen + kTagLen});

  mix2(hs.chain, key, peer.staticShared);
  const Timestamp ts = crypto::tai64n(wallNow);
  crypto::seal({msg.data() + 88, kTimestampLen + kTagLen}, key.data(), 0, ts, hs.hash);
  mixHash(hs.hash, {msg.data() + 88, kTimestampLen + kTagLen});

  hs.localIndex = localIndex;
  hs.state = Handshake::State::initiationSent;
  wipe(key);
  wipe(shared);
  return msg;
}

// Repeats the steps of createInitiation from the other end, starting the hash with our own public
// key, which the sender used as its peer's. MACs and the age of the timestamp are not judged here;
// the timestamp is handed back in the result.
std::optional<ConsumedInitiation> consumeInitiation(const Identity& self, std::span<const std::uint8_t> msg,
                                                    const std::function<const PeerKeys*(const KeyBytes&)>& findPeer) {
  // findPeer returns keys whose static-static DH is ready.
  if (!self.present || msg.size() != kInitiationLen || readLe32(msg.data()) != kTypeInitiation) return std::nullopt;
  ConsumedInitiation out;
  out.senderIndex = readLe32(msg.data() + 4);
  std::memcpy(out.remoteEphemeral.data(), msg.data() + 8, kKeyLen);
  out.chain = initial().chain;
  out.hash = crypto::hash({bytes(initial().hash), bytes(self.pub)});
  mix1(out.chain, out.remoteEphemeral);
  mixHash(out.hash, out.remoteEphemeral);

  Hash key;
  KeyBytes shared;
  // Wipes the key and the DH result on each return path; the chain and hash in `out` are wiped by
  // its own destructor.
  struct Wipe {
    Hash& k;
    KeyBytes& s;
    ~Wipe() {
      wipe(k);
      wipe(s);
    }
  } guard{key, shared};
  if (!crypto::dh(shared, self.priv, out.remoteEphemeral)) return std::nullopt;
  mix2(out.chain, key, shared);
  if (!crypto::open(out.remoteStatic, key.data(), 0, msg.subspan(40, kKeyLen + kTagLen), out.hash))
    return std::nullopt;
  mixHash(out.hash, msg.subspan(40, kKeyLen + kTagLen));

  // So far the sender has only shown that it knows our public key. Opening the timestamp with a
  // key that includes the static-static secret is what ties the message to remoteStatic.
  const PeerKeys* peer = findPeer(out.remoteStatic);
  if (!peer || !peer->staticSharedOk) return std::nullopt;
  mix2(out.chain, key, peer->staticShared);
  if (!crypto::open(out.timestamp, key.data(), 0, msg.subspan(88, kTimestampLen + kTagLen), out.hash))
    return std::nullopt;
  mixHash(out.hash, msg.subspan(88, kTimestampLen + kTagLen));
  return out;
}

// Answers a consumed initiation, whose chain, hash, remote ephemeral and remote index must already
// be in `hs`. Both `hs` and the ephemeral are used up by success; the early refusal changes
// neither.
std::optional<Response> createResponse(const PeerKeys& peer, Handshake& hs, std::uint32_t localIndex,
                                       Ephemeral& eph, SessionKeys& keys) {
  if (hs.state != Handshake::State::initiationConsumed || !eph.ready) return std::nullopt;
  Response msg{};
  writeHeader(msg.data(), kTypeResponse);
  writeLe32(msg.data() + 4, localIndex);
  writeLe32(msg.data() + 8, hs.remoteIndex);

  hs.ephemeralPriv = eph.priv;
  const KeyBytes ephPub = eph.pub;
  KeyBytes ephStatic;  // DH(our ephemeral, their static)
  if (eph.withPeerReady)
    ephStatic = eph.withPeer;
  else
    crypto::dh(ephStatic, hs.ephemeralPriv, peer.remoteStatic);
  eph.clear();
  std::memcpy(msg.data() + 12, ephPub.data(), kKeyLen);
  mix1(hs.chain, ephPub);
  mixHash(hs.hash, ephPub);

  KeyBytes shared;
  crypto::dh(shared, hs.ephemeralPriv, hs.remoteEphemeral);
  // Ephemeral-ephemeral goes in before ephemeral-static, the same order as in consumeResponse;
  // swapped, the two sides would end with different chains.
  mix1(hs.chain, shared);
  mix1(hs.chain, ephStatic);
  wipe(ephStatic);

  Hash out[3];
  // The preshared key yields three outputs: the next chain, a value for the hash and the key for
  // the empty seal. A differing preshared key therefore makes the initiator's open fail.
  crypto::kdf(hs.chain, peer.psk, out);
  hs.chain = out[0];
  mixHash(hs.hash, out[1]);
  // Nothing is encrypted; the 16-byte tag at offset 44, after 12 bytes of header and indices and
  // the 32-byte ephemeral, proves that both sides reached the same keys and hash.
  crypto::seal({msg.data() + 44, kTagLen}, out[2].data(), 0, {}, hs.hash);
  mixHash(hs.hash, {msg.data() + 44, kTagLen});

  deriveSession(hs.chain, false, keys);
  keys.localIndex = localIndex;
  keys.remoteIndex = hs.remoteIndex;
  for (auto& o : out) wipe(o);
  wipe(shared);
  hs.clear();
  return msg;
}

bool consumeResponse(const Identity& self, const PeerKeys& peer, Handshake& hs, std::span<const std::uint8_t> msg,
                     SessionKeys& keys) {
  if (hs.state != Handshake::State::initiationSent || msg.size() != kResponseLen ||
      readLe32(msg.data()) != kTypeResponse)
    return false;
  // Works on copies, so a response that fails leaves `hs` in initiationSent and the right one can
  // still be accepted.
  Hash chain = hs.chain, hash = hs.hash;
  KeyBytes remoteEph, shared;
  Hash out[3];
  struct Wipe {
    Hash &c, &h;
    KeyBytes &e, &s;
    Hash* o;
    ~Wipe() {
      wipe(c);
      wipe(h);
      wipe(e);
      wipe(s);
      for (int i = 0; i < 3; ++i) wipe(o[i]);
    }
  } guard{chain, hash, remoteEph, shared, out};

  std::memcpy(remoteEph.data(), msg.data() + 12, kKeyLen);
  mix1(chain, remoteEph);
  mixHash(hash, remoteEph);
  if (!crypto::dh(shared, hs.ephemeralPriv, remoteEph)) return false;
  mix1(chain, shared);
  // Our static with their ephemeral gives the same secret as the responder's ephemeral with our
  // static.
  if (!crypto::dh(shared, self.priv, remoteEph)) return false;
  mix1(chain, shared);
  crypto::kdf(chain, peer.psk, out);
  chain = out[0];
  mixHash(hash, out[1]);
  // Gives open() a valid pointer for an empty plaintext, as standard C++ has no zero-length
  // arrays.
  std::uint8_t nothing[1];
  if (!crypto::open({nothing, 0}, out[2].data(), 0, msg.subspan(44, kTagLen), hash)) return false;

  // Session keys are written only after the tag has verified, so a refused message leaves `keys`
  // untouched.
  deriveSession(chain, true, keys);
  keys.localIndex = hs.localIndex;
  keys.remoteIndex = readLe32(msg.data() + 4);
  hs.clear();
  return true;
}

bool CookieChecker::checkMac1(const Identity& self, std::span<const std::uint8_t> msg) {
  if (!self.present || msg.size() < 2 * kMacLen) return false;
  const std::size_t at = msg.size() - 2 * kMacLen;
  Mac want = crypto::mac(self.mac1Key, msg.first(at));
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a MAC matched.
  return sodium_memcmp(want.data(), msg.data() + at, kMacLen) == 0;
}

Mac CookieChecker::cookieFor(const Endpoint& from, std::chrono::nanoseconds now, Random& random) {
  if (!haveSecret_ || now - secretBorn_ >= kCookieSecretLifetime) {
    random.fill(secret_);
    secretBorn_ = now;
    haveSecret_ = true;
  }
  std::uint8_t a[18];
  const std::size_t n = from.addr.size();
  std::memcpy(a, from.addr.bytes.data(), n);
  a[n] = static_cast<std::uint8_t>(from.port >> 8);
  a[n + 1] = static_cast<std::uint8_t>(from.port);
  return crypto::mac(secret_, {a, n + 2});
}

bool CookieChecker::checkMac2(std::span<const std::uint8_t> msg, const Endpoint& from, std::chrono::nanoseconds now,
                              Random& random) {
  if (msg.size() < 2 * kMacLen) return false;
  const std::size_t at = msg.size() - kMacLen;
  // Recomputed rather than looked up: a cookie made under a replaced secret, or for another
  // address or port, no longer matches.
  Mac cookie = cookieFor(from, now, random);
  Mac want = crypto::mac(cookie, msg.first(at));
  return sodium_memcmp(want.data(), msg.data() + at, kMacLen) == 0;
}

// `msg` must hold at least its two MACs, which is not checked here. Its MAC1 is the associated
// data, so only the sender of that very message, which kept it in its jar, can open the reply.
CookieReply CookieChecker::createCookieReply(const Identity& self, std::span<const std::uint8_t> msg,
                                             std::uint32_t receiver, const Endpoint& from,
                                             std::chrono::nanoseconds now, Random& random) {
  CookieReply reply{};
  writeHeader(reply.data(), kTypeCookieReply);
  writeLe32(reply.data() + 4, receiver);
  random.fill({reply.data() + 8, kCookieNonceLen});
  Mac cookie = cookieFor(from, now, random);
  const std::size_t mac1At = msg.size() - 2 * kMacLen;
  crypto::xseal({reply.data() + 32, kMacLen + kTagLen}, self.cookieKey.data(), reply.data() + 8, cookie,
                msg.subspan(mac1At, kMacLen));
  wipe(cookie);
  return reply;
}

CookieChecker::~CookieChecker() { wipe(secret_); }

bool consumeCookieReply(std::span<const std::uint8_t> msg, const PeerKeys& peer, CookieJar& jar,
                        std::chrono::nanoseconds now) {
  if (msg.size() != kCookieReplyLen || readLe32(msg.data()) != kTypeCookieReply || !jar.haveLastMac1) return false;
  Mac cookie;
  // The peer's cookieKey is the hash of its public key that it sealed with. On failure the jar
  // keeps the cookie it had.
  if (!crypto::xopen(cookie, peer.cookieKey.data(), msg.data() + 8, msg.subspan(32, kMacLen + kTagLen), jar.lastMac1))
    return false;
  jar.cookie = cookie;
  // The lifetime that addMacs checks is counted from arrival on our clock.
  jar.received = now;
  jar.haveCookie = true;
  wipe(cookie);
  return true;
}

}  // namespace tamsel::wg::noise
