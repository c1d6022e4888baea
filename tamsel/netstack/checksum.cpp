// The Internet checksum sum (RFC 1071), eight bytes at a time: what lwIP's lwip_standard_chksum
// computes 16 bits per step (stack.cpp puts this one in its place).
#include <cstdint>
#include <cstring>

#include "tamsel/netstack/checksum.h"

namespace tamsel::netstack {

uint16_t internetSum(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Each 32-bit half adds less than 2^32: the 64-bit sum cannot overflow below 2^31 words.
  uint64_t sum = 0;
  for (; len >= 8; p += 8, len -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    sum += (w & 0xffffffffu) + (w >> 32);
  }
  if (len >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len == 1) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);  // the first byte of a 16-bit word in memory
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace tamsel::netstack
