/*
 * Computes the frame checksum byte and prints a FrameWord as its 16-bit number.
 */
#include "remote/link/Frames.h"

#include <ostream>

namespace varlo {

uint8_t FrameChecksum(const void* bytes, int32_t count) {
  if (count <= 0) return 0;
  auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += p[i];
  // Bytes 1 and 2 sum to 3, giving 253.
  return static_cast<uint8_t>((256u - (sum & 0xFFu)) & 0xFFu);
}

std::ostream& operator<<(std::ostream& os, FrameWord v) { return os << static_cast<uint16_t>(v); }

}  // namespace varlo
