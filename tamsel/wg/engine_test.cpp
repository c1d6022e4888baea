// Two (or three) engines against each other on a simulated network with one injected clock:
// handshake, data both ways, rekeys, retries, expiry, keepalives, replay, cookies, roaming and
// cryptokey routing.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tamsel/wg/testnet.h"

namespace tamsel::wg {
namespace {

// The usual layout: a "site" that knows where the "edge" is, and an edge that waits for it.
struct Pair : ::testing::Test {
  TestNet net;
  Node& edge = net.add("edge", "192.0.2.1:51820", "10.9.0.1");
  Node& site = net.add("site", "198.51.100.7:40000", "10.9.0.2");
  void SetUp() override {
    TestNet::introduce(edge, site, false);
    TestNet::introduce(site, edge, true);
  }
  std::vector<std::uint8_t> fromSite(std::size_t n = 100, std::uint8_t fill = 0x11) {
    return ipv4Packet(site.inside, edge.inside, n, fill);
  }
  std::vector<std::uint8_t> fromEdge(std::size_t n = 100, std::uint8_t fill = 0x22) {
    return ipv4Packet(edge.inside, site.inside, n, fill);
  }
  // Site sends first, the handshake completes, the packet arrives.
  void connect() {
    ASSERT_EQ(net.send(site, fromSite()), Verdict::queued);
    net.pump();
    ASSERT_EQ(edge.delivered.size(), 1u);
    ASSERT_TRUE(site.status(edge).hasCurrent);
    edge.delivered.clear();
  }
};

TEST_F(Pair, HandshakeThenDataBothWays) {
  // Before any session the edge cannot reach the site: it has no endpoint.
  EXPECT_EQ(net.send(edge, fromEdge()), Verdict::noEndpoint);

  EXPECT_EQ(net.send(site, fromSite(100, 0x5a)), Verdict::queued);
  net.pump();
  ASSERT_EQ(edge.delivered.size(), 1u);
  EXPECT_EQ(edge.delivered[0], fromSite(100, 0x5a));  // padding removed, bytes intact
  // The edge learnt the site's endpoint from the handshake and flushed what it had queued.
  ASSERT_EQ(site.delivered.size(), 1u);
  EXPECT_EQ(site.delivered[0], fromEdge());
  EXPECT_EQ(edge.status(site).endpoint, site.outside);

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(net.send(edge, fromEdge(1 + 300 * i, std::uint8_t(i))), Verdict::sent);
    EXPECT_EQ(net.send(site, fromSite(1 + 200 * i, std::uint8_t(i))), Verdict::sent);
  }
  net.pump();
  ASSERT_EQ(edge.delivered.size(), 6u);
  ASSERT_EQ(site.delivered.size(), 6u);
  EXPECT_EQ(site.delivered[5], fromEdge(1201, 4));
  EXPECT_EQ(edge.delivered[5], fromSite(801, 4));
  // Exactly one handshake: one initiation and one response.
  EXPECT_EQ(net.countType(kTypeInitiation), 1u);
  EXPECT_EQ(net.countType(kTypeResponse), 1u);
  // Transport datagrams are padded to 16 bytes.
  for (const auto& d : net.log) {
    if (d.bytes[0] == kTypeTransport) {
      EXPECT_EQ((d.bytes.size() - kTransportMinLen) % 16, 0u);
    }
  }

  auto es = edge.status(site), ss = site.status(edge);
  EXPECT_GT(es.lastHandshake.count(), 0);
  EXPECT_GT(ss.lastHandshake.count(), 0);
  EXPECT_EQ(es.rxBytes, ss.txBytes);
  EXPECT_EQ(ss.rxBytes, es.txBytes);
}

// Framed now, sealed later on other threads: the counters follow the order of the encrypt calls
// (so the wire order a device keeps is the counter order), the datagrams are unreadable until
// sealed, and once sealed every one opens, in any order of sealing.
TEST_F(Pair, SealLaterKeepsCallOrderAcrossThreads) {
  connect();
  Output runs[3];
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(site.engine.encrypt(fromSite(64 + 100 * i, std::uint8_t(r * 4 + i)), runs[r], true), Verdict::sent);
  std::vector<std::uint64_t> counters;
  for (auto& out : runs) {
    EXPECT_TRUE(out.unsealed());
    for (const auto& it : out.items()) {
      std::uint64_t c = 0;
      for (int k = 7; k >= 0; --k) c = c << 8 | out.bytes(it)[8 + k];  // little-endian counter field
      counters.push_back(c);
    }
  }
  for (std::size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], counters[i - 1] + 1);

