// The Internet checksum sum that lwIP uses for every header and payload (see checksum.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

namespace tamsel::netstack {

// The one's-complement sum of data read as 16-bit words in memory order, folded, not inverted.
uint16_t internetSum(const void* data, size_t len);

}  // namespace tamsel::netstack
