// For tests and benchmarks: two stacks wired back to back in memory, so that what one sends the
// other receives, optionally losing or reordering packets on the way.
#pragma once
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "tamsel/netstack/netstack.h"

namespace tamsel::netstack::testing {

struct LinkOptions {
  double loss = 0;       // probability that a packet is dropped
  bool reorder = false;  // every so often a packet is held back and sent after the next one
  int mtu = kDefaultMTU;
};

class Link {
 public:
  Link(std::vector<asio::ip::address> a, std::vector<asio::ip::address> b, LinkOptions o = {}) : o_(o) {
    stacks_[0] = make(std::move(a), 0);
    stacks_[1] = make(std::move(b), 1);
  }
  ~Link() {
    for (auto& s : stacks_)
      if (s) s->Close();
  }
  Stack& a() { return *stacks_[0]; }
  Stack& b() { return *stacks_[1]; }
  // Ends one stack early (its peer's packets to it are dropped from then on).
  void closeA() { stacks_[0]->Close(); }
  uint64_t dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  // Bytes of the packets that side 0 (a) or 1 (b) sent, headers included.
  uint64_t sent(int side) {
    std::lock_guard lk(mu_);
    return sent_[side];
  }

 private:
  std::unique_ptr<Stack> make(std::vector<asio::ip::address> addrs, int side) {
    Options opts;
    opts.addresses = std::move(addrs);
    opts.mtu = o_.mtu;
    opts.packetOut = [this, side](std::span<const uint8_t> pkt) { deliver(side, pkt); };
    auto s = Stack::New(std::move(opts));
    if (!s) throw std::runtime_error(s.error().msg);
    return std::move(*s);
  }
  void deliver(int from, std::span<const uint8_t> pkt) {
    Stack& to = *stacks_[1 - from];
    std::vector<uint8_t> later;
    {
      std::lock_guard lk(mu_);
      sent_[from] += pkt.size();
      if (o_.loss == 0 && !o_.reorder) {
        to.input(pkt);
        return;
      }
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < o_.loss) {
        ++dropped_;
        return;
      }
      auto& held = held_[from];
      if (o_.reorder && held.empty() && rng_() % 8 == 0) {
        held.assign(pkt.begin(), pkt.end());
        return;
      }
      later.swap(held);
    }
    to.input(pkt);
    if (!later.empty()) to.input(later);
  }

  LinkOptions o_;
  std::mutex mu_;  // guards rng_, held_, dropped_
  std::mt19937 rng_{12345};
  std::vector<uint8_t> held_[2];
  uint64_t dropped_ = 0;
  uint64_t sent_[2] = {0, 0};
  std::unique_ptr<Stack> stacks_[2];
};

}  // namespace tamsel::netstack::testing