  // An unsealed datagram does not authenticate.
  Output peek;
  auto first = runs[0].bytes(runs[0].items()[0]);
  EXPECT_EQ(edge.engine.decrypt(first, site.outside, peek), Verdict::authFailed);

  std::thread a([&] { site.engine.seal(runs[2]); }), b([&] { site.engine.seal(runs[1]); });
  site.engine.seal(runs[0]);
  a.join();
  b.join();
  for (auto& out : runs) {
    EXPECT_FALSE(out.unsealed());
    net.put(site, out);
  }
  net.pump();
  ASSERT_EQ(edge.delivered.size(), 12u);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(edge.delivered[k], fromSite(64 + 100 * (k % 4), std::uint8_t(k)));
}

TEST_F(Pair, PacketsWaitInABoundedQueue) {
  net.filter = [](InFlight&) { return false; };  // nothing arrives yet
  for (int i = 0; i < 200; ++i) net.send(site, fromSite(10, std::uint8_t(i)));
  EXPECT_EQ(site.status(edge).queued, kMaxQueuedPackets);
  EXPECT_EQ(net.countType(kTypeInitiation), 0u);  // not yet pumped
  net.pump();
  EXPECT_EQ(net.countType(kTypeInitiation), 1u);  // one handshake however many packets wait
  net.filter = nullptr;
  net.log.clear();
  net.run(6s);  // the retry gets through and the queue drains: the newest packets, in order
  ASSERT_EQ(edge.delivered.size(), kMaxQueuedPackets);
  EXPECT_EQ(edge.delivered.front(), fromSite(10, std::uint8_t(200 - kMaxQueuedPackets)));
  EXPECT_EQ(edge.delivered.back(), fromSite(10, 199));
}

TEST_F(Pair, RekeyAfterTimeKeepsTrafficFlowing) {
  connect();
  net.run(119s, 1s);
  EXPECT_EQ(net.countType(kTypeInitiation), 1u);
  net.clock.t += 2s;
  EXPECT_EQ(net.send(site, fromSite()), Verdict::sent);  // still on the old session, and a rekey starts
  ASSERT_EQ(net.wire.size(), 2u);
  // The packet on the old keys arrives after the new handshake: the old session still opens it.
  std::swap(net.wire[0], net.wire[1]);
  net.pump();
  EXPECT_EQ(net.countType(kTypeInitiation), 2u);
  EXPECT_EQ(edge.delivered.size(), 1u);
  auto ss = site.status(edge);
  EXPECT_TRUE(ss.hasCurrent && ss.hasPrevious);
  EXPECT_EQ(net.send(edge, fromEdge()), Verdict::sent);
  net.pump();
  EXPECT_EQ(site.delivered.size(), 1u);
}

