// wgengine: CPU cost of the WireGuard engine, without sockets. Two engines in one process: an
// "edge" holding 1,000 peers (the measured one in the middle of the table, as in a real peer set)
// and a "site". Measured: encrypt + decrypt of a 1420-byte inner packet, encrypt alone, and one
// whole handshake (initiation, response, confirmation). CPU time per iteration is the cost per
// packet or per handshake; threads share one engine pair, as a device's workers would.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tamsel/wg/engine.h"
#include "tamsel/wg/engine_impl.h"

namespace tamsel::wg {

struct EngineTestAccess {
  static Engine::Impl& impl(Engine& e) { return *e.impl_; }
};

namespace {

using namespace std::chrono_literals;

class StepClock final : public Clock {
 public:
  std::atomic<std::int64_t> t{std::chrono::nanoseconds(1000s).count()};
  Time now() override { return Time(t.load()); }
  std::chrono::nanoseconds wallNow() override { return std::chrono::seconds(1'700'000'000) + Time(t.load()); }
};

KeyBytes randomKey() {
  KeyBytes k;
  randombytes_buf(k.data(), k.size());
  return k;
}
KeyBytes pubOf(const KeyBytes& priv) {
  KeyBytes p;
  crypto_scalarmult_base(p.data(), priv.data());
  return p;
}

std::vector<std::uint8_t> packet(std::size_t size, const std::uint8_t src[4], const std::uint8_t dst[4]) {
  std::vector<std::uint8_t> p(size, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[9] = 17;
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

const Endpoint kEdgeEp = *Endpoint::parse("192.0.2.1:51820");
const Endpoint kSiteEp = *Endpoint::parse("198.51.100.7:40000");
const std::uint8_t kEdgeIp[4] = {10, 9, 0, 1};
const std::uint8_t kSiteIp[4] = {10, 9, 2, 1};  // peer 500 of 1,000

struct Lab {
  StepClock clock;
  Engine edge{EngineOptions{&clock, nullptr, 1420}};
  Engine site{EngineOptions{&clock, nullptr, 1420}};
  KeyBytes edgePub, sitePub;

  Lab() {
    const KeyBytes edgePriv = randomKey(), sitePriv = randomKey();
    edgePub = pubOf(edgePriv);
    sitePub = pubOf(sitePriv);
    std::string text = "private_key=" + keyToHex(edgePriv) + "\n";
    for (int i = 0; i < 1000; ++i) {
      const KeyBytes pub = i == 500 ? sitePub : pubOf(randomKey());
      text += "public_key=" + keyToHex(pub) + "\nallowed_ip=10.9." + std::to_string(i / 250) + "." +
              std::to_string(i % 250 + 1) + "/32\n";
    }
    if (!edge.set(text)) std::abort();
    if (!site.set("private_key=" + keyToHex(sitePriv) + "\npublic_key=" + keyToHex(edgePub) +
                  "\nallowed_ip=10.9.0.0/16\nendpoint=" + kEdgeEp.text() + "\n"))
      std::abort();
    if (!handshake()) std::abort();
  }
  // site initiates, edge answers, site confirms.
  bool handshake() {
    Output a, b, c;
    {
      auto& impl = EngineTestAccess::impl(site);
      std::lock_guard lock(impl.mu);
      impl.startHandshake(*impl.peers.at(edgePub), a, clock.now(), true);
    }
    return a.datagrams() == 1 && edge.decrypt(a.bytes(a.items()[0]), kSiteEp, b) == Verdict::handshake &&
           site.decrypt(b.bytes(b.items().at(0)), kEdgeEp, c) == Verdict::handshake &&
           edge.decrypt(c.bytes(c.items().at(0)), kSiteEp, a) == Verdict::keepalive;
  }
};

Lab& lab() {
  static Lab l;
  return l;
}

void BM_EncryptDecrypt1420(benchmark::State& state) {
  Lab& L = lab();
  const auto pkt = packet(1420, kEdgeIp, kSiteIp);
  Output out, in;
  std::int64_t late = 0;
  for (auto _ : state) {
    out.clear();
    in.clear();
    if (L.edge.encrypt(pkt, out) != Verdict::sent) state.SkipWithError("not sent");
    const Verdict v = L.site.decrypt(out.bytes(out.items().back()), kEdgeEp, in);
    // With several threads a descheduled one can fall behind the replay window: counted, not fatal.
    if (v == Verdict::replayed)
      ++late;
    else if (v != Verdict::delivered)
      state.SkipWithError(verdictText(v));
  }
  state.counters["late"] = benchmark::Counter(double(late));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * pkt.size());
}
BENCHMARK(BM_EncryptDecrypt1420)->ThreadRange(1, 4)->UseRealTime();

void BM_Encrypt1420(benchmark::State& state) {
  Lab& L = lab();
  const auto pkt = packet(1420, kEdgeIp, kSiteIp);
  Output out;
  for (auto _ : state) {
    out.clear();
    if (L.edge.encrypt(pkt, out) != Verdict::sent) state.SkipWithError("not sent");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * pkt.size());
}
BENCHMARK(BM_Encrypt1420);

void BM_Handshake(benchmark::State& state) {
  Lab& L = lab();
  for (auto _ : state) {
    L.clock.t += std::chrono::nanoseconds(1s).count();  // past the responder's flood limit
    if (!L.handshake()) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake);

// Applying a configuration text that adds 1,000 peers to an empty engine (the text is built once).
void BM_Set1000Peers(benchmark::State& state) {
  std::string text = "private_key=" + keyToHex(randomKey()) + "\n";
  for (int i = 0; i < 1000; ++i)
    text += "public_key=" + keyToHex(pubOf(randomKey())) + "\nreplace_allowed_ips=true\nallowed_ip=10.9." +
            std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32\n";
  for (auto _ : state) {
    state.PauseTiming();
    auto e = std::make_unique<Engine>();
    state.ResumeTiming();
    if (!e->set(text)) state.SkipWithError("set failed");
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Set1000Peers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsel::wg

BENCHMARK_MAIN();
