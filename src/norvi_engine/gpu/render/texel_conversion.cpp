/*
 * Rewrites texel data in memory: it swaps byte order, widens packed 16-bit, 32-bit and depth
 * texels, and decodes blocks of two-channel texels. The converters load their fields in host byte
 * order, so big-endian data has to pass through SwapEndian first. Where a vector path exists it
 * handles whole 16-byte blocks and returns how far it got, and the scalar loop finishes from there
 * with the same arithmetic. The functions keep no state between calls; the one shared value is the
 * CPU check made during static initialisation.
 */
#include "gpu/render/texel_conversion.h"

#include <cstring>

#include "util/byte_order.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// On other architectures neither macro is defined; an undefined name counts as 0 in #if, which
// selects the stubs that process nothing and leave all the work to the scalar loops.
#define NORVI_X86_VECTOR 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define NORVI_ARM_VECTOR 1
#endif

namespace norvi::gpu {

namespace {

// memcpy allows any alignment, which a cast to uint32_t* would not.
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

// For 0x11223344, mode 1 swaps bytes within halves and gives 0x22114433, mode 2 reverses all four
// to 0x44332211, and mode 3 exchanges the halves to 0x33441122.
inline uint32_t Swap(uint32_t mode, uint32_t w) {
  switch (mode) {
    case 1: return ((w & 0x00FF00FFu) << 8) | ((w >> 8) & 0x00FF00FFu);
    case 2: return morvex::util::ByteSwap(w);
    case 3: return (w << 16) | (w >> 16);
    default: return w;
  }
}

// Walks whole units from `start`; the vector path hands over its tail here.
template <uint32_t kMode>
void SwapWalk(const uint8_t* s, uint8_t* d, size_t bytes, size_t start) {
  // Mode 1 steps by 2 bytes, so a trailing half word is still swapped: 6 bytes are three units.
  // Modes 2 and 3 step by 4 and leave the last 2 of 6 bytes unwritten. Adding to i instead of
  // subtracting from bytes avoids wrap-around for tiny sizes.
  if constexpr (kMode == 1) {
    for (size_t i = start; i + 1 < bytes; i += 2) Store16(d + i, morvex::util::ByteSwap(Load16(s + i)));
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
      // Mode 0 is a plain copy, skipped when done in place. memmove allows overlap, and the size
      // test keeps the subtraction from wrapping.
      if (s != d && bytes > start) std::memmove(d + start, s + start, bytes - start);
      break;
  }
}

#if NORVI_X86_VECTOR
// Compiled for SSSE3 whatever the build targets, so it may be called only when g_has_shuffle is
// true. Each shuffle entry names the source byte for that output position. A block is fully loaded
// before it is stored, so source and destination may be the same.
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
// Runs during static initialisation, possibly before the CPU model is read.
bool HasShuffle() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}
#elif NORVI_ARM_VECTOR
size_t SwapBlocks(uint32_t mode, const uint8_t* s, uint8_t* d, size_t bytes) {
  size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    const uint8x16_t v = vld1q_u8(s + i);
    uint8x16_t r;
    switch (mode) {
      case 1: r = vrev16q_u8(v); break;
      case 2: r = vrev32q_u8(v); break;
      // Viewed as 16-bit lanes, the reversal within each 32-bit word exchanges halves and leaves
      // the bytes inside them alone.
      default: r = vreinterpretq_u8_u16(vrev32q_u16(vreinterpretq_u16_u8(v))); break;
    }
    vst1q_u8(d + i, r);
  }
  return i;
}
// Advanced SIMD is part of the AArch64 baseline the compiler targets here, so there is nothing to
// detect.
bool HasShuffle() { return true; }
#else
size_t SwapBlocks(uint32_t, const uint8_t*, uint8_t*, size_t) { return 0; }
bool HasShuffle() { return false; }
#endif

// Zero before its initialiser runs, so a swap made from an earlier static initialiser takes the
// scalar path and still gives the right bytes.
const bool g_has_shuffle = HasShuffle();