// Keys made ahead of the packets (prepare): the peer's static-static DH and a key pair towards it
// are ready before its first handshake message, each prepared key pair goes out in exactly one
// handshake message and is wiped when taken, a handshake with nothing prepared for the peer takes
// the spare or makes fresh keys, and prepared keys that waited too long or outlived our private
// key are wiped unused.
TEST_F(Pair, PreparedKeysServeOneMessageEach) {
  auto& si = EngineTestAccess::impl(site.engine);
  auto& ei = EngineTestAccess::impl(edge.engine);
  struct Prepared {
    bool spare, forPeer;
    KeyBytes sparePub, peerPub;
  };
  auto state = [](Engine::Impl& impl) {
    std::lock_guard lock(impl.mu);
    const PeerState& p = *impl.peers.begin()->second;
    return Prepared{impl.spare.ready, p.prepared.ready && p.prepared.withPeerReady, impl.spare.pub, p.prepared.pub};
  };
  for (Node* n : {&site, &edge}) {
    ASSERT_TRUE(n->engine.wantsPrepare()) << n->name;
    while (n->engine.prepare(1)) {
    }
    EXPECT_FALSE(n->engine.wantsPrepare()) << n->name;
  }
  {
    std::lock_guard lock(ei.mu);
    EXPECT_TRUE(ei.peers.begin()->second->keys.staticSharedReady);
  }
  const Prepared site0 = state(si), edge0 = state(ei);
  ASSERT_TRUE(site0.spare && site0.forPeer && edge0.spare && edge0.forPeer);

  connect();  // the prepared DHs make the same keys as computed ones: data flows
  std::vector<KeyBytes> sent;  // the ephemeral public key of every handshake message
  auto collect = [&] {
    sent.clear();
    for (const auto& d : net.log) {
      if (d.bytes[0] != kTypeInitiation && d.bytes[0] != kTypeResponse) continue;
      const std::size_t at = d.bytes[0] == kTypeInitiation ? 8 : 12;
      KeyBytes k;
      std::memcpy(k.data(), d.bytes.data() + at, kKeyLen);
      sent.push_back(k);
    }
  };
  collect();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], site0.peerPub);
  EXPECT_EQ(sent[1], edge0.peerPub);
  for (auto* impl : {&si, &ei}) {
    std::lock_guard lock(impl->mu);
    const PeerState& p = *impl->peers.begin()->second;
    EXPECT_FALSE(p.prepared.ready);
    EXPECT_EQ(p.prepared.priv, KeyBytes{});
    EXPECT_EQ(p.prepared.withPeer, KeyBytes{});
  }
  EXPECT_TRUE(site.engine.wantsPrepare());

  // A rekey: the site has only its spare left, the edge prepared again. Four messages, four keys.
  edge.engine.prepare();
  net.run(119s, 1s);
  net.clock.t += 2s;
  EXPECT_EQ(net.send(site, fromSite()), Verdict::sent);
  net.pump();
  collect();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], site0.sparePub);
  EXPECT_EQ(std::set<KeyBytes>(sent.begin(), sent.end()).size(), 4u);
  EXPECT_TRUE(site.status(edge).hasPrevious);
  EXPECT_FALSE(state(si).spare);

  // Prepared keys are wiped when they have waited as long as any key may, or when our key changes.
  site.engine.prepare();
  ASSERT_TRUE(state(si).spare && state(si).forPeer);
  EXPECT_LE(site.engine.nextDeadline(), net.clock.t + kZeroKeysAfter);
  net.clock.t += kZeroKeysAfter;
  Output out;
  site.engine.tick(out);
  EXPECT_FALSE(state(si).spare || state(si).forPeer);
  EXPECT_TRUE(site.engine.wantsPrepare());
  site.engine.prepare();
  ASSERT_TRUE(state(si).spare);
  ASSERT_TRUE(site.engine.set("private_key=" + keyToHex(KeyBytes{7}) + "\n"));
  EXPECT_FALSE(state(si).spare || state(si).forPeer);
  std::lock_guard lock(si.mu);
  EXPECT_FALSE(si.peers.begin()->second->keys.staticSharedReady);
}

TEST_F(Pair, RekeyAfterMessages) {
  connect();
  auto& impl = EngineTestAccess::impl(site.engine);
  {
    std::lock_guard lock(impl.mu);
    impl.peers.at(edge.pub)->current->sendCounter = kRekeyAfterMessages;
  }
  net.clock.t += 10s;  // past the rate limit of initiations
  EXPECT_EQ(net.send(site, fromSite()), Verdict::sent);
  net.pump();
  EXPECT_EQ(net.countType(kTypeInitiation), 2u);
  EXPECT_EQ(site.status(edge).hasPrevious, true);
  // The edge refuses counters at the hard limit; the site never sends at it.
  {
    std::lock_guard lock(impl.mu);
    impl.peers.at(edge.pub)->current->sendCounter = kRejectAfterMessages;
  }
  net.log.clear();
  net.clock.t += 10s;
  EXPECT_EQ(net.send(site, fromSite()), Verdict::queued);
}

TEST_F(Pair, HandshakeRetriesWithJitterThenGivesUp) {
  net.filter = [](InFlight&) { return false; };  // the edge is unreachable
  net.send(site, fromSite());
  std::vector<Time> sent;
  const Time start = net.clock.t;
  for (int i = 0; i < 120 * 100; ++i) {  // 120 s in 10 ms steps
    net.clock.t += 10ms;
    Output out;
    site.engine.tick(out);
    if (out.datagrams()) sent.push_back(net.clock.t);
  }
  sent.insert(sent.begin(), start);
  // One initiation and 18 retries, each 5 s plus up to a third of a second after the last.
  ASSERT_EQ(sent.size(), std::size_t(1 + kMaxHandshakeAttempts));
  std::set<Time> gaps;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    const auto gap = sent[i] - sent[i - 1];
    EXPECT_GE(gap, kRekeyTimeout);
    EXPECT_LE(gap, kRekeyTimeout + kRekeyJitterMax + 10ms);
    gaps.insert(gap);
  }
  EXPECT_GT(gaps.size(), 3u);  // jittered, not one fixed interval
  EXPECT_EQ(site.status(edge).queued, 0u);  // the waiting packet is dropped when it gives up
  EXPECT_FALSE(site.status(edge).handshakeInProgress);
  // New traffic starts a new handshake.
  EXPECT_EQ(net.send(site, fromSite()), Verdict::queued);
  EXPECT_EQ(net.wire.back().bytes[0], kTypeInitiation);
}

