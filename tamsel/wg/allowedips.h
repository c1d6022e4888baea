// Cryptokey routing: which peer an inner address belongs to. Prefixes of both families, longest
// match wins; one prefix belongs to one peer at a time (inserting it for another peer moves it).
// Per family a hash map per prefix length in use, probed from the longest length down.
#pragma once
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tamsel/wg/engine.h"

namespace tamsel::wg {

struct Prefix {
  IpAddr addr;  // masked to `bits`
  std::uint8_t bits = 0;
  static std::optional<Prefix> parse(std::string_view text);  // "10.0.0.1/32", "fd00::/8"
  std::string text() const;
  bool operator==(const Prefix&) const = default;
};

template <class PeerT>
class AllowedIps {
 public:
  // Returns the peer that held the prefix before, if another.
  PeerT* insert(const Prefix& p, PeerT* peer) {
    auto& fam = family(p.addr.v6);
    auto& map = fam.byLen[p.bits];
    if (map.empty()) fam.addLength(p.bits);
    auto [it, fresh] = map.try_emplace(key(p.addr), peer);
    PeerT* old = fresh ? nullptr : it->second;
    it->second = peer;
    return old == peer ? nullptr : old;
  }
  void erase(const Prefix& p) {
    auto& fam = family(p.addr.v6);
    auto& map = fam.byLen[p.bits];
    if (map.erase(key(p.addr)) && map.empty()) fam.dropLength(p.bits);
  }
  PeerT* lookup(const IpAddr& a) const {
    const auto& fam = family(a.v6);
    for (std::uint8_t len : fam.lengths) {
      const auto& map = fam.byLen[len];
      auto it = map.find(key(mask(a, len)));
      if (it != map.end()) return it->second;
    }
    return nullptr;
  }
  void clear() {
    v4_ = {};
    v6_ = {};
  }

  static IpAddr mask(IpAddr a, std::uint8_t bits) {
    const std::size_t n = a.size();
    for (std::size_t i = 0; i < n; ++i) {
      const int keep = int(bits) - int(8 * i);
      if (keep >= 8) continue;
      a.bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
    }
    return a;
  }

 private:
  struct Key {
    std::uint64_t hi, lo;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.hi * 0x9e3779b97f4a7c15ull ^ k.lo); }
  };
  static Key key(const IpAddr& a) {
    Key k{0, 0};
    for (int i = 0; i < 8; ++i) k.hi = k.hi << 8 | a.bytes[i];
    for (int i = 8; i < 16; ++i) k.lo = k.lo << 8 | a.bytes[i];
    return k;
  }
  struct Family {
    std::unordered_map<Key, PeerT*, KeyHash> byLen[129];
    std::vector<std::uint8_t> lengths;  // in use, longest first
    void addLength(std::uint8_t len) {
      auto it = lengths.begin();
      while (it != lengths.end() && *it > len) ++it;
      lengths.insert(it, len);
    }
    void dropLength(std::uint8_t len) { std::erase(lengths, len); }
  };
  Family& family(bool v6) { return v6 ? v6_ : v4_; }
  const Family& family(bool v6) const { return v6 ? v6_ : v4_; }
  Family v4_, v6_;
};

}  // namespace tamsel::wg
