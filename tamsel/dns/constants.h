// Time limits of the resolver.
#pragma once
#include <chrono>

namespace tamsel::dns {

// A question is sent again when no answer came within the try's time limit, which doubles with
// each round over the servers; with one server: 2 s, then 4 s, so a lookup ends within 6 s,
// inside a direct dial's 8 s.
inline constexpr auto kTryTimeout = std::chrono::milliseconds(2000);
inline constexpr int kTries = 2;

}  // namespace tamsel::dns
