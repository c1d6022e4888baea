// The peer table at work: inner packets out (route by destination, encrypt on the current session
// or queue and start a handshake), datagrams in (handshake messages, cookie replies, transport
// data with its replay window and source check), and the per-peer timers that `tick` runs.
//
// Locking: Impl::mu guards the table. encrypt and decrypt take it for bookkeeping and run the
// transport cipher outside it on a Keypair they hold a reference to; decrypt re-checks after
// opening that the session is still in the table and that the counter is still new.
#include <algorithm>
#include <cstring>

#include "tamsel/wg/engine_impl.h"

namespace tamsel::wg {
namespace {

// Takes the highest byte first and shifts it up, so the bytes 02 01 00 00 00 00 00 00 give 0x0102
// = 258, whatever the byte order of the host.
std::uint64_t readLe64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void writeLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t readBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The destination of an inner IPv4 or IPv6 packet.
bool innerDestination(std::span<const std::uint8_t> pkt, IpAddr& dst) {
  if (pkt.empty()) return false;
  const int version = pkt[0] >> 4;
  // 20 bytes is the shortest IPv4 header, with the destination at offset 16. For IPv6 the fixed
  // header is 40 bytes, with the destination at 24. The size checks must come before the copies.
  if (version == 4 && pkt.size() >= 20) {
    // Starts from a blank address, since an IPv4 one fills just 4 of the bytes and what the caller
    // left in the rest would remain.
    dst = IpAddr{};
    std::memcpy(dst.bytes.data(), pkt.data() + 16, 4);
    return true;
  }
  if (version == 6 && pkt.size() >= 40) {
    dst = IpAddr{};
    dst.v6 = true;
    std::memcpy(dst.bytes.data(), pkt.data() + 24, 16);
    return true;
  }
  return false;
}

// The length an inner packet claims and its source; 0 when it is not a well-formed IP packet
// that fits in `pkt`.
std::size_t innerLength(std::span<const std::uint8_t> pkt, IpAddr& src) {
  if (pkt.empty()) return 0;
  const int version = pkt[0] >> 4;
  if (version == 4 && pkt.size() >= 20) {
    const std::size_t total = readBe16(pkt.data() + 2);
    // The claimed length may be shorter than `pkt`, because the sender pads: a 100-byte packet
    // arrives as 112 bytes and 100 is returned. Longer than `pkt` means it was cut short, and it
    // is refused.
    if (total < 20 || total > pkt.size()) return 0;
    src = IpAddr{};
    std::memcpy(src.bytes.data(), pkt.data() + 12, 4);
    return total;
  }
  if (version == 6 && pkt.size() >= 40) {
    // The IPv6 length field does not count the fixed 40-byte header, so it is added here.
    const std::size_t total = 40 + std::size_t(readBe16(pkt.data() + 4));
    if (total > pkt.size()) return 0;
    src = IpAddr{};
    src.v6 = true;
    std::memcpy(src.bytes.data(), pkt.data() + 8, 16);
    return total;
  }
  return 0;
}

// Padded plaintext length: a multiple of 16, but never past the MTU.
std::size_t paddedLength(std::size_t len, std::size_t mtu) {
  // With an MTU of 1420, 100 bytes become 112, and 1410 would become 1424 but is held at 1420. An
  // empty packet stays at 0, which is how the receiver recognises a keepalive.
  if (len >= mtu) return len;
  const std::size_t up = (len + kPadding - 1) / kPadding * kPadding;
  return up < mtu ? up : mtu;
}

// Writes a transport datagram for `packet` into `dst` (kTransportHeaderLen + padded + tag bytes).
// The header and the zero-padded plaintext of a transport datagram, in place for sealing.
void frameTransport(std::span<std::uint8_t> dst, const Keypair& kp, std::uint64_t counter,
                    std::span<const std::uint8_t> packet) {
  dst[0] = kTypeTransport;
  // decrypt refuses a datagram in which one of these three bytes is not zero.
  dst[1] = dst[2] = dst[3] = 0;
  // The index the other side chose for this session. It finds its keys by this number, not by our
  // address.
  noise::writeLe32(dst.data() + 4, kp.keys.remoteIndex);
  writeLe64(dst.data() + 8, counter);
  // The caller fixes the padded length through the size of `dst`. It must be at least the packet's
  // size, or the subtraction in the memset below would wrap.
  const std::size_t padded = dst.size() - kTransportMinLen;
  std::uint8_t* body = dst.data() + kTransportHeaderLen;
  // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!packet.empty()) std::memcpy(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, padded - packet.size());
}

// Encrypts a framed datagram in place.
void sealFramed(std::span<std::uint8_t> dst, const Keypair& kp, std::uint64_t counter) {
  // Input and output start at the same byte, and the tag takes the room left after the padded
  // text. The counter serves as the nonce, so a counter taken from sendCounter must be sealed at
  // most once per key.
  const std::size_t padded = dst.size() - kTransportMinLen;
  crypto::seal(dst.subspan(kTransportHeaderLen), kp.keys.send.data(), counter,
               {dst.data() + kTransportHeaderLen, padded}, {});
}

void sealTransport(std::span<std::uint8_t> dst, const Keypair& kp, std::uint64_t counter,
                   std::span<const std::uint8_t> packet) {
  frameTransport(dst, kp, counter, packet);
  sealFramed(dst, kp, counter);
}

void appendCopy(Output& out, const Endpoint& to, std::span<const std::uint8_t> msg) {
  auto slot = out.append(Output::Kind::datagram, to, msg.size());
  std::memcpy(slot.data(), msg.data(), msg.size());
}

}  // namespace

// The earliest moment at which `timers` has something to do for this peer, or kNever. A timer
// added to PeerState has to be added here as well, or tick would pass over it.
Time PeerState::deadline() const {
  return std::min({retransmitAt, keepaliveAt, newHandshakeAt, zeroAt, persistentAt,
                   prepared.ready ? preparedBorn + kZeroKeysAfter : kNever});
}

// ---- table upkeep (caller holds mu) ----

void Engine::Impl::arm(Time t) {
  // Lowers the shared deadline and does not raise it; tick does that by storing the recomputed
  // value. A failed exchange reloads `cur`, so the loop ends once another value is as early as
  // `t`.
  std::int64_t cur = earliest.load(std::memory_order_relaxed);
  while (t.count() < cur && !earliest.compare_exchange_weak(cur, t.count(), std::memory_order_relaxed)) {
  }
}

std::uint32_t Engine::Impl::newIndex(PeerState* peer, std::shared_ptr<Keypair> kp) {
  for (;;) {
    std::uint32_t idx;
    random.fill({reinterpret_cast<std::uint8_t*>(&idx), sizeof idx});
    if (indices.try_emplace(idx, IndexEntry{peer, std::move(kp)}).second) return idx;
  }
}

// Takes the session out of the index table, so that new datagrams for it find nothing. A decrypt
// already at work keeps its own reference and notices the removal when it looks the index up
// again.
void Engine::Impl::dropKeypair(std::shared_ptr<Keypair>& slot) {
  if (!slot) return;
  auto it = indices.find(slot->keys.localIndex);
  // The entry goes only if it still names this very keypair; the index could belong to something
  // else by now.
  if (it != indices.end() && it->second.keypair == slot) indices.erase(it);
  slot.reset();
}

void Engine::Impl::dropHandshake(PeerState& p) {
  if (p.hs.state == noise::Handshake::State::initiationSent) {
    auto it = indices.find(p.hs.localIndex);
    // Once a response has completed the handshake, the same index names the live session. The test
    // for an empty keypair keeps that entry in place.
    if (it != indices.end() && it->second.peer == &p && !it->second.keypair) indices.erase(it);
  }
  p.hs.clear();
}

// Forgets all sessions, the handshake and the waiting packets, and stops the timers that go with
// them. The endpoint, the byte counts and persistentAt stay, so a persistent keepalive can bring
// the peer up again later.
void Engine::Impl::zeroKeys(PeerState& p) {
  dropKeypair(p.current);
  dropKeypair(p.previous);
  dropKeypair(p.next);
  dropHandshake(p);
  p.prepared.clear();
  p.queue = {};
  p.retransmitAt = p.keepaliveAt = p.newHandshakeAt = p.zeroAt = kNever;
  p.attempts = 0;
}

void Engine::Impl::removePeer(PeerState& p) {
  // Must come first: index entries hold plain pointers to this peer, and they have to be gone
  // before the peer is. `p` must not be used after the erase below.
  zeroKeys(p);
  for (const auto& pre : p.allowed) routes.erase(pre);
  peers.erase(p.pub);
}

void Engine::Impl::setPrivateKey(const std::optional<KeyBytes>& key) {
  if (key) {
    noise::Identity probe;
    probe.set(*key);
    // Setting the same key again changes nothing and keeps the sessions. The comparison goes
    // through `probe`, so both sides are in the form an Identity stores.
    if (self.present && probe.priv == self.priv) return;
    self.set(*key);
  } else {
    if (!self.present) return;
    self.clear();
  }
  // Tells a prepare that is computing outside the lock that its results belong to the old key.
  ++identityGen;
  spare.clear();
  // Emptied before the loop lists all peers again, so a peer already waiting is not listed twice.
  awaitingShared.clear();
  for (auto& [pub, p] : peers) {
    zeroKeys(*p);
    p->keys.forget();
    awaitingShared.push_back(pub);
    awaitPrepared(*p);
  }
}

// Picks the peer's own prepared pair, then the shared spare, then makes one on the spot, which
// costs the computation under the lock. A pair older than kZeroKeysAfter is passed over.
void Engine::Impl::takeEphemeral(PeerState& p, noise::Ephemeral& eph, Time now) {
  if (p.prepared.ready && now - p.preparedBorn < kZeroKeysAfter) {
    eph = p.prepared;
  } else if (spare.ready && now - spareBorn < kZeroKeysAfter) {
    eph = spare;
    spare.clear();
  } else {
    eph.generate(random);
  }
  // Cleared whichever branch was taken, so a pair used in one handshake is not used in another;
  // the peer then queues for a new one.
  p.prepared.clear();
  awaitPrepared(p);
  wantPrepare.store(true, std::memory_order_relaxed);
}

// The flag keeps a peer in the list at most once. prepare resets it when it takes the peer off.
void Engine::Impl::awaitPrepared(PeerState& p) {
  if (p.awaitingPrepared) return;
  awaitingPrepared.push_back(p.pub);
  p.awaitingPrepared = true;
}

// A session ends by age or by message count, whichever comes first. Senders test this before
// taking a counter.
bool Engine::Impl::usable(const Keypair& kp, Time now) const {
  return now - kp.created < kRejectAfterTime && kp.sendCounter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

// ---- sending (caller holds mu) ----

void Engine::Impl::startHandshake(PeerState& p, Output& out, Time now, bool retry) {
  // Returns without a word when there is no key of ours, no endpoint or no usable shared secret.
  // Callers queue their packet first, so it waits for a later handshake.
  if (!self.present || !p.endpoint || !p.keys.ensureShared(self)) return;
  if (!retry) {
    // Time::min() stands for "none yet" and is tested first, because subtracting it would
    // overflow. A response we sent also sets lastHandshakeSent, so an initiation soon after
    // answering one is held back too.
    if (p.lastHandshakeSent != Time::min() && now - p.lastHandshakeSent < kRekeyTimeout) return;
    p.attempts = 0;
  }
  p.lastHandshakeSent = now;
  // Only one handshake of ours is open at a time: a late response to the older initiation no
  // longer finds its index.
  dropHandshake(p);
  // An entry without a keypair marks an initiation that still waits for its response.
  const std::uint32_t idx = newIndex(&p, nullptr);
  noise::Ephemeral eph;
  takeEphemeral(p, eph, now);
  auto msg = noise::createInitiation(self, p.keys, p.hs, idx, eph, clock.wallNow());
  noise::addMacs(msg, p.keys, p.jar, now);
  appendCopy(out, *p.endpoint, msg);
  p.txBytes += msg.size();
  // Whatever is sent does the work of a keepalive, so the pending one is called off.
  p.keepaliveAt = kNever;
  if (p.persistentKeepalive) p.persistentAt = now + std::chrono::seconds(p.persistentKeepalive);
  std::uint32_t r;
  random.fill({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
  // The remainder runs from 0 to the maximum inclusive: a maximum of 3 ms means r % 4, that is 0
  // to 3 ms. The random part keeps two sides that started together from retrying in step.
  p.retransmitAt = now + kRekeyTimeout + std::chrono::milliseconds(r % (kRekeyJitterMax / 1ms + 1));
  arm(p.deadline());
}

void Engine::Impl::onSent(PeerState& p, const Keypair& kp, std::size_t datagramLen, bool data, Time now,
                          Output& out) {
  p.txBytes += datagramLen;
  p.keepaliveAt = kNever;
  if (p.persistentKeepalive) p.persistentAt = now + std::chrono::seconds(p.persistentKeepalive);
  // Set by the first data sent since the peer was last heard and left alone by later sends, so
  // steady one-way traffic cannot put it off. onAuthenticatedReceive clears it.
  if (data && p.newHandshakeAt == kNever) p.newHandshakeAt = now + kKeepaliveTimeout + kRekeyTimeout;
  // Either side renews a session that nears its message limit, but only the initiator renews by
  // age, so both ends do not start at the same moment. The old session goes on carrying data
  // meanwhile.
  if (kp.sendCounter.load(std::memory_order_relaxed) >= kRekeyAfterMessages ||
      (kp.keys.initiator && now - kp.created >= kRekeyAfterTime))
    startHandshake(p, out, now, false);
  arm(p.deadline());
}

// Seals one packet under the lock, an empty one being a keepalive. False means nothing was sent
// and no counter was used, and the caller decides whether to queue.
bool Engine::Impl::sendNow(PeerState& p, std::span<const std::uint8_t> packet, Output& out, Time now) {
  if (!p.current || !p.endpoint || !usable(*p.current, now)) return false;
  std::shared_ptr<Keypair> kp = p.current;
  const std::uint64_t counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
  const std::size_t len = kTransportMinLen + paddedLength(packet.size(), mtu);
  sealTransport(out.append(Output::Kind::datagram, *p.endpoint, len), *kp, counter, packet);
  onSent(p, *kp, len, !packet.empty(), now, out);
  return true;
}

void Engine::Impl::queuePacket(PeerState& p, std::span<const std::uint8_t> packet) {
  // When full, the oldest packet makes room for the newest.
  if (p.queue.size() >= kMaxQueuedPackets) p.queue.erase(p.queue.begin());
  p.queue.emplace_back(packet.begin(), packet.end());
}

void Engine::Impl::flushQueue(PeerState& p, Output& out, Time now) {
  std::size_t sent = 0;
  while (sent < p.queue.size() && sendNow(p, p.queue[sent], out, now)) ++sent;
  // Stops at the first packet that cannot go and keeps it and those after it, in order.
  p.queue.erase(p.queue.begin(), p.queue.begin() + sent);
  if (p.queue.empty()) p.queue.shrink_to_fit();
}

void Engine::Impl::sendKeepalive(PeerState& p, Output& out, Time now) {
  if (sendNow(p, {}, out, now)) return;
  // The queued empty packet makes the new session send something as soon as it is up. If real
  // packets wait already, they serve that purpose.
  if (p.queue.empty()) queuePacket(p, {});
  startHandshake(p, out, now, false);
}

// ---- receiving (caller holds mu) ----

void Engine::Impl::onAuthenticatedReceive(PeerState& p, const Endpoint& from, Time now) {
  // Replies follow the peer to wherever it last sent from. Call this only after the message has
  // been authenticated, or someone else's datagram could redirect the traffic.
  p.endpoint = from;
  p.newHandshakeAt = kNever;
  if (p.persistentKeepalive) p.persistentAt = now + std::chrono::seconds(p.persistentKeepalive);
}

// There is one such time per peer, not per session: a new session pushes it out for the older ones
// too.
void Engine::Impl::sessionDerived(PeerState& p, Time now) { p.zeroAt = now + kZeroKeysAfter; }

Verdict Engine::Impl::handleInitiation(std::span<const std::uint8_t> msg, const Endpoint& from, Output& out,
                                       Time now) {
  // The cheap check comes first. Under load a sender must also show a cookie bound to its address
  // before the costly key computations are done for it.
  if (!noise::CookieChecker::checkMac1(self, msg)) return Verdict::badMac;
  if (underLoad.load(std::memory_order_relaxed) && !cookies.checkMac2(msg, from, now, random)) {
    appendCopy(out, from, cookies.createCookieReply(self, msg, noise::readLe32(msg.data() + 4), from, now, random));
    return Verdict::cookieSent;
  }
  bool stranger = false;
  // The callback gets the static key found inside the message and gives that peer's keys, or null
  // to stop. `stranger` remembers which of the two reasons it was, for the verdict.
  auto ci = noise::consumeInitiation(self, msg, [&](const KeyBytes& key) -> const noise::PeerKeys* {
    auto it = peers.find(key);
    stranger = it == peers.end();
    if (stranger || !it->second->keys.ensureShared(self)) return nullptr;
    return &it->second->keys;
  });
  if (!ci) return stranger ? Verdict::unknownPeer : Verdict::authFailed;
  // The peer is sure to be found: consuming succeeded through the callback's lookup, and the lock
  // has been held since.
  PeerState& p = *peers.find(ci->remoteStatic)->second;
  // The timestamp must be strictly later than the last one accepted, compared byte by byte from
  // the front. An equal one is a repeat of the same initiation.
  if (std::memcmp(ci->timestamp.data(), p.lastTimestamp.data(), kTimestampLen) <= 0) return Verdict::stale;
  if (p.lastInitiationConsumed != Time::min() && now - p.lastInitiationConsumed < kMinInitiationInterval)
    return Verdict::stale;

  p.lastTimestamp = ci->timestamp;
  p.lastInitiationConsumed = now;
  // The response is made at once from a handshake state of its own, so an initiation of ours that
  // crossed this one on the wire can still complete when its response arrives.
  noise::Handshake hs;
  hs.chain = ci->chain;
  hs.hash = ci->hash;
  hs.remoteEphemeral = ci->remoteEphemeral;
  hs.remoteIndex = ci->senderIndex;
  hs.state = noise::Handshake::State::initiationConsumed;

  auto kp = std::make_shared<Keypair>();
  // The index is registered before the response is built because the response carries it. If
  // building fails, the entry is taken out again.
  const std::uint32_t idx = newIndex(&p, kp);
  noise::Ephemeral eph;
  takeEphemeral(p, eph, now);
  auto resp = noise::createResponse(p.keys, hs, idx, eph, kp->keys);
  if (!resp) {
    indices.erase(idx);
    return Verdict::malformed;
  }
  kp->created = now;
  // The new session waits in `next`, while `current` stays in use for sending: the initiator has
  // not yet shown that it received the response. decrypt moves it up when the first transport
  // datagram on it opens.
  dropKeypair(p.next);
  dropKeypair(p.previous);
  p.next = kp;
  p.rxBytes += msg.size();
  onAuthenticatedReceive(p, from, now);

  noise::addMacs(*resp, p.keys, p.jar, now);
  appendCopy(out, from, *resp);
  p.txBytes += resp->size();
  p.lastHandshakeSent = now;
  p.keepaliveAt = kNever;
  sessionDerived(p, now);
  arm(p.deadline());
  return Verdict::handshake;
}

Verdict Engine::Impl::handleResponse(std::span<const std::uint8_t> msg, const Endpoint& from, Output& out,
                                     Time now) {
  if (!noise::CookieChecker::checkMac1(self, msg)) return Verdict::badMac;
  if (underLoad.load(std::memory_order_relaxed) && !cookies.checkMac2(msg, from, now, random)) {
    appendCopy(out, from, cookies.createCookieReply(self, msg, noise::readLe32(msg.data() + 4), from, now, random));
    return Verdict::cookieSent;
  }
  const std::uint32_t idx = noise::readLe32(msg.data() + 8);
  auto it = indices.find(idx);
  // An entry that already has a keypair means the handshake is complete, so a second copy of the
  // response ends here.
  if (it == indices.end() || it->second.keypair) return Verdict::unknownPeer;
  PeerState& p = *it->second.peer;
  if (p.hs.state != noise::Handshake::State::initiationSent || p.hs.localIndex != idx) return Verdict::unknownPeer;
  auto kp = std::make_shared<Keypair>();
  if (!noise::consumeResponse(self, p.keys, p.hs, msg, kp->keys)) return Verdict::authFailed;
  kp->created = now;
  // Set before the sessions are shifted below, so dropping old ones cannot disturb this entry.
  it->second.keypair = kp;  // the initiation's index now names the session

  // Both sides started a handshake at once. The session we answered with becomes `previous`, since
  // the peer may already send on it, and the older `current` goes. In the usual case `current`
  // itself becomes `previous`.
  if (p.next) {
    dropKeypair(p.previous);
    p.previous = std::move(p.next);
    p.next = nullptr;
    dropKeypair(p.current);
  } else {
    dropKeypair(p.previous);
    p.previous = std::move(p.current);
  }
  p.current = kp;
  p.rxBytes += msg.size();
  onAuthenticatedReceive(p, from, now);
  p.retransmitAt = kNever;
  p.attempts = 0;
  p.lastHandshakeWall = clock.wallNow();
  sessionDerived(p, now);
  // The responder does not send on the session before it has received something on it. Queued
  // packets do that by themselves; with none, an empty one is sent.
  if (p.queue.empty())
    sendNow(p, {}, out, now);  // confirms the session to the responder
  else
    flushQueue(p, out, now);
  arm(p.deadline());
  return Verdict::handshake;
}

Verdict Engine::Impl::handleCookieReply(std::span<const std::uint8_t> msg, Time now) {
  // The index may name an initiation or a session, because our responses carry MACs too and can be
  // answered with a cookie.
  auto it = indices.find(noise::readLe32(msg.data() + 4));
  if (it == indices.end()) return Verdict::unknownPeer;
  PeerState& p = *it->second.peer;
  // Only stores the cookie. Nothing is resent here: a later handshake message picks it up in
  // addMacs.
  return noise::consumeCookieReply(msg, p.keys, p.jar, now) ? Verdict::handshake : Verdict::authFailed;
}

void Engine::Impl::timers(PeerState& p, Output& out, Time now) {
  // Comes first because it also stops most of the timers tested below, so they do not fire for
  // keys just erased.
  if (p.zeroAt <= now) zeroKeys(p);
  if (p.prepared.ready && now - p.preparedBorn >= kZeroKeysAfter) p.prepared.clear();
  if (p.retransmitAt <= now) {
    // Reset before acting, here and in the blocks below, since the action may set the same timer
    // again. Resetting afterwards would lose the new time.
    p.retransmitAt = kNever;
    if (p.attempts >= kMaxHandshakeAttempts) {
      // Gave up: what waited for this handshake is dropped.
      dropHandshake(p);
      p.queue = {};
      // An earlier time already set by a session is kept; otherwise the peer's leftover state is
      // cleared after the same interval.
      if (p.zeroAt == kNever) p.zeroAt = now + kZeroKeysAfter;
    } else {
      ++p.attempts;
      // As a retry it skips the minimum spacing and keeps the attempt count, which would otherwise
      // start again at 0 and not reach the limit.
      startHandshake(p, out, now, true);
    }
  }
  if (p.newHandshakeAt <= now) {
    p.newHandshakeAt = kNever;
    startHandshake(p, out, now, false);
  }
  if (p.keepaliveAt <= now) {
    p.keepaliveAt = kNever;
    // Result ignored on purpose: this only answers data received, and without a usable session it
    // is not worth a handshake.
    sendNow(p, {}, out, now);
  }
  if (p.persistentAt <= now) {
    p.persistentAt = kNever;
    sendKeepalive(p, out, now);
  }
}

// ---- public operations ----

Engine::Engine(EngineOptions opts)
    : impl_(std::make_unique<Impl>(opts.clock ? *opts.clock : systemClock(),
                                   opts.random ? *opts.random : systemRandom(), opts.mtu)) {
  crypto::ready();
}

Engine::~Engine() = default;

// Sends, or queues and starts a handshake. With `sealLater` the datagram is framed but still in
// plain text, so the caller must run seal on `out` before anything in it goes out.
Verdict Engine::encrypt(std::span<const std::uint8_t> ipPacket, Output& out, bool sealLater) {
  Impl& I = *impl_;
  IpAddr dst;
  if (!innerDestination(ipPacket, dst)) return Verdict::malformed;
  std::shared_ptr<Keypair> kp;
  std::uint64_t counter = 0;
  Endpoint to;
  std::size_t len = 0;
  {
    std::lock_guard lock(I.mu);
    if (!I.self.present) return Verdict::noKey;
    const Time now = I.clock.now();
    PeerState* p = I.routes.lookup(dst);
    if (!p) return Verdict::noRoute;
    if (!p->current || !p->endpoint || !I.usable(*p->current, now)) {
      // Queued even when there is no endpoint: the packet can leave once the peer makes contact
      // and its address is learnt.
      I.queuePacket(*p, ipPacket);
      if (!p->endpoint) return Verdict::noEndpoint;
      I.startHandshake(*p, out, now, false);
      return Verdict::queued;
    }
    // All that the cipher needs is copied or reserved under the lock, as the peer may be removed
    // once it is released. Threads get different counters, so they can seal on one session at the
    // same time.
    kp = p->current;
    counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
    to = *p->endpoint;
    len = kTransportMinLen + paddedLength(ipPacket.size(), I.mtu);
    I.onSent(*p, *kp, len, true, now, out);
  }
  if (!sealLater) {
    sealTransport(out.append(Output::Kind::datagram, to, len), *kp, counter, ipPacket);
    return Verdict::sent;
  }
  // Taken after onSent, which may have appended an initiation to `out`. Earlier the number could
  // point at that instead.
  const auto item = static_cast<std::uint32_t>(out.items().size());
  frameTransport(out.append(Output::Kind::datagram, to, len), *kp, counter, ipPacket);
  out.deferred_.push_back({item, counter, std::move(kp)});
  return Verdict::sent;
}

void Engine::seal(Output& out) {
  for (auto& d : out.deferred_) sealFramed(out.mutableBytes(out.items_[d.item]), *d.keys, d.counter);
  // Lets go of the keypairs and makes a second call harmless; sealing twice would encrypt the
  // encrypted text.
  out.deferred_.clear();
}

Verdict Engine::decrypt(std::span<const std::uint8_t> datagram, const Endpoint& from, Output& out) {
  Impl& I = *impl_;
  if (datagram.size() < 4 || datagram[1] || datagram[2] || datagram[3]) return Verdict::malformed;
  const std::uint8_t type = datagram[0];
  if (type != kTypeTransport) {
    // Handshake messages have one exact length per type, and 0 marks an unknown type. The handlers
    // read at fixed offsets and rely on this check.
    const std::size_t want = type == kTypeInitiation ? kInitiationLen
                             : type == kTypeResponse ? kResponseLen
                             : type == kTypeCookieReply ? kCookieReplyLen
                                                        : 0;
    if (!want || datagram.size() != want) return Verdict::malformed;
    std::lock_guard lock(I.mu);
    if (!I.self.present) return Verdict::noKey;
    const Time now = I.clock.now();
    if (type == kTypeInitiation) return I.handleInitiation(datagram, from, out, now);
    if (type == kTypeResponse) return I.handleResponse(datagram, from, out, now);
    return I.handleCookieReply(datagram, now);
  }

  if (datagram.size() < kTransportMinLen) return Verdict::malformed;
  const std::uint32_t receiver = noise::readLe32(datagram.data() + 4);
  const std::uint64_t counter = readLe64(datagram.data() + 8);
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lock(I.mu);
    auto it = I.indices.find(receiver);
    if (it == I.indices.end() || !it->second.keypair) return Verdict::unknownPeer;
    kp = it->second.keypair;
    if (I.clock.now() - kp->created >= kRejectAfterTime) return Verdict::expired;
    // Only looks. The counter is marked as used after the datagram has opened, so one that does
    // not authenticate cannot move the window.
    if (!kp->replay.check(counter)) return Verdict::replayed;
  }
  const std::size_t plainLen = datagram.size() - kTransportMinLen;
  const std::size_t item = out.items().size();
  // Decrypted straight into the output. Nothing else may be appended until the packet's fate is
  // decided, because dropLast and shrinkLast act on the last item.
  auto slot = out.append(Output::Kind::packet, {}, plainLen);
  if (!crypto::open(slot, kp->keys.recv.data(), counter, datagram.subspan(kTransportHeaderLen), {})) {
    out.dropLast();
    return Verdict::authFailed;
  }

  std::lock_guard lock(I.mu);
  const Time now = I.clock.now();
  auto it = I.indices.find(receiver);
  // The session may have been replaced or its peer removed while the lock was free. Only an entry
  // still naming this keypair has a peer pointer that may be followed.
  if (it == I.indices.end() || it->second.keypair != kp) {
    out.dropLast();
    return Verdict::unknownPeer;
  }
  // Two threads can open copies of one datagram at once, both having passed the first check. The
  // first to get here wins and the other drops its packet.
  if (!kp->replay.update(counter)) {
    out.dropLast();
    return Verdict::replayed;
  }
  PeerState& p = *it->second.peer;
  p.rxBytes += datagram.size();
  I.onAuthenticatedReceive(p, from, now);

  // The inner packet first, while it is still the last item of the output.
  Verdict verdict = Verdict::keepalive;
  // An empty packet does not set keepaliveAt. If it did, two idle peers would go on answering each
  // other's keepalives.
  if (plainLen == 0) {
    out.dropLast();
  } else {
    IpAddr src;
    const std::size_t total = innerLength(out.bytes(out.items()[item]), src);
    if (total == 0) {
      out.dropLast();
      verdict = Verdict::malformed;
    } else if (I.routes.lookup(src) != &p) {
      out.dropLast();
      verdict = Verdict::badSource;
    } else {
      // Cuts the sender's padding: of 112 bytes opened, a packet claiming 100 leaves 100.
      out.shrinkLast(total);
      verdict = Verdict::delivered;
      // Set by the first packet not yet answered and not moved by later ones. Anything we send
      // before then cancels it.
      if (p.keepaliveAt == kNever) p.keepaliveAt = now + kKeepaliveTimeout;
    }
  }

  // This holds for keepalives and refused inner packets as well: opening the datagram is the
  // proof. flushQueue appends to `out`, which is why the inner packet was settled above.
  if (kp == p.next) {  // the initiator now uses the session we answered with
    I.dropKeypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    p.next = nullptr;
    p.retransmitAt = kNever;
    p.attempts = 0;
    p.lastHandshakeWall = I.clock.wallNow();
    I.flushQueue(p, out, now);
  }
  // An initiator that mostly receives would not renew by sending, so it does so here before the
  // session expires.
  if (kp == p.current && kp->keys.initiator && now - kp->created >= kRekeyOnReceiveAfter)
    I.startHandshake(p, out, now, false);
  I.arm(p.deadline());
  return verdict;
}

// Runs the peers that are due and returns the next deadline. What falls due is appended to `out`,
// for the caller to send.
Time Engine::tick(Output& out) {
  Impl& I = *impl_;
  std::lock_guard lock(I.mu);
  const Time now = I.clock.now();
  Time next = kNever;
  for (auto& [key, p] : I.peers) {
    if (p->deadline() <= now) I.timers(*p, out, now);
    // Read after the timers ran, because they may have set new times.
    next = std::min(next, p->deadline());
  }
  if (I.spare.ready && now - I.spareBorn >= kZeroKeysAfter) {
    I.spare.clear();
    I.wantPrepare.store(true, std::memory_order_relaxed);
  }
  if (I.spare.ready) next = std::min(next, I.spareBorn + kZeroKeysAfter);
  // Stored outright, so it can move later as well as earlier. The lock keeps out an arm that would
  // otherwise be overwritten.
  I.earliest.store(next.count(), std::memory_order_relaxed);
  return next;
}

bool Engine::prepare(std::size_t budget) {
  Impl& I = *impl_;
  // Cleared before the work is picked, so a request raised during the run stays set for the next
  // call.
  I.wantPrepare.store(false, std::memory_order_relaxed);
  if (budget == 0) return true;
  // The key computations run outside the lock on copies; what they yield is installed only if
  // nothing it depends on changed meanwhile. Three kinds of work, in this order: the spare key
  // pair (one computation), static-static DHs (one each) and peers' key pairs (two each).
  noise::Ephemeral spare;
  std::uint64_t gen;
  KeyBytes priv;
  struct Job {
    KeyBytes remote{}, shared{};
    bool pair = false, ok = false;  // pair: a key pair for the peer, else the static-static DH
    noise::Ephemeral eph;
    ~Job() { crypto::wipe(shared); }
  };
  std::vector<Job> jobs;
  bool more = false, makeSpare = false;
  auto pick = [&](std::vector<KeyBytes>& awaiting, std::size_t cost, bool pair) {
    while (budget > 0 && !awaiting.empty()) {  // the last job may take the budget past its end
      const KeyBytes pub = awaiting.back();
      awaiting.pop_back();
      auto it = I.peers.find(pub);
      if (it == I.peers.end()) continue;
      // Reset as the peer leaves the list, so it can be listed again, even while its pair is being
      // computed.
      if (pair) it->second->awaitingPrepared = false;
      if (pair ? it->second->prepared.ready : it->second->keys.staticSharedReady) continue;
      Job& j = jobs.emplace_back();
      j.remote = pub;
      j.pair = pair;
      if (pair) crypto::generatePrivate(j.eph.priv, I.random);
      // The min keeps the unsigned budget from wrapping. With 4, the spare takes 1, one DH leaves
      // 2 and one pair leaves 0; with 3, that pair costs 2 of the 1 left and the budget stops at
      // 0.
      budget -= std::min(budget, cost);
    }
    if (awaiting.empty())
      awaiting = {};  // its memory too
    else
      more = true;
  };
  {
    std::lock_guard lock(I.mu);
    if (!I.self.present) return false;
    gen = I.identityGen;
    if (!I.spare.ready) {
      crypto::generatePrivate(spare.priv, I.random);
      makeSpare = true;
      --budget;
    }
    // A job costs at least 1, so there are never more jobs than this, and the vector does not move
    // them while they hold private keys.
    jobs.reserve(budget);
    pick(I.awaitingShared, 1, false);
    pick(I.awaitingPrepared, 2, true);
    // A copy, since the identity may change once the lock is released. It is wiped after the
    // computations.
    if (!jobs.empty()) priv = I.self.priv;
  }
  if (makeSpare) {
    crypto::publicOf(spare.pub, spare.priv);
    spare.ready = true;
  }
  for (auto& j : jobs) {
    if (!j.pair) {
      j.ok = crypto::dh(j.shared, priv, j.remote);
    } else {
      crypto::publicOf(j.eph.pub, j.eph.priv);
      j.eph.ready = true;
      // A low-order peer key gives an all-zero DH; the message then fails at the peer, as without
      // preparing.
      (void)crypto::dh(j.eph.withPeer, j.eph.priv, j.remote);
      j.eph.withPeerReady = true;
    }
  }
  crypto::wipe(priv);

  std::lock_guard lock(I.mu);
  // Everything computed is thrown away. The peers taken off the lists are not lost, because
  // setPrivateKey listed them all again.
  if (gen != I.identityGen || !I.self.present) {
    I.wantPrepare.store(true, std::memory_order_relaxed);
    return true;  // our key changed meanwhile: start over
  }
  const Time now = I.clock.now();
  // Another prepare may have filled the slot meanwhile; the one already there stays, here and for
  // the peers below.
  if (makeSpare && !I.spare.ready) {
    I.spare = spare;
    I.spareBorn = now;
    I.arm(now + kZeroKeysAfter);
  }
  for (auto& j : jobs) {
    auto it = I.peers.find(j.remote);
    if (it == I.peers.end()) continue;
    PeerState& p = *it->second;
    if (j.pair) {
      if (p.prepared.ready) continue;
      p.prepared = j.eph;
      p.preparedBorn = now;
      I.arm(p.deadline());
    } else if (!p.keys.staticSharedReady) {
      // A failed DH is recorded as done too, so it is not computed again and again for a key that
      // cannot work.
      p.keys.staticSharedOk = j.ok;
      if (j.ok) p.keys.staticShared = j.shared;
      p.keys.staticSharedReady = true;
    }
  }
  if (more) I.wantPrepare.store(true, std::memory_order_relaxed);
  return more;
}

bool Engine::wantsPrepare() const { return impl_->wantPrepare.load(std::memory_order_relaxed); }

// Read without the lock. It may be earlier than the true deadline, as a cancelled timer does not
// raise it; a tick at that time finds nothing due and stores the right value.
Time Engine::nextDeadline() const { return Time(impl_->earliest.load(std::memory_order_relaxed)); }

void Engine::setUnderLoad(bool underLoad) { impl_->underLoad.store(underLoad, std::memory_order_relaxed); }

std::uint16_t Engine::listenPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listenPort;
}
std::uint32_t Engine::fwmark() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fwmark;
}
void Engine::setBoundPort(std::uint16_t port) {
  std::lock_guard lock(impl_->mu);
  impl_->boundPort = port;
}

namespace {
// Copies the fields out, so the caller must hold mu, while the result can be used after it is
// released.
PeerStatus statusOf(const PeerState& p) {
  PeerStatus s;
  s.publicKey = p.pub;
  s.endpoint = p.endpoint;
  s.rxBytes = p.rxBytes;
  s.txBytes = p.txBytes;
  s.lastHandshake = p.lastHandshakeWall;
  s.hasCurrent = bool(p.current);
  s.hasPrevious = bool(p.previous);
  s.hasNext = bool(p.next);
  // True only while an initiation of ours is unanswered; a session waiting in `next` shows in
  // hasNext instead.
  s.handshakeInProgress = p.hs.state == noise::Handshake::State::initiationSent;
  s.queued = p.queue.size();
  s.persistentKeepalive = p.persistentKeepalive;
  return s;
}
}  // namespace

std::optional<PeerStatus> Engine::peer(const KeyBytes& publicKey) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->peers.find(publicKey);
  if (it == impl_->peers.end()) return std::nullopt;
  return statusOf(*it->second);
}

std::vector<PeerStatus> Engine::peers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<PeerStatus> out;
  out.reserve(impl_->peers.size());
  for (const auto& [key, p] : impl_->peers) out.push_back(statusOf(*p));
  return out;
}

std::optional<KeyBytes> Engine::publicKey() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->self.present) return std::nullopt;
  return impl_->self.pub;
}

}  // namespace tamsel::wg