TEST_F(Pair, RejectAfterTime) {
  connect();
  // Keep a datagram made on the first session to replay later.
  net.send(site, fromSite());
  InFlight old = net.wire.back();
  net.pump();
  net.filter = [](InFlight&) { return false; };  // no new handshake can complete
  net.run(181s, 1s);
  EXPECT_EQ(net.send(site, fromSite()), Verdict::queued);  // never on keys past their lifetime
  net.filter = nullptr;
  net.wire.clear();
  old.bytes[8] ^= 0x7f;  // a fresh counter, still the old session: refused before it is opened
  EXPECT_EQ(net.deliver(old), Verdict::expired);
}

TEST_F(Pair, PassiveKeepaliveAfterReceivingData) {
  connect();
  net.send(site, fromSite());
  net.pump();
  net.log.clear();
  net.run(9s);
  EXPECT_EQ(net.log.size(), 0u);
  net.run(2s);
  ASSERT_EQ(net.log.size(), 1u);  // the edge had nothing to say: one keepalive
  EXPECT_EQ(net.log[0].bytes.size(), kTransportMinLen);
  EXPECT_EQ(site.verdicts.back(), Verdict::keepalive);
  // Only one; a quiet link stays quiet.
  net.run(60s, 1s);
  EXPECT_EQ(net.log.size(), 1u);
}

TEST_F(Pair, PersistentKeepaliveOpensAndHoldsTheSession) {
  TestNet::introduce(site, edge, true, 25);
  net.run(100ms);
  // Turning it on sends at once, and with no session that is a handshake.
  EXPECT_EQ(net.countType(kTypeInitiation), 1u);
  EXPECT_TRUE(edge.status(site).endpoint.has_value());
  EXPECT_TRUE(site.status(edge).hasCurrent);
  const std::size_t before = net.log.size();
  net.run(100s, 1s);
  std::size_t keepalives = 0;
  for (std::size_t i = before; i < net.log.size(); ++i)
    keepalives += net.log[i].from == site.outside && net.log[i].bytes.size() == kTransportMinLen;
  EXPECT_EQ(keepalives, 4u);  // every 25 s
}

TEST_F(Pair, KeysAreZeroedAfterThreeRejectTimes) {
  connect();
  net.filter = [](InFlight&) { return false; };
  net.run(3 * kRejectAfterTime - 1s, 1s);
  auto s = site.status(edge);
  EXPECT_TRUE(s.hasCurrent || s.hasPrevious);
  net.run(2s, 1s);
  for (const Node* n : {&site, &edge}) {
    auto st = n == &site ? site.status(edge) : edge.status(site);
    EXPECT_FALSE(st.hasCurrent || st.hasPrevious || st.hasNext || st.handshakeInProgress) << n->name;
  }
  auto& impl = EngineTestAccess::impl(edge.engine);
  std::lock_guard lock(impl.mu);
  EXPECT_TRUE(impl.indices.empty());
}

TEST_F(Pair, ReplayAndReorder) {
  connect();
  const std::size_t n = ReplayWindow::kSize + 200;
  net.filter = [](InFlight&) { return false; };
  for (std::size_t i = 0; i < n; ++i) net.send(site, fromSite(8, std::uint8_t(i)));
  std::vector<InFlight> sent(net.wire.begin(), net.wire.end());
  net.wire.clear();
  net.filter = nullptr;
  // Newest first, then from the back of the window: everything still inside it arrives once.
  EXPECT_EQ(net.deliver(sent[n - 1]), Verdict::delivered);
  EXPECT_EQ(net.deliver(sent[n - 1]), Verdict::replayed);
  for (std::size_t i = n - 1; i-- > 0;) {
    const bool inside = (n - 1) - i < ReplayWindow::kSize;
    EXPECT_EQ(net.deliver(sent[i]), inside ? Verdict::delivered : Verdict::replayed) << i;
  }
  for (std::size_t i = 190; i < 210; ++i) EXPECT_EQ(net.deliver(sent[i]), Verdict::replayed);
  EXPECT_EQ(edge.delivered.size(), std::size_t(ReplayWindow::kSize));
}

