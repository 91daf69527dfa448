#include "gpu/render/texel_conversion.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NORVI_SWAP_SSSE3 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define NORVI_SWAP_NEON 1
#endif

namespace norvi::gpu {

namespace {

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

inline uint32_t Swap(uint32_t mode, uint32_t w) {
  switch (mode) {
    case 1: return ((w & 0x00FF00FFu) << 8) | ((w >> 8) & 0x00FF00FFu);
    case 2: return __builtin_bswap32(w);
    case 3: return (w << 16) | (w >> 16);
    default: return w;
  }
}

// Walks whole units from `start`; the vector path hands over its tail here.
template <uint32_t kMode>
void SwapWalk(const uint8_t* s, uint8_t* d, size_t bytes, size_t start) {
  if constexpr (kMode == 1) {
    for (size_t i = start; i + 1 < bytes; i += 2) Store16(d + i, __builtin_bswap16(Load16(s + i)));
  } else {
    for (size_t i = start; i + 3 < bytes; i += 4) Store32(d + i, Swap(kMode, Load32(s + i)));
  }
}

void SwapScalar(uint32_t mode, const uint8_t* s, uint8_t* d, size_t bytes, size_t start) {
  switch (mode & 3) {
    case 1: SwapWalk<1>(s, d, bytes, start); break;
    case 2: SwapWalk<2>(s, d, bytes, start); break;
    case 3: SwapWalk<3>(s, d, bytes, start); break;
    default:
      if (s != d && bytes > start) std::memmove(d + start, s + start, bytes - start);
      break;
  }
}

#if NORVI_SWAP_SSSE3
__attribute__((target("ssse3"))) size_t SwapBlocks(uint32_t mode, const uint8_t* s, uint8_t* d, size_t bytes) {
  __m128i shuffle;
  switch (mode) {
    case 1: shuffle = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14); break;
    case 2: shuffle = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12); break;
    default: shuffle = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13); break;
  }
  size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_shuffle_epi8(v, shuffle));
  }
  return i;
}
bool HasShuffle() { return __builtin_cpu_supports("ssse3"); }
#elif NORVI_SWAP_NEON
size_t SwapBlocks(uint32_t mode, const uint8_t* s, uint8_t* d, size_t bytes) {
  size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    const uint8x16_t v = vld1q_u8(s + i);
    uint8x16_t r;
    switch (mode) {
      case 1: r = vrev16q_u8(v); break;
      case 2: r = vrev32q_u8(v); break;
      default: r = vreinterpretq_u8_u16(vrev32q_u16(vreinterpretq_u16_u8(v))); break;
    }
    vst1q_u8(d + i, r);
  }
  return i;
}
bool HasShuffle() { return true; }
#else
size_t SwapBlocks(uint32_t, const uint8_t*, uint8_t*, size_t) { return 0; }
bool HasShuffle() { return false; }
#endif

const bool g_has_shuffle = HasShuffle();

// Field expansion to 16 bits: the nearest integer of v * 65535 / m,
// halves upward, m = 2^n - 1.
template <uint32_t kBits>
inline uint32_t To16(uint32_t v) {
  constexpr uint32_t m = (1u << kBits) - 1;
  return (v * 65535 + m / 2) / m;
}

// Expansion to 8 bits: the nearest integer of v * 255 / m, halves upward,
// m = 2^n - 1. The 16-bit kinds work on chunks of 16 texels in 16-bit
// lanes (every intermediate fits: 63 x 255 + 31 < 2^16), which the
// compiler turns into vector code; the tail goes texel by texel.
template <uint32_t kBits>
inline uint16_t Expand8(uint16_t v) {
  constexpr uint16_t m = (1u << kBits) - 1;
  return static_cast<uint16_t>((v * 255u + m / 2) / m);
}

template <typename Texel>
void Convert16(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n, Texel texel) {
  constexpr size_t kChunk = 16;
  size_t i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    uint16_t in[kChunk];
    uint32_t out[kChunk];
    std::memcpy(in, s + 2 * i, sizeof in);
    for (size_t k = 0; k < kChunk; ++k) out[k] = texel(in[k]);
    std::memcpy(d + 4 * i, out, sizeof out);
  }
  for (; i < n; ++i) Store32(d + 4 * i, texel(Load16(s + 2 * i)));
}

void Convert565(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  Convert16(s, d, n, [](uint16_t v) -> uint32_t {
    const uint32_t r = Expand8<5>(v & 31), g = Expand8<6>((v >> 5) & 63), b = Expand8<5>(v >> 11);
    return r | g << 8 | b << 16 | 0xFF000000u;
  });
}

void Convert1555(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  Convert16(s, d, n, [](uint16_t v) -> uint32_t {
    const uint32_t r = Expand8<5>(v & 31), g = Expand8<5>((v >> 5) & 31), b = Expand8<5>((v >> 10) & 31);
    return r | g << 8 | b << 16 | ((v & 0x8000u) ? 0xFF000000u : 0u);
  });
}