// Field expansion to 16 bits: the nearest integer of v * 65535 / m,
// halves upward, m = 2^n - 1.
template <uint32_t kBits>
inline uint32_t To16(uint32_t v) {
  // For 10 bits, 512 gives (33553920 + 511) / 1023 = 32800. The widest field used is 11 bits, and
  // 2047 x 65535 still fits in 32 bits.
  constexpr uint32_t m = (1u << kBits) - 1;
  return (v * 65535 + m / 2) / m;
}

// Expansion to 8 bits: the nearest integer of v * 255 / m, halves upward,
// m = 2^n - 1. For 5- and 6-bit fields the multiply-add-shift below gives
// that value for every input (the tests check all of them), with every
// intermediate below 2^16 so that the 16-bit kinds run in 16-bit vector
// lanes.
template <uint32_t kBits>
inline uint32_t Expand8(uint32_t v) {
  static_assert(kBits == 5 || kBits == 6);
  // 16 in five bits gives (8432 + 23) >> 6 = 132, where the exact value is 131.6. The top value 31
  // gives 16360 >> 6 = 255, so full intensity is reached.
  if constexpr (kBits == 5) return (v * 527u + 23u) >> 6;
  return (v * 259u + 33u) >> 6;
}

// The lowest field lands in the lowest byte and alpha is opaque: 0xF800 becomes 0xFFFF0000. The
// top field needs no mask because v comes from a 16-bit load.
inline uint32_t Texel565(uint32_t v) {
  return Expand8<5>(v & 31) | Expand8<6>((v >> 5) & 63) << 8 | Expand8<5>(v >> 11) << 16 | 0xFF000000u;
}
inline uint32_t Texel1555(uint32_t v) {
  return Expand8<5>(v & 31) | Expand8<5>((v >> 5) & 31) << 8 | Expand8<5>((v >> 10) & 31) << 16 |
         ((v & 0x8000u) ? 0xFF000000u : 0u);
}
// A 4-bit field expands to 8 bits as v x 17.
inline uint32_t Texel4444(uint32_t v) {
  return (v & 0xFu) * 17 | ((v >> 4) & 0xFu) * 17 << 8 | ((v >> 8) & 0xFu) * 17 << 16 | ((v >> 12) & 0xFu) * 17 << 24;
}

// Eight texels at a time in 16-bit lanes: the channels are computed as in
// the per-texel forms, then red/green and blue/alpha byte pairs are
// interleaved into 32-bit texels.
#if NORVI_X86_VECTOR || NORVI_ARM_VECTOR
#if NORVI_X86_VECTOR
using Lanes = __m128i;
inline Lanes Load8(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline Lanes Splat(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
inline Lanes And(Lanes a, Lanes b) { return _mm_and_si128(a, b); }
inline Lanes Or(Lanes a, Lanes b) { return _mm_or_si128(a, b); }
inline Lanes Add(Lanes a, Lanes b) { return _mm_add_epi16(a, b); }
inline Lanes Mul(Lanes a, Lanes b) { return _mm_mullo_epi16(a, b); }
template <int kShift>
inline Lanes Shr(Lanes a) { return _mm_srli_epi16(a, kShift); }
template <int kShift>
inline Lanes Shl(Lanes a) { return _mm_slli_epi16(a, kShift); }
// The arithmetic shift copies bit 15 across the lane, giving 0xFFFF or 0. Masked with 0xFF00, that
// is the 1555 alpha of 255 or 0 without a branch.
inline Lanes SignFill(Lanes a) { return _mm_srai_epi16(a, 15); }
// Each rg lane holds red in its low byte and green in its high byte, and ba likewise. Interleaving
// the lanes puts the four bytes of each texel together, in order, over 32 bytes of output.
inline void StoreTexels(uint8_t* p, Lanes rg, Lanes ba) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(rg, ba));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi16(rg, ba));
}
#else
using Lanes = uint16x8_t;
inline Lanes Load8(const uint8_t* p) { return vreinterpretq_u16_u8(vld1q_u8(p)); }
inline Lanes Splat(uint16_t v) { return vdupq_n_u16(v); }
inline Lanes And(Lanes a, Lanes b) { return vandq_u16(a, b); }
inline Lanes Or(Lanes a, Lanes b) { return vorrq_u16(a, b); }
inline Lanes Add(Lanes a, Lanes b) { return vaddq_u16(a, b); }
inline Lanes Mul(Lanes a, Lanes b) { return vmulq_u16(a, b); }
template <int kShift>
inline Lanes Shr(Lanes a) { return vshrq_n_u16(a, kShift); }
template <int kShift>
inline Lanes Shl(Lanes a) { return vshlq_n_u16(a, kShift); }
inline Lanes SignFill(Lanes a) { return vreinterpretq_u16_s16(vshrq_n_s16(vreinterpretq_s16_u16(a), 15)); }
inline void StoreTexels(uint8_t* p, Lanes rg, Lanes ba) {
  const uint16x8x2_t z = vzipq_u16(rg, ba);
  vst1q_u8(p, vreinterpretq_u8_u16(z.val[0]));
  vst1q_u8(p + 16, vreinterpretq_u8_u16(z.val[1]));
}
#endif