TEST(ReplayWindowTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> accept, refuse;  // fed in order: accept then refuse
  };
  const std::uint64_t W = ReplayWindow::kSize;
  const Case cases[] = {
      {"zero first", {0, 1, 2}, {0, 1, 2}},
      {"reorder inside", {5, 3, 4, 0, 1, 2}, {3, 5}},
      {"jump far ahead clears the old bits", {1, 2, 10 * W}, {1, 10 * W, 9 * W}},
      {"edge of the window", {W + 10, 11}, {10, 11}},
      {"word boundary", {63, 64, 65, 127, 128}, {64, 128}},
      {"limit", {kRejectAfterMessages - 1}, {kRejectAfterMessages, ~0ull}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (auto v : c.accept) EXPECT_TRUE(w.update(v)) << v;
    for (auto v : c.refuse) EXPECT_FALSE(w.update(v)) << v;
  }
}

TEST_F(Pair, InitiationReplayAndFlood) {
  connect();
  InFlight first = net.log.front();
  ASSERT_EQ(first.bytes[0], kTypeInitiation);
  const auto before = edge.status(site);
  net.clock.t += 1s;                               // past the flood limit: only the timestamp refuses it
  EXPECT_EQ(net.deliver(first), Verdict::stale);  // replayed: its timestamp is not newer
  EXPECT_TRUE(net.wire.empty());
  // Two fresh initiations within 20 ms: the second is not answered.
  net.clock.t += 6s;
  Output out;
  net.send(site, fromSite());  // queued behind nothing: sent on the session
  net.wire.clear();
  auto& impl = EngineTestAccess::impl(site.engine);
  for (int i = 0; i < 2; ++i) {
    {
      std::lock_guard lock(impl.mu);
      impl.startHandshake(*impl.peers.at(edge.pub), out, net.clock.t, true);
    }
    net.clock.t += 5ms;
    net.clock.wallBase += 1ms;
  }
  net.put(site, out);
  ASSERT_EQ(net.wire.size(), 2u);
  EXPECT_EQ(net.deliver(net.wire[0]), Verdict::handshake);
  EXPECT_EQ(net.deliver(net.wire[1]), Verdict::stale);
  EXPECT_EQ(edge.status(site).rxBytes, before.rxBytes + kInitiationLen);  // the stale ones count nothing
}

TEST_F(Pair, CookieReplyUnderLoad) {
  edge.engine.setUnderLoad(true);
  net.send(site, fromSite());
  net.pump();
  // The edge answered with a cookie only: no session, no state for the site.
  EXPECT_EQ(net.countType(kTypeCookieReply), 1u);
  EXPECT_EQ(net.countType(kTypeResponse), 0u);
  EXPECT_EQ(edge.verdicts.back(), Verdict::cookieSent);
  EXPECT_FALSE(edge.status(site).endpoint.has_value());
  EXPECT_FALSE(edge.status(site).hasNext);
  // The retry carries MAC2 from the cookie and is answered although the edge is still loaded.
  net.run(6s);
  EXPECT_EQ(net.countType(kTypeInitiation), 2u);
  EXPECT_EQ(net.countType(kTypeResponse), 1u);
  EXPECT_EQ(edge.delivered.size(), 1u);
  // A cookie is bound to the source address: from elsewhere the same retry needs a new one.
  InFlight retry = net.log[2];
  ASSERT_EQ(retry.bytes[0], kTypeInitiation);
  retry.from = ep("203.0.113.9:1");
  net.wire.clear();
  EXPECT_EQ(net.deliver(retry), Verdict::cookieSent);
  // The first cookie reply names the first initiation, which is gone; a tampered one does not open.
  InFlight stale = net.log[1];
  ASSERT_EQ(stale.bytes[0], kTypeCookieReply);
  EXPECT_EQ(net.deliver(stale), Verdict::unknownPeer);
  InFlight fresh = net.wire.front();
  net.wire.clear();
  fresh.to = site.outside;
  fresh.bytes[20] ^= 1;
  EXPECT_EQ(net.deliver(fresh), Verdict::authFailed);
}