void Convert4444(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  // A 4-bit field expands to 8 bits as v x 17.
  Convert16(s, d, n, [](uint16_t v) -> uint32_t {
    return (v & 0xFu) * 17 | ((v >> 4) & 0xFu) * 17 << 8 | ((v >> 8) & 0xFu) * 17 << 16 |
           ((v >> 12) & 0xFu) * 17 << 24;
  });
}

inline void Store64(uint8_t* p, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t a) {
  const uint64_t v = uint64_t{c0} | uint64_t{c1} << 16 | uint64_t{c2} << 32 | uint64_t{a} << 48;
  std::memcpy(p, &v, 8);
}

void Convert2_10_10_10(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = Load32(s + 4 * i);
    Store64(d + 8 * i, To16<10>(v & 0x3FF), To16<10>((v >> 10) & 0x3FF), To16<10>((v >> 20) & 0x3FF),
            To16<2>(v >> 30));
  }
}

void Convert11_11_10(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = Load32(s + 4 * i);
    Store64(d + 8 * i, To16<11>(v & 0x7FF), To16<11>((v >> 11) & 0x7FF), To16<10>(v >> 22), 0xFFFF);
  }
}

void Convert10_11_11(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = Load32(s + 4 * i);
    Store64(d + 8 * i, To16<10>(v & 0x3FF), To16<11>((v >> 10) & 0x7FF), To16<11>(v >> 21), 0xFFFF);
  }
}

void ConvertDepthUnorm(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const float f = static_cast<float>(Load32(s + 4 * i) >> 8) / 16777215.0f;
    std::memcpy(d + 4 * i, &f, 4);
  }
}

// Inverse of the depth resolve's 24-bit float encoding: e = bits 20-23,
// m = bits 0-19. e > 0: the float with exponent e + 112 and the 20 bits as
// the top of its mantissa; e = 0: m x 2^-34 (exact in a float).
void ConvertDepthFloat(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = Load32(s + 4 * i) >> 8;
    const uint32_t e = v >> 20, m = v & 0xFFFFFu;
    uint32_t bits;
    if (e != 0) {
      bits = (e + 112) << 23 | m << 3;
    } else {
      const float f = static_cast<float>(m) * 0x1p-34f;
      std::memcpy(&bits, &f, 4);
    }
    std::memcpy(d + 4 * i, &bits, 4);
  }
}

}  // namespace

namespace detail {

void SwapEndianScalar(uint32_t mode, const void* source, void* destination, size_t bytes) {
  SwapScalar(mode & 3, static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), bytes, 0);
}

void SwapEndianVector(uint32_t mode, const void* source, void* destination, size_t bytes) {
  mode &= 3;
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(destination);
  size_t done = 0;
  if (mode != 0 && g_has_shuffle) done = SwapBlocks(mode, s, d, bytes);
  SwapScalar(mode, s, d, bytes, done);
}

bool VectorSwapAvailable() { return g_has_shuffle; }

}  // namespace detail

void SwapEndian(uint32_t mode, const void* source, void* destination, size_t bytes) {
  detail::SwapEndianVector(mode, source, destination, bytes);
}

void ConvertTexels(uint32_t kind, const void* source, void* destination, size_t count) {
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(destination);
  switch (kind) {
    case kTexel565: Convert565(s, d, count); break;
    case kTexel1555: Convert1555(s, d, count); break;
    case kTexel4444: Convert4444(s, d, count); break;
    case kTexel2_10_10_10: Convert2_10_10_10(s, d, count); break;
    case kTexel11_11_10: Convert11_11_10(s, d, count); break;
    case kTexel10_11_11: Convert10_11_11(s, d, count); break;
    case kTexelDepth24Unorm: ConvertDepthUnorm(s, d, count); break;
    case kTexelDepth24Float: ConvertDepthFloat(s, d, count); break;
    default: break;
  }
}

void DecodeBlockRow(uint32_t kind, const void* source, void* destination, size_t blocks, size_t row_pitch) {
  if (kind != kTexelCtx1) return;
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(destination);
  for (size_t b = 0; b < blocks; ++b, s += 8, d += 8) {
    const uint32_t p0 = s[0], p1 = s[1], p2 = s[2], p3 = s[3];
    // Two endpoints and their 2:1 and 1:2 blends, rounded (168 + 88 = 256).
    const uint8_t palette[4][2] = {
        {static_cast<uint8_t>(p1), static_cast<uint8_t>(p0)},
        {static_cast<uint8_t>(p3), static_cast<uint8_t>(p2)},
        {static_cast<uint8_t>((168 * p1 + 88 * p3 + 128) >> 8), static_cast<uint8_t>((168 * p0 + 88 * p2 + 128) >> 8)},
        {static_cast<uint8_t>((88 * p1 + 168 * p3 + 128) >> 8), static_cast<uint8_t>((88 * p0 + 168 * p2 + 128) >> 8)},
    };
    for (uint32_t r = 0; r < 4; ++r) {
      const uint32_t indices = s[4 + r];
      uint8_t* row = d + r * row_pitch;
      for (uint32_t t = 0; t < 4; ++t) {
        const uint8_t* c = palette[(indices >> (2 * t)) & 3];
        row[2 * t] = c[0];
        row[2 * t + 1] = c[1];
      }
    }
  }
}

}  // namespace norvi::gpu
