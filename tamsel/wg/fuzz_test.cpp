// Randomised bad input: mutated copies of every message type, random datagrams and mutated
// configuration texts. Nothing may crash, be delivered, be answered or change any state.
#include <gtest/gtest.h>

#include "tamsel/wg/testnet.h"

namespace tamsel::wg {
namespace {

// Joins the configuration text with each peer's session flags and queue length, so comparing two
// snapshots shows a change in either.
std::string snapshot(const Engine& e) {
  std::string s = e.get();
  for (const auto& p : e.peers())
    s += std::to_string(p.hasCurrent) + std::to_string(p.hasPrevious) + std::to_string(p.hasNext) +
         std::to_string(p.handshakeInProgress) + std::to_string(p.queued) + "\n";
  return s;
}

// Works on its own copy, so the sample stays intact for later rounds. The input must not be empty,
// because positions are drawn modulo its size.
std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> m, std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:  // flip one bit
      m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:  // overwrite a few bytes
      // A draw can repeat the byte already there and leave an exact copy. The samples have all
      // been on the wire before, so such a copy must be refused as a replay.
      for (int i = 0, n = 1 + rng() % 4; i < n; ++i) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      break;
    case 2:  // truncate
      // The new length is 0 to size - 1, so the result can be empty.
      m.resize(rng() % m.size());
      break;
    case 3:  // extend
      for (int i = 0, n = 1 + rng() % 40; i < n; ++i) m.push_back(static_cast<std::uint8_t>(rng()));
      break;
    case 4:  // another type, same body
      // Draws 0 to 5, one value beyond the WireGuard types 1 to 4 at either end. The flip below
      // changes the message even when the same type is drawn.
      m[0] = static_cast<std::uint8_t>(rng() % 6);
      m[rng() % m.size()] ^= 0x80;
      break;
    default:  // random bytes of a message's length
      for (auto& b : m) b = static_cast<std::uint8_t>(rng());
  }
  return m;
}

TEST(Fuzz, MutatedPacketsChangeNothing) {
  TestNet net;
  Node& edge = net.add("edge", "192.0.2.1:51820", "10.9.0.1");
  Node& site = net.add("site", "198.51.100.7:40000", "10.9.0.2");
  TestNet::introduce(edge, site, false);
  TestNet::introduce(site, edge, true);
  // Collect one of every message type: a cookie round, a handshake, data and a keepalive.
  edge.engine.setUnderLoad(true);
  net.send(site, ipv4Packet(site.inside, edge.inside, 64));
  net.pump();
  // Must be off before the mutations start: under load an initiation whose MAC1 is still valid,
  // say with only MAC2 damaged, would earn a cookie reply and break the empty output check.
  edge.engine.setUnderLoad(false);
  // Long enough for the retry, due 5 s plus jitter after the first initiation, to complete the
  // handshake.
  net.run(6s);
  net.send(edge, ipv4Packet(edge.inside, site.inside, 300));
  net.pump();
  // The site has received data and has nothing to send, so its passive keepalive falls due within
  // these 11 s.
  net.run(11s);
  std::vector<InFlight> samples;
  for (std::uint8_t t = kTypeInitiation; t <= kTypeTransport; ++t)
    for (const auto& d : net.log)
      if (d.bytes[0] == t) samples.push_back(d);
  ASSERT_GE(samples.size(), 5u);

  // The clock stands still from here until the snapshots are compared, so no timer can account for
  // a difference.
  const std::string edgeBefore = snapshot(edge.engine), siteBefore = snapshot(site.engine);
  const auto deliveredBefore = edge.delivered.size() + site.delivered.size();
  std::mt19937 rng(12345);
  for (int i = 0; i < 50000; ++i) {
    const InFlight& s = samples[rng() % samples.size()];
    auto bytes = mutate(s.bytes, rng);
    if (bytes.empty()) bytes.push_back(0);
    Endpoint from = rng() % 2 ? s.from : Endpoint{ip("203.0.113.1"), static_cast<std::uint16_t>(rng())};
    Node& to = *net.at(s.to);
    Output out;
    Verdict v = to.engine.decrypt(bytes, from, out);
    ASSERT_TRUE(out.items().empty()) << verdictText(v);
    ASSERT_NE(v, Verdict::delivered);
    ASSERT_NE(v, Verdict::keepalive);
    ASSERT_NE(v, Verdict::handshake) << i;
  }
  EXPECT_EQ(snapshot(edge.engine), edgeBefore);
  EXPECT_EQ(snapshot(site.engine), siteBefore);
  EXPECT_EQ(edge.delivered.size() + site.delivered.size(), deliveredBefore);
  // And the session still works.
  net.send(site, ipv4Packet(site.inside, edge.inside, 10));
  net.pump();
  EXPECT_EQ(edge.delivered.back(), ipv4Packet(site.inside, edge.inside, 10));
}

TEST(Fuzz, MutatedConfigurationText) {
  FakeClock clock;
  SeededRandom random(3);
  Engine e(EngineOptions{&clock, &random});
  const std::string good = "private_key=" + std::string(64, '1') + "\nlisten_port=51820\nfwmark=3\n"
                           "public_key=" + std::string(64, '2') + "\npreshared_key=" + std::string(64, '3') +
                           "\nendpoint=[2001:db8::7]:4500\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=10.9.0.2/32\nallowed_ip=fd00::/64\n"
                           "protocol_version=1\npublic_key=" + std::string(64, '4') + "\nupdate_only=true\n"
                           "remove=true\n";
  ASSERT_TRUE(e.set(good));
  const std::string alphabet = "=\n/:[]abcdef0123456789_.-xyz \r\t";
  std::mt19937 rng(99);
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string t = good;
    for (int k = 0, n = 1 + rng() % 3; k < n; ++k) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: t.erase(at, 1 + rng() % 8);
      }
    }
    // Taken anew each round, because an accepted mutation, such as another hex digit in a key,
    // changes the engine for later rounds.
    const std::string before = e.get();
    auto s = e.set(t);
    if (s) continue;
    ++refused;
    // A refused text must apply nothing, even when the lines before the bad one were valid.
    ASSERT_EQ(e.get(), before) << t;
    // The error quotes a line of the text.
    const std::string& msg = s.error().text();
    // Searching backwards from position 0 can match only there, so this tests the prefix.
    ASSERT_EQ(msg.rfind("configuration line \"", 0), 0u) << msg;
  }
  // Over half must be refused, or the checks above would have run too rarely.
  EXPECT_GT(refused, 2000);
}

}  // namespace
}  // namespace tamsel::wg