TEST_F(Pair, InitiationFloodGetsCookiesAndSessionsGoOn) {
  connect();
  InFlight init = net.log.front();
  ASSERT_EQ(init.bytes[0], kTypeInitiation);
  const crypto::Hash mac1Key = crypto::hash({crypto::str(kLabelMac1), edge.pub});
  std::mt19937 rng(7);
  edge.engine.setUnderLoad(true);
  const auto before = edge.status(site);
  int cookies = 0, delivered = 0;
  for (int i = 0; i < 500; ++i) {
    // A forged initiation with a valid MAC1 (the edge's public key is no secret) from anywhere.
    InFlight f = init;
    for (std::size_t b = 4; b < 116; ++b) f.bytes[b] = static_cast<std::uint8_t>(rng());
    auto m = crypto::mac(mac1Key, std::span(f.bytes).first(116));
    std::memcpy(f.bytes.data() + 116, m.data(), 16);
    f.from = Endpoint{ip("203.0.113.1"), static_cast<std::uint16_t>(1000 + i)};
    Output out;
    cookies += edge.engine.decrypt(f.bytes, f.from, out) == Verdict::cookieSent && out.datagrams() == 1 &&
               out.bytes(out.items()[0]).size() == kCookieReplyLen && out.items()[0].to == f.from;
    // The established session carries on between them.
    net.send(site, fromSite(40, std::uint8_t(i)));
    net.pump();
    delivered += !edge.delivered.empty() && edge.delivered.back() == fromSite(40, std::uint8_t(i));
  }
  EXPECT_EQ(cookies, 500);
  EXPECT_EQ(delivered, 500);
  const auto after = edge.status(site);
  EXPECT_EQ(after.endpoint, before.endpoint);
  EXPECT_FALSE(after.hasNext);
  // Not under load, the same forgeries are decrypted and refused: no reply, no state.
  edge.engine.setUnderLoad(false);
  InFlight f = init;
  f.bytes[20] ^= 1;
  auto m = crypto::mac(mac1Key, std::span(f.bytes).first(116));
  std::memcpy(f.bytes.data() + 116, m.data(), 16);
  Output out;
  EXPECT_EQ(edge.engine.decrypt(f.bytes, f.from, out), Verdict::authFailed);
  EXPECT_TRUE(out.items().empty());
}

TEST_F(Pair, NextDeadlineIsWhenTimersAreDue) {
  // Driven the way a device drives it: sleep until nextDeadline, then tick.
  net.filter = [](InFlight&) { return false; };
  net.send(site, fromSite());
  const Time sent = net.clock.t;
  Time due = site.engine.nextDeadline();
  EXPECT_GE(due, sent + kRekeyTimeout);
  EXPECT_LE(due, sent + kRekeyTimeout + kRekeyJitterMax);
  net.clock.t = due - 1ms;
  Output early;
  EXPECT_EQ(site.engine.tick(early), due);
  EXPECT_TRUE(early.items().empty());
  net.clock.t = due;
  Output out;
  const Time next = site.engine.tick(out);
  EXPECT_EQ(out.datagrams(), 1u);  // the retry
  EXPECT_GE(next, due + kRekeyTimeout);
  // Turning on the persistent keepalive makes a tick due at once.
  TestNet::introduce(edge, site, false, 25);
  EXPECT_LE(edge.engine.nextDeadline(), net.clock.t);
  // An idle engine has nothing to do.
  TestNet empty;
  EXPECT_EQ(empty.add("x", "192.0.2.9:1", "10.0.0.9").engine.nextDeadline(), kNever);
}

TEST_F(Pair, SiteThatRestartsIsServedAgain) {
  connect();
  net.send(edge, fromEdge());
  net.pump();
  ASSERT_EQ(site.delivered.size(), 1u);
  const KeyBytes key = site.pub;
  const auto up = fromSite(60, 9), down = fromEdge(60, 8);
  net.clock.t += 30s;
  // The site's process starts again: the same key (same seed), no memory of the session.
  net.nodes[1] = std::make_unique<Node>("site", "198.51.100.7:40000", "10.9.0.2", net.clock, 1001);
  Node& again = *net.nodes[1];  // (the fixture's `site` is gone with the old node)
  ASSERT_EQ(again.pub, key);
  TestNet::introduce(again, edge, true);
  EXPECT_EQ(net.send(again, up), Verdict::queued);
  net.pump();
  ASSERT_EQ(edge.delivered.size(), 1u);
  EXPECT_EQ(edge.delivered[0], up);
  EXPECT_EQ(net.send(edge, down), Verdict::sent);  // on the new session
  net.pump();
  ASSERT_EQ(again.delivered.size(), 1u);
  EXPECT_EQ(again.delivered[0], down);
}

