// Test fixture: engines on a simulated network with one fake clock. Each node has an outside
// endpoint and a tunnel address; `pump` carries datagrams between nodes (through an optional
// filter that may drop, keep or rewrite them) until nothing is in flight.
#pragma once
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tamsel/wg/engine.h"
#include "tamsel/wg/engine_impl.h"

namespace tamsel::wg {

using namespace std::chrono_literals;

struct EngineTestAccess {
  static Engine::Impl& impl(Engine& e) { return *e.impl_; }
};

class FakeClock final : public Clock {
 public:
  Time t = 1000s;
  std::chrono::nanoseconds wallBase = std::chrono::seconds(1'700'000'000);
  Time now() override { return t; }
  std::chrono::nanoseconds wallNow() override { return wallBase + t; }
};

class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : gen_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(gen_());
  }

 private:
  std::mt19937_64 gen_;
};

// An IPv4/UDP packet with a recognisable payload.
inline std::vector<std::uint8_t> ipv4Packet(const IpAddr& src, const IpAddr& dst, std::size_t payload,
                                            std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> p(28 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  std::memset(p.data() + 4, 0, 4);
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  std::memcpy(p.data() + 12, src.bytes.data(), 4);
  std::memcpy(p.data() + 16, dst.bytes.data(), 4);
  return p;
}

inline IpAddr ip(const char* s) { return *IpAddr::parse(s); }
inline Endpoint ep(const char* s) { return *Endpoint::parse(s); }

struct Node {
  std::string name;
  Endpoint outside;
  IpAddr inside;
  SeededRandom random;
  Engine engine;
  KeyBytes priv{}, pub{};
  std::vector<std::vector<std::uint8_t>> delivered;  // inner packets handed to the stack
  std::vector<Verdict> verdicts;                     // of every datagram it decrypted

  Node(std::string n, const char* out, const char* in, Clock& clock, std::uint64_t seed)
      : name(std::move(n)), outside(ep(out)), inside(ip(in)), random(seed),
        engine(EngineOptions{&clock, &random, 1420}) {
    random.fill(priv);
    priv[0] &= 248;
    priv[31] = (priv[31] & 127) | 64;
    crypto_scalarmult_base(pub.data(), priv.data());
    EXPECT_TRUE(engine.set("private_key=" + keyToHex(priv) + "\n"));
  }
  std::string hexPub() const { return keyToHex(pub); }
  PeerStatus status(const Node& other) const { return *engine.peer(other.pub); }
};

struct InFlight {
  Endpoint from, to;
  std::vector<std::uint8_t> bytes;
};

class TestNet {
 public:
  FakeClock clock;
  std::vector<std::unique_ptr<Node>> nodes;
  std::deque<InFlight> wire;
  std::vector<InFlight> log;  // every datagram that went on the wire
  // Returns false to drop a datagram; may rewrite it.
  std::function<bool(InFlight&)> filter;

  Node& add(const char* name, const char* outside, const char* inside) {
    nodes.push_back(std::make_unique<Node>(name, outside, inside, clock, 1000 + nodes.size()));
    return *nodes.back();
  }
  // `a` knows `b` (and, with `withEndpoint`, where to reach it).
  static void introduce(Node& a, const Node& b, bool withEndpoint, int keepalive = 0) {
    std::string text = "public_key=" + b.hexPub() + "\nallowed_ip=" + b.inside.text() + "/32\n";
    if (withEndpoint) text += "endpoint=" + b.outside.text() + "\n";
    if (keepalive) text += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
    auto s = a.engine.set(text);
    ASSERT_TRUE(s) << s.error().text();
  }

  void put(const Node& src, Output& out) {
    for (const auto& it : out.items()) {
      if (it.kind != Output::Kind::datagram) continue;
      auto b = out.bytes(it);
      wire.push_back(InFlight{src.outside, it.to, {b.begin(), b.end()}});
    }
    out.clear();
  }
  Node* at(const Endpoint& e) {
    for (auto& n : nodes)
      if (n->outside == e) return n.get();
    return nullptr;
  }
  // Delivers one datagram; what the receiver sends back goes on the wire.
  Verdict deliver(InFlight d) {
    Node* n = at(d.to);
    if (!n) return Verdict::noRoute;
    Output out;
    Verdict v = n->engine.decrypt(d.bytes, d.from, out);
    n->verdicts.push_back(v);
    for (const auto& it : out.items())
      if (it.kind == Output::Kind::packet) {
        auto b = out.bytes(it);
        n->delivered.emplace_back(b.begin(), b.end());
      }
    put(*n, out);
    return v;
  }
  void pump(int limit = 1000) {
    while (!wire.empty() && limit-- > 0) {
      InFlight d = std::move(wire.front());
      wire.pop_front();
      log.push_back(d);
      if (filter && !filter(d)) continue;
      deliver(std::move(d));
    }
  }
  Verdict send(Node& n, const std::vector<std::uint8_t>& pkt) {
    Output out;
    Verdict v = n.engine.encrypt(pkt, out);
    put(n, out);
    return v;
  }
  void tickAll() {
    for (auto& n : nodes) {
      Output out;
      n->engine.tick(out);
      put(*n, out);
    }
  }
  // Advances time in steps, running every node's due timers and the network as it goes.
  void run(std::chrono::nanoseconds d, std::chrono::nanoseconds step = 100ms) {
    const Time end = clock.t + d;
    while (clock.t < end) {
      clock.t = std::min(end, clock.t + step);
      tickAll();
      pump();
    }
  }
  std::size_t countType(std::uint8_t type) const {
    std::size_t n = 0;
    for (const auto& d : log) n += !d.bytes.empty() && d.bytes[0] == type;
    return n;
  }
};

}  // namespace tamsel::wg