template <int kBits>
inline Lanes Expand8Lanes(Lanes v) {
  if constexpr (kBits == 5) return Shr<6>(Add(Mul(v, Splat(527)), Splat(23)));
  return Shr<6>(Add(Mul(v, Splat(259)), Splat(33)));
}

template <uint32_t kKind>
size_t Convert16Lanes(const uint8_t* s, uint8_t* d, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const Lanes v = Load8(s + 2 * i);
    Lanes rg, ba;
    if constexpr (kKind == kTexel4444) {
      const Lanes x17 = Splat(17), nibble = Splat(0xF);
      rg = Or(Mul(And(v, nibble), x17), Shl<8>(Mul(And(Shr<4>(v), nibble), x17)));
      // The shift by 12 leaves just the top nibble, so that channel needs no mask.
      ba = Or(Mul(And(Shr<8>(v), nibble), x17), Shl<8>(Mul(Shr<12>(v), x17)));
    } else {
      const Lanes five = Splat(31);
      const Lanes r = Expand8Lanes<5>(And(v, five));
      if constexpr (kKind == kTexel565) {
        rg = Or(r, Shl<8>(Expand8Lanes<6>(And(Shr<5>(v), Splat(63)))));
        ba = Or(Expand8Lanes<5>(Shr<11>(v)), Splat(0xFF00));
      } else {
        rg = Or(r, Shl<8>(Expand8Lanes<5>(And(Shr<5>(v), five))));
        ba = Or(Expand8Lanes<5>(And(Shr<10>(v), five)), And(SignFill(v), Splat(0xFF00)));
      }
    }
    StoreTexels(d + 4 * i, rg, ba);
  }
  return i;
}
#else
template <uint32_t kKind>
size_t Convert16Lanes(const uint8_t*, uint8_t*, size_t) {
  return 0;
}
#endif

// Source and destination must not overlap, as __restrict promises; the output is twice the size of
// the input. Of 19 texels, the lanes convert 16 and the loop the last 3.
template <uint32_t kKind>
void Convert16(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = Convert16Lanes<kKind>(s, d, n); i < n; ++i) {
    const uint32_t v = Load16(s + 2 * i);
    Store32(d + 4 * i, kKind == kTexel565 ? Texel565(v) : kKind == kTexel1555 ? Texel1555(v) : Texel4444(v));
  }
}

// Packs four 16-bit channels, c0 lowest, into one 8-byte texel.
inline void Store64(uint8_t* p, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t a) {
  const uint64_t v = uint64_t{c0} | uint64_t{c1} << 16 | uint64_t{c2} << 32 | uint64_t{a} << 48;
  std::memcpy(p, &v, 8);
}