TEST_F(Pair, LoadedInitiatorAsksTheResponderForACookie) {
  site.engine.setUnderLoad(true);
  net.send(site, fromSite());
  net.pump();
  // The response came without MAC2: the site answered it with a cookie, which the edge keeps.
  EXPECT_EQ(site.verdicts.at(0), Verdict::cookieSent);
  EXPECT_EQ(edge.verdicts.at(1), Verdict::handshake);  // the cookie reply, consumed
  EXPECT_FALSE(site.status(edge).hasCurrent);
  // The retry's response carries MAC2 from that cookie and is taken although the site is loaded.
  net.run(6s);
  EXPECT_TRUE(site.status(edge).hasCurrent);
  EXPECT_EQ(edge.delivered.size(), 1u);
}

TEST_F(Pair, RoamingFollowsAuthenticatedPacketsOnly) {
  connect();
  const Endpoint moved = ep("203.0.113.50:1234");
  net.send(site, fromSite());
  InFlight d = net.wire.front();
  net.wire.clear();
  // A forged copy from another address changes nothing.
  InFlight forged = d;
  forged.from = ep("203.0.113.66:9");
  forged.bytes.back() ^= 1;
  EXPECT_EQ(net.deliver(forged), Verdict::authFailed);
  EXPECT_EQ(edge.status(site).endpoint, site.outside);
  // The genuine packet from the new address moves the endpoint; replies go there.
  d.from = moved;
  EXPECT_EQ(net.deliver(d), Verdict::delivered);
  EXPECT_EQ(edge.status(site).endpoint, moved);
  net.send(edge, fromEdge());
  EXPECT_EQ(net.wire.back().to, moved);
}

