// Several threads on one engine pair, as a device's workers would run them: encrypting and
// decrypting both ways while another thread removes and re-adds the peer and runs the timers.
// Sessions vanish under running ciphers; under ASan a keypair freed too early shows up here.
#include <gtest/gtest.h>

#include <thread>

#include "tamsel/wg/testnet.h"

namespace tamsel::wg {
namespace {

// A clock that one thread moves while the others read it.
class SharedClock final : public Clock {
 public:
  std::atomic<std::int64_t> t{std::chrono::nanoseconds(1000s).count()};
  Time now() override { return Time(t.load()); }
  std::chrono::nanoseconds wallNow() override { return std::chrono::seconds(1'700'000'000) + now(); }
};

TEST(Concurrency, TrafficWhilePeersChange) {
  SharedClock clock;
  Node edge("edge", "192.0.2.1:51820", "10.9.0.1", clock, 1);
  Node site("site", "198.51.100.7:40000", "10.9.0.2", clock, 2);
  TestNet::introduce(edge, site, false);
  TestNet::introduce(site, edge, true);

  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0}, dropped{0};
  // Datagrams go straight to the other engine, and its answers (handshake responses,
  // keepalives, flushed queues) straight back, a few rounds deep.
  std::function<void(Node&, Node&, Output&, int)> carry = [&](Node& from, Node& to, Output& out, int depth) {
    for (const auto& it : out.items()) {
      if (it.kind != Output::Kind::datagram) continue;
      Output in;
      Verdict v = to.engine.decrypt(out.bytes(it), from.outside, in);
      (v == Verdict::delivered ? delivered : dropped)++;
      for (const auto& r : in.items()) {
        if (r.kind == Output::Kind::packet) {
          EXPECT_EQ(in.bytes(r).size(), 1328u);
        }
      }
      if (depth > 0) carry(to, from, in, depth - 1);
    }
  };
  auto traffic = [&](Node& from, Node& to, int n) {
    Output out;
    const auto pkt = ipv4Packet(from.inside, to.inside, 1300);
    for (int i = 0; i < n && !stop; ++i) {
      out.clear();
      from.engine.encrypt(pkt, out);
      carry(from, to, out, 3);
    }
  };
  std::vector<std::thread> workers;
  workers.emplace_back(traffic, std::ref(site), std::ref(edge), 200000);
  workers.emplace_back(traffic, std::ref(site), std::ref(edge), 200000);
  workers.emplace_back(traffic, std::ref(edge), std::ref(site), 200000);
  std::thread churn([&] {
    const std::string remove = "public_key=" + site.hexPub() + "\nremove=true\n";
    const std::string add = "public_key=" + site.hexPub() + "\nallowed_ip=10.9.0.2/32\nendpoint=" +
                            site.outside.text() + "\n";
    for (int i = 0; !stop && i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock.t += std::chrono::nanoseconds(6s).count();  // past every rate limit of handshakes
      EXPECT_TRUE(edge.engine.set(i % 2 ? add : remove));
      Output out;
      edge.engine.tick(out);
      site.engine.tick(out);
    }
  });
  churn.join();
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_GT(delivered.load(), 0);
  // The peer was added last: after all that, both directions work again.
  clock.t += std::chrono::nanoseconds(6s).count();
  stop = false;
  // (Packets queued during the churn may arrive with them.)
  int before = delivered;
  traffic(edge, site, 1);
  EXPECT_GE(delivered - before, 1);
  before = delivered;
  traffic(site, edge, 1);
  EXPECT_GE(delivered - before, 1);
  EXPECT_GT(dropped.load(), 0);
}

}  // namespace
}  // namespace tamsel::wg
