// CPU reference of the guest's 32-bit depth-stencil word a depth resolve writes, from the encoding rules.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace norvi::gpu::testing {

// 24-bit unorm depth (round to nearest) or the 20e4 float (exponent - 112
// in bits 20-23 above 20 mantissa bits; below 2^-14 as depth x 2^34), the
// stencil in the low byte.
inline uint32_t EncodeDepthReference(float d, uint32_t s, bool float24) {
  uint32_t v;
  if (float24) {
    const float c = std::fmin(std::fmax(d, 0.0f), 1.9999998807907104f);
    if (c < 6.103515625e-05f) {
      v = static_cast<uint32_t>(c * 17179869184.0f);
    } else {
      uint32_t b;
      std::memcpy(&b, &c, 4);
      v = (((b >> 23) - 112u) << 20) | ((b >> 3) & 0xFFFFFu);
    }
  } else {
    v = static_cast<uint32_t>(std::fmin(std::fmax(d, 0.0f), 1.0f) * 16777215.0f + 0.5f);
  }
  return (v << 8) | (s & 0xFF);
}

}  // namespace norvi::gpu::testing
