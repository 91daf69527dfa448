// Guest vertex elements and type words for tests, built field by field
// from their guest layout (big-endian element, bit positions of the word).
#pragma once

#include <cstdint>

#include "host_vertex_layout.h"
#include "util/byte_order.h"

namespace norvi::gpu::testing {

// Type word: format bits 0-5, variant 6-7, signed 8, integer 9, swizzle
// selectors x, y, z, w at 10, 13, 16, 19.
inline uint32_t VertexType(uint32_t format, bool is_signed, bool integer, uint32_t x, uint32_t y, uint32_t z,
                           uint32_t w, uint32_t variant = 0) {
  return format | variant << 6 | (is_signed ? 1u << 8 : 0u) | (integer ? 1u << 9 : 0u) | x << 10 | y << 13 |
         z << 16 | w << 19;
}

inline GuestVertexElement VertexElement(uint16_t stream, uint16_t offset, uint32_t type, uint8_t usage,
                                        uint8_t index) {
  GuestVertexElement e{};
  morvex::util::StoreBE16(e.bytes, stream);
  morvex::util::StoreBE16(e.bytes + 2, offset);
  morvex::util::StoreBE32(e.bytes + 4, type);
  e.bytes[9] = usage;
  e.bytes[10] = index;
  return e;
}

}  // namespace norvi::gpu::testing