void Convert2_10_10_10(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = Load32(s + 4 * i);
    // The 2-bit alpha expands to 0, 21845, 43690 or 65535.
    Store64(d + 8 * i, To16<10>(v & 0x3FF), To16<10>((v >> 10) & 0x3FF), To16<10>((v >> 20) & 0x3FF),
            To16<2>(v >> 30));
  }
}

void Convert11_11_10(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = Load32(s + 4 * i);
    // The 10-bit field is at the top here, while Convert10_11_11 has it at the bottom. Neither
    // source has alpha, so both write 0xFFFF.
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
    // Depth is in the upper 24 bits and the low byte is dropped. A 24-bit integer is exact in a
    // float, and 0xFFFFFF divides to exactly 1.0.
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
      // e = 15 with m = 0 gives exponent 127, which is 1.0. The smallest value here, e = 1 with m
      // = 0, is 2^-14, just one step above the largest value of the e = 0 branch.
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
  // Mode 0 must not reach SwapBlocks, whose default case would exchange halves. For 22 bytes in
  // mode 2, the block takes 16, the scalar loop 4, and the last 2 stay unwritten.
  if (mode != 0 && g_has_shuffle) done = SwapBlocks(mode, s, d, bytes);
  SwapScalar(mode, s, d, bytes, done);
}

bool VectorSwapAvailable() { return g_has_shuffle; }

}  // namespace detail

void SwapEndian(uint32_t mode, const void* source, void* destination, size_t bytes) {
  detail::SwapEndianVector(mode, source, destination, bytes);
}

// The 16-bit and depth kinds write 4 bytes per texel, the three packed colour kinds 8, and the
// destination must have room for that. An unknown kind writes nothing.
void ConvertTexels(uint32_t kind, const void* source, void* destination, size_t count) {
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(destination);
  switch (kind) {
    case kTexel565: Convert16<kTexel565>(s, d, count); break;
    case kTexel1555: Convert16<kTexel1555>(s, d, count); break;
    case kTexel4444: Convert16<kTexel4444>(s, d, count); break;
    case kTexel2_10_10_10: Convert2_10_10_10(s, d, count); break;
    case kTexel11_11_10: Convert11_11_10(s, d, count); break;
    case kTexel10_11_11: Convert10_11_11(s, d, count); break;
    case kTexelDepth24Unorm: ConvertDepthUnorm(s, d, count); break;
    case kTexelDepth24Float: ConvertDepthFloat(s, d, count); break;
    default: break;
  }
}

// Each 8-byte block becomes 4x4 texels of 2 bytes, so a block fills 8 bytes in each of four rows.
// row_pitch is in bytes and must be at least 8 x blocks, or the rows overwrite each other.
void DecodeBlockRow(uint32_t kind, const void* source, void* destination, size_t blocks, size_t row_pitch) {
  if (kind != kTexelCtx1) return;
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(destination);
  for (size_t b = 0; b < blocks; ++b, s += 8, d += 8) {
    // Bytes 0-1 and 2-3 are the two endpoints. The palette stores each pair reversed, so the first
    // output byte of a texel comes from the odd source bytes.
    const uint32_t p0 = s[0], p1 = s[1], p2 = s[2], p3 = s[3];
    // Two endpoints and their 2:1 and 1:2 blends, rounded (168 + 88 = 256).
    const uint8_t palette[4][2] = {
        {static_cast<uint8_t>(p1), static_cast<uint8_t>(p0)},
        {static_cast<uint8_t>(p3), static_cast<uint8_t>(p2)},
        {static_cast<uint8_t>((168 * p1 + 88 * p3 + 128) >> 8), static_cast<uint8_t>((168 * p0 + 88 * p2 + 128) >> 8)},
        {static_cast<uint8_t>((88 * p1 + 168 * p3 + 128) >> 8), static_cast<uint8_t>((88 * p0 + 168 * p2 + 128) >> 8)},
    };
    for (uint32_t r = 0; r < 4; ++r) {
      // One index byte per row, two bits per texel, lowest bits leftmost: 0xE4 selects palette
      // entries 0, 1, 2, 3 from left to right.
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