TEST(Routing, LongestPrefixAndSourceCheck) {
  TestNet net;
  Node& hub = net.add("hub", "192.0.2.1:1", "10.0.0.1");
  Node& a = net.add("a", "192.0.2.2:1", "10.1.0.1");
  Node& b = net.add("b", "192.0.2.3:1", "10.1.2.3");
  auto must = [](Status s) { ASSERT_TRUE(s) << s.error().text(); };
  must(hub.engine.set("public_key=" + a.hexPub() + "\nendpoint=" + a.outside.text() +
                      "\nallowed_ip=10.1.0.0/16\nallowed_ip=fd00::/8\n"
                      "public_key=" + b.hexPub() + "\nendpoint=" + b.outside.text() +
                      "\nallowed_ip=10.1.2.0/24\nallowed_ip=fd00:1::/32\n"));
  for (Node* n : {&a, &b}) {
    TestNet::introduce(*n, hub, true);
    must(n->engine.set("public_key=" + hub.hexPub() + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
  }
  struct Case {
    const char* dst;
    Node* want;
  };
  const Case cases[] = {{"10.1.2.3", &b}, {"10.1.2.255", &b}, {"10.1.3.1", &a}, {"10.1.255.1", &a},
                        {"10.2.0.1", nullptr}, {"fd00:1::5", &b}, {"fd00:2::5", &a}, {"fe80::1", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    IpAddr dst = ip(c.dst);
    std::vector<std::uint8_t> pkt;
    if (dst.v6) {
      pkt.assign(60, 0);
      pkt[0] = 0x60;
      pkt[5] = 20;
      std::memcpy(pkt.data() + 8, ip("fd00::1").bytes.data(), 16);
      std::memcpy(pkt.data() + 24, dst.bytes.data(), 16);
    } else {
      pkt = ipv4Packet(hub.inside, dst, 20);
    }
    const auto qa = hub.status(a).queued, qb = hub.status(b).queued;
    Output out;
    Verdict v = hub.engine.encrypt(pkt, out);
    if (!c.want) {
      EXPECT_EQ(v, Verdict::noRoute);
      continue;
    }
    EXPECT_EQ(v, Verdict::queued);
    EXPECT_EQ(hub.status(a).queued, qa + (c.want == &a));
    EXPECT_EQ(hub.status(b).queued, qb + (c.want == &b));
  }
  // Moving a prefix to another peer takes it away from the first.
  must(hub.engine.set("public_key=" + b.hexPub() + "\nallowed_ip=10.1.0.0/16\n"));
  const auto qb = hub.status(b).queued;
  Output out;
  ASSERT_EQ(hub.engine.encrypt(ipv4Packet(hub.inside, ip("10.1.9.9"), 20), out), Verdict::queued);
  EXPECT_EQ(hub.status(b).queued, qb + 1);
  EXPECT_EQ(hub.engine.get().find("allowed_ip=10.1.0.0/16\nallowed_ip=fd00::/8\npublic_key"), std::string::npos);

  // Inner sources: a may only speak for its own prefixes.
  net.wire.clear();
  net.send(a, ipv4Packet(ip("10.1.0.1"), hub.inside, 10));
  net.pump();
  ASSERT_EQ(hub.delivered.size(), 0u);  // 10.1.0.0/16 belongs to b now
  EXPECT_EQ(hub.verdicts.back(), Verdict::badSource);
  net.send(b, ipv4Packet(ip("10.1.7.7"), hub.inside, 10));
  net.send(b, ipv4Packet(ip("10.200.0.1"), hub.inside, 10));
  net.pump();
  ASSERT_EQ(hub.delivered.size(), 1u);
  EXPECT_EQ(hub.verdicts.back(), Verdict::badSource);
  // IPv6 the same way; the inner length (payload length + 40) trims the padding.
  must(b.engine.set("public_key=" + hub.hexPub() + "\nallowed_ip=fd00:9::/32\n"));
  auto v6 = [](const char* src) {
    std::vector<std::uint8_t> p(40 + 13, 0x77);
    p[0] = 0x60;
    p[4] = 0;
    p[5] = 13;
    std::memcpy(p.data() + 8, ip(src).bytes.data(), 16);
    std::memcpy(p.data() + 24, ip("fd00:9::1").bytes.data(), 16);
    return p;
  };
  net.send(b, v6("fd00:1::7"));
  net.pump();
  ASSERT_EQ(hub.delivered.size(), 2u);
  EXPECT_EQ(hub.delivered.back(), v6("fd00:1::7"));
  net.send(b, v6("fd00:2::7"));  // a's prefix
  net.pump();
  EXPECT_EQ(hub.delivered.size(), 2u);
  EXPECT_EQ(hub.verdicts.back(), Verdict::badSource);
}

TEST_F(Pair, RemovedPeerLosesItsSessions) {
  connect();
  net.send(site, fromSite());
  InFlight d = net.wire.front();
  net.wire.clear();
  ASSERT_TRUE(edge.engine.set("public_key=" + site.hexPub() + "\nremove=true\n"));
  EXPECT_EQ(net.deliver(d), Verdict::unknownPeer);
  EXPECT_FALSE(edge.engine.peer(site.pub));
  // Added again it has to shake hands anew, and then works.
  TestNet::introduce(edge, site, false);
  net.clock.t += 30s;
  net.send(site, fromSite());
  net.pump();
  EXPECT_EQ(edge.verdicts.back(), Verdict::unknownPeer);
  // The site hears nothing back and shakes hands again after 15 s.
  net.run(16s, 1s);
  EXPECT_TRUE(edge.status(site).hasCurrent);
  EXPECT_EQ(net.send(site, fromSite()), Verdict::sent);
  net.pump();
  EXPECT_EQ(edge.delivered.size(), 1u);
}

TEST_F(Pair, SimultaneousInitiationsSettle) {
  TestNet::introduce(edge, site, true);
  net.send(site, fromSite());
  net.send(edge, fromEdge());
  net.pump();
  // Each side answered the other's initiation and completed its own: both have a session at once.
  EXPECT_EQ(net.countType(kTypeInitiation), 2u);
  EXPECT_EQ(site.delivered.size(), 1u);
  EXPECT_EQ(edge.delivered.size(), 1u);
  EXPECT_EQ(net.send(site, fromSite(50, 1)), Verdict::sent);
  EXPECT_EQ(net.send(edge, fromEdge(50, 2)), Verdict::sent);
  net.pump();
  ASSERT_EQ(edge.delivered.size(), 2u);
  ASSERT_EQ(site.delivered.size(), 2u);
  EXPECT_EQ(edge.delivered.back(), fromSite(50, 1));
  EXPECT_EQ(site.delivered.back(), fromEdge(50, 2));
}

}  // namespace
}  // namespace tamsel::wg
