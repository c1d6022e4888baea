// The sliding window of received counters (RFC 6479): a ring of 64-bit words; moving the window
// forward clears whole words, so each packet costs O(1) however far the counter jumps.
#pragma once
#include <array>
#include <cstdint>

#include "tamsel/wg/constants.h"

namespace tamsel::wg {

class ReplayWindow {
 public:
  static constexpr std::size_t kWords = kReplayWindowBits / 64;
  // Counters this far behind the newest are always refused.
  static constexpr std::uint64_t kSize = (kWords - 1) * 64;

  // Would `counter` be accepted? (No change.)
  bool check(std::uint64_t counter) const {
    if (counter >= kRejectAfterMessages) return false;
    if (counter > last_ || !any_) return true;
    if (last_ - counter >= kSize) return false;
    return !(words_[(counter >> 6) % kWords] & (1ull << (counter & 63)));
  }

  // Accepts and records `counter`, or refuses it (no change).
  bool update(std::uint64_t counter) {
    if (!check(counter)) return false;
    if (!any_ || counter > last_) {
      const std::uint64_t from = any_ ? last_ >> 6 : (counter >> 6) - 1;
      const std::uint64_t to = counter >> 6;
      const std::uint64_t n = to - from < kWords ? to - from : kWords;
      for (std::uint64_t i = 1; i <= n; ++i) words_[(from + i) % kWords] = 0;
      last_ = counter;
      any_ = true;
    }
    words_[(counter >> 6) % kWords] |= 1ull << (counter & 63);
    return true;
  }

 private:
  std::array<std::uint64_t, kWords> words_{};
  std::uint64_t last_ = 0;
  bool any_ = false;
};

}  // namespace tamsel::wg
