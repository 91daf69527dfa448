/*
 * Turns guest vertices into the interleaved layout of a host vertex stream, undoing the guest's
 * byte order on the way. ConvertVertices first tries ConvertWholeStream, which serves streams of
 * identical layout with one copy or word swap, and otherwise runs ConvertGeneral. That one works
 * in batches, writing element after element into a stack buffer and then copying the batch out.
 * Elements marked for conversion become four floats; the others are copied as swapped words.
 * Endian mode, number kind and format are template arguments or are chosen before the vertex
 * loops, so the loops do not branch on them.
 */
#include "gpu/render/vertex_conversion.h"

#include <algorithm>
#include <cstring>

#include "gpu/render/texel_conversion.h"
#include "gpu/tuning.h"
#include "util/byte_order.h"

namespace norvi::gpu {

namespace {

namespace ff = fetch_format;

// Holds one batch of host vertices; a host vertex is at most 23 x 16
// bytes, so a batch has at least 44.
constexpr uint32_t kScratchBytes = 16384;

// Mode 1 swaps the bytes within each 16-bit half, 2 reverses all four, 3 exchanges the halves, 0
// changes nothing. 0x11223344 becomes 0x22114433, 0x44332211 and 0x33441122 for modes 1 to 3.
template <uint32_t kMode>
inline uint32_t SwapWord(uint32_t w) {
  if constexpr (kMode == 1) return ((w & 0x00FF00FFu) << 8) | ((w >> 8) & 0x00FF00FFu);
  if constexpr (kMode == 2) return morvex::util::ByteSwap(w);
  if constexpr (kMode == 3) return (w << 16) | (w >> 16);
  return w;
}

// The copy allows any alignment of `p`, which guest offsets and strides need not provide.
inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline float Bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// IEEE half to single; denormals survive, infinities and NaNs keep their
// mantissa.
inline float Half(uint32_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1F;
  const uint32_t mantissa = h & 0x3FF;
  if (exponent == 0) {
    // No implicit leading one here: the value is mantissa x 2^-24, so 0x0001 gives 2^-24. Zero
    // takes this path too and keeps its sign.
    const float m = static_cast<float>(mantissa) * 0x1p-24f;
    return sign ? -m : m;
  }
  if (exponent == 31) return Bits(sign | 0x7F800000u | mantissa << 13);
  // 112 is the difference of the exponent biases, 127 - 15, and 13 that of the mantissa widths, 23
  // - 10. 0x3C00 has exponent 15, which becomes 127: 1.0.
  return Bits(sign | (exponent + 112) << 23 | mantissa << 13);
}

// Field decoding. U: zero-extended, S: sign-extended field of n bits.
template <uint32_t kBits>
inline uint32_t U(uint32_t w, uint32_t shift) {
  // Needs fewer than 32 bits, since a shift by 32 is undefined; whole words go through Word32.
  return (w >> shift) & ((1u << kBits) - 1);
}
template <uint32_t kBits>
inline int32_t S(uint32_t w, uint32_t shift) {
  // Moves the field to the top of the word, then shifts it down arithmetically so that its sign
  // bit fills the rest. Ten bits at 20 go left by 2 and right by 22; 0x3FF gives -1.
  return static_cast<int32_t>(w << (32 - kBits - shift)) >> (32 - kBits);
}
// Normalised: unsigned / (2^n - 1); signed / (2^(n-1) - 1), not below -1.
template <uint32_t kBits>
inline float UNorm(uint32_t v) {
  return static_cast<float>(v) / static_cast<float>((1u << kBits) - 1);
}
template <uint32_t kBits>
inline float SNorm(int32_t v) {
  // The most negative value has no positive partner: for 8 bits 127 gives 1.0, but -128 / 127 is
  // about -1.008 and is held at -1.
  return std::max(static_cast<float>(v) / static_cast<float>((1u << (kBits - 1)) - 1), -1.0f);
}

// How a fixed-point field becomes a float: the first two scale it to a unit range, the last two
// keep the integer's value.
enum class Num { kUNorm, kSNorm, kUInt, kSInt };

template <uint32_t kBits, Num kNum>
inline float Field(uint32_t w, uint32_t shift) {
  if constexpr (kNum == Num::kUNorm) return UNorm<kBits>(U<kBits>(w, shift));
  if constexpr (kNum == Num::kSNorm) return SNorm<kBits>(S<kBits>(w, shift));
  if constexpr (kNum == Num::kUInt) return static_cast<float>(U<kBits>(w, shift));
  return static_cast<float>(S<kBits>(w, shift));
}

// A whole 32-bit word: scaled by powers of two, not by 2^32 - 1.
template <Num kNum>
inline float Word32(uint32_t w) {
  // 0x80000000 gives 0.5. 0xFFFFFFFF rounds to 2^32 as a float and so gives exactly 1.0.
  if constexpr (kNum == Num::kUNorm) return static_cast<float>(w) * 0x1p-32f;
  if constexpr (kNum == Num::kSNorm) return std::max(static_cast<float>(static_cast<int32_t>(w)) * 0x1p-31f, -1.0f);
  // A float holds 24 significant bits, so larger integers are rounded.
  if constexpr (kNum == Num::kUInt) return static_cast<float>(w);
  return static_cast<float>(static_cast<int32_t>(w));
}

// Swizzles with a loop of their own (no table lookups per vertex).
enum class Swizzle { kAny, kXyzw, kZyxw };

// The loop itself, for a swizzle fixed at compile time. Each vertex writes 16 bytes at `dst`,
// whatever the guest format, so a converted element needs that much room in the host stride.
template <uint32_t kMode, uint32_t kWords, Swizzle kSwizzle, typename Decode>
void ConvertLoop(const uint8_t* src, uint32_t guest_stride, uint32_t k, uint8_t* dst, uint32_t host_stride,
                 const uint8_t sel[4], Decode decode) {
  const uint8_t s0 = sel[0], s1 = sel[1], s2 = sel[2], s3 = sel[3];
  for (uint32_t v = 0; v < k; ++v, src += guest_stride, dst += host_stride) {
    uint32_t w[kWords];
    for (uint32_t i = 0; i < kWords; ++i) w[i] = SwapWord<kMode>(LoadWord(src + 4 * i));
    // Set anew for each vertex, so components a format lacks read as 0, 0, 0, 1: a two-component
    // format yields (x, y, 0, 1). Entries 4 and 5 are the constants for the swizzle, and a decoder
    // must leave them alone.
    float t[6] = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f};
    decode(w, t);
    if constexpr (kSwizzle == Swizzle::kXyzw) {
      std::memcpy(dst, t, 16);
    } else if constexpr (kSwizzle == Swizzle::kZyxw) {
      const float out[4] = {t[2], t[1], t[0], t[3]};
      std::memcpy(dst, out, 16);
    } else {
      const float out[4] = {t[s0], t[s1], t[s2], t[s3]};
      std::memcpy(dst, out, 16);
    }
  }
}

// The loop over a batch's vertices for one element: read kWords swapped
// words, decode into c0..c3, apply the swizzle through the six-entry table
// (c0, c1, c2, c3, 0.0, 1.0).
template <uint32_t kMode, uint32_t kWords, typename Decode>
void ConvertLoop(const uint8_t* src, uint32_t guest_stride, uint32_t k, uint8_t* dst, uint32_t host_stride,
                 const uint8_t sel[4], Decode decode) {
  // Tested once per call rather than per vertex. The two patterns with a loop of their own are the
  // identity and the exchange of the first and third component.
  if (sel[0] == 0 && sel[1] == 1 && sel[2] == 2 && sel[3] == 3) {
    ConvertLoop<kMode, kWords, Swizzle::kXyzw>(src, guest_stride, k, dst, host_stride, sel, decode);
  } else if (sel[0] == 2 && sel[1] == 1 && sel[2] == 0 && sel[3] == 3) {
    ConvertLoop<kMode, kWords, Swizzle::kZyxw>(src, guest_stride, k, dst, host_stride, sel, decode);
  } else {
    ConvertLoop<kMode, kWords, Swizzle::kAny>(src, guest_stride, k, dst, host_stride, sel, decode);
  }
}

// Each case fixes the number of guest words read per vertex and the decoder for them. Fields are
// counted from the low bit of the word after the endian swap. Float formats ignore `kNum`.
template <uint32_t kMode, Num kNum>
void ConvertFormat(uint32_t format, const uint8_t* src, uint32_t gs, uint32_t k, uint8_t* dst, uint32_t hs,
                   const uint8_t sel[4]) {
  switch (format) {
    case ff::k8_8_8_8:
      // As a loop over the four bytes, so that the divisions run side by side.
      return ConvertLoop<kMode, 1>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        for (uint32_t c = 0; c < 4; ++c) t[c] = Field<8, kNum>(w[0], 8 * c);
      });
    case ff::k2_10_10_10:
      return ConvertLoop<kMode, 1>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        t[0] = Field<10, kNum>(w[0], 0), t[1] = Field<10, kNum>(w[0], 10), t[2] = Field<10, kNum>(w[0], 20);
        // The signed two-bit field is not divided.
        if constexpr (kNum == Num::kSNorm) {
          // The field runs from -2 to 1, so only -2 is changed by the limit.
          t[3] = std::max(static_cast<float>(S<2>(w[0], 30)), -1.0f);
        } else {
          t[3] = Field<2, kNum>(w[0], 30);
        }
      });
    case ff::k10_11_11:  // named from the top: the 11-bit fields are low
      return ConvertLoop<kMode, 1>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        t[0] = Field<11, kNum>(w[0], 0), t[1] = Field<11, kNum>(w[0], 11), t[2] = Field<10, kNum>(w[0], 22);
      });
    case ff::k11_11_10:
      return ConvertLoop<kMode, 1>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        // Here the 10-bit field is the low one, so the others start at bits 10 and 21 and the last
        // ends at bit 31.
        t[0] = Field<10, kNum>(w[0], 0), t[1] = Field<11, kNum>(w[0], 10), t[2] = Field<11, kNum>(w[0], 21);
      });
    case ff::k16_16:
      return ConvertLoop<kMode, 1>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        t[0] = Field<16, kNum>(w[0], 0), t[1] = Field<16, kNum>(w[0], 16);
      });
    case ff::k16_16_16_16:
      return ConvertLoop<kMode, 2>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        t[0] = Field<16, kNum>(w[0], 0), t[1] = Field<16, kNum>(w[0], 16);
        t[2] = Field<16, kNum>(w[1], 0), t[3] = Field<16, kNum>(w[1], 16);
      });
    case ff::k16_16_Float:
      return ConvertLoop<kMode, 1>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        t[0] = Half(w[0] & 0xFFFF), t[1] = Half(w[0] >> 16);
      });
    case ff::k16_16_16_16_Float:
      return ConvertLoop<kMode, 2>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        t[0] = Half(w[0] & 0xFFFF), t[1] = Half(w[0] >> 16), t[2] = Half(w[1] & 0xFFFF), t[3] = Half(w[1] >> 16);
      });
    case ff::k32:
      return ConvertLoop<kMode, 1>(src, gs, k, dst, hs, sel,
                                   [](const uint32_t* w, float* t) { t[0] = Word32<kNum>(w[0]); });
    case ff::k32_32:
      return ConvertLoop<kMode, 2>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        t[0] = Word32<kNum>(w[0]), t[1] = Word32<kNum>(w[1]);
      });
    case ff::k32_32_32_32:
      return ConvertLoop<kMode, 4>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        for (int i = 0; i < 4; ++i) t[i] = Word32<kNum>(w[i]);
      });
    case ff::k32_Float:
      return ConvertLoop<kMode, 1>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) { t[0] = Bits(w[0]); });
    case ff::k32_32_Float:
      return ConvertLoop<kMode, 2>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        t[0] = Bits(w[0]), t[1] = Bits(w[1]);
      });
    case ff::k32_32_32_Float:
      return ConvertLoop<kMode, 3>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        t[0] = Bits(w[0]), t[1] = Bits(w[1]), t[2] = Bits(w[2]);
      });
    case ff::k32_32_32_32_Float:
      return ConvertLoop<kMode, 4>(src, gs, k, dst, hs, sel, [](const uint32_t* w, float* t) {
        for (int i = 0; i < 4; ++i) t[i] = Bits(w[i]);
      });
    default: {
      // Not produced by the layout; reads nothing.
      static constexpr float kDefault[4] = {0.0f, 0.0f, 0.0f, 1.0f};
      // The defaults still go through the swizzle and all `k` vertices are written, so the batch
      // buffer holds defined values for this element.
      for (uint32_t v = 0; v < k; ++v, dst += hs) {
        const float t[6] = {kDefault[0], kDefault[1], kDefault[2], kDefault[3], 0.0f, 1.0f};
        const float out[4] = {t[sel[0]], t[sel[1]], t[sel[2]], t[sel[3]]};
        std::memcpy(dst, out, 16);
      }
      return;
    }
  }
}

template <uint32_t kMode>
void ConvertElement(const HostVertexElement& e, const uint8_t* src, uint32_t gs, uint32_t k, uint8_t* dst,
                    uint32_t hs) {
  uint8_t sel[4];
  // Selectors 6 and above become 4, the constant 0.0, which keeps the lookups inside the six-entry
  // table.
  for (int i = 0; i < 4; ++i) sel[i] = e.type.swizzle[i] >= 6 ? 4 : e.type.swizzle[i];
  // `integer` decides between plain values and normalised ones, `is_signed` between the two forms
  // of each.
  const Num num = e.type.integer ? (e.type.is_signed ? Num::kSInt : Num::kUInt)
                                 : (e.type.is_signed ? Num::kSNorm : Num::kUNorm);
  switch (num) {
    case Num::kUNorm: return ConvertFormat<kMode, Num::kUNorm>(e.type.format, src, gs, k, dst, hs, sel);
    case Num::kSNorm: return ConvertFormat<kMode, Num::kSNorm>(e.type.format, src, gs, k, dst, hs, sel);
    case Num::kUInt: return ConvertFormat<kMode, Num::kUInt>(e.type.format, src, gs, k, dst, hs, sel);
    case Num::kSInt: return ConvertFormat<kMode, Num::kSInt>(e.type.format, src, gs, k, dst, hs, sel);
  }
}

// Words move as integers, so float bit patterns, NaNs included, change only by the swap.
template <uint32_t kMode, uint32_t kWords>
void CopyLoop(const uint8_t* src, uint32_t gs, uint32_t k, uint8_t* dst, uint32_t hs) {
  for (uint32_t v = 0; v < k; ++v, src += gs, dst += hs) {
    for (uint32_t i = 0; i < kWords; ++i) {
      const uint32_t w = SwapWord<kMode>(LoadWord(src + 4 * i));
      std::memcpy(dst + 4 * i, &w, 4);
    }
  }
}

template <uint32_t kMode>
void CopyElement(uint32_t words, const uint8_t* src, uint32_t gs, uint32_t k, uint8_t* dst, uint32_t hs) {
  switch (words) {
    case 1: return CopyLoop<kMode, 1>(src, gs, k, dst, hs);
    case 2: return CopyLoop<kMode, 2>(src, gs, k, dst, hs);
    case 3: return CopyLoop<kMode, 3>(src, gs, k, dst, hs);
    default: return CopyLoop<kMode, 4>(src, gs, k, dst, hs);
  }
}

// An element without conversion is copied as host_size / 4 words, held between 1 and 4: a size of
// 12 copies three. `swap_halves` matters on this path only.
template <uint32_t kMode>
void ConvertBatch(const HostVertexElement& e, const uint8_t* src, uint32_t gs, uint32_t k, uint8_t* dst,
                  uint32_t hs) {
  if (e.convert) {
    ConvertElement<kMode>(e, src, gs, k, dst, hs);
  } else {
    // Swapped halves: exchanging the 16-bit halves composes with the mode
    // as mode XOR 3.
    const uint32_t words = std::clamp(e.host_size / 4, 1u, 4u);
    // Mode 2 turns 0x11223344 into 0x44332211, and exchanging the halves gives 0x22114433, which
    // is mode 1 = 2 XOR 3. Likewise mode 3 cancels out to a plain copy.
    switch (kMode ^ (e.swap_halves ? 3u : 0u)) {
      case 0: return CopyElement<0>(words, src, gs, k, dst, hs);
      case 1: return CopyElement<1>(words, src, gs, k, dst, hs);
      case 2: return CopyElement<2>(words, src, gs, k, dst, hs);
      default: return CopyElement<3>(words, src, gs, k, dst, hs);
    }
  }
}

// The word walk as byte moves, which compilers vectorise without a byte
// shuffle instruction.
template <uint32_t kMode>
void SwapWordsScalar(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t words) {
  // The four constants are the source positions of destination bytes 0 to 3: 1,0,3,2 for mode 1;
  // 3,2,1,0 for mode 2; 2,3,0,1 for mode 3. Mode 0 has no pattern here and is handled before the
  // call. `__restrict` demands that source and destination do not overlap.
  constexpr uint32_t a = kMode == 1 ? 1 : kMode == 2 ? 3 : 2;
  constexpr uint32_t b = kMode == 1 ? 0 : kMode == 2 ? 2 : 3;
  constexpr uint32_t c = kMode == 1 ? 3 : kMode == 2 ? 1 : 0;
  constexpr uint32_t e = kMode == 1 ? 2 : kMode == 2 ? 0 : 1;
  for (size_t i = 0; i < 4 * words; i += 4) {
    dst[i] = src[i + a];
    dst[i + 1] = src[i + b];
    dst[i + 2] = src[i + c];
    dst[i + 3] = src[i + e];
  }
}

}  // namespace

namespace detail {

// Handles the stream only if guest and host bytes differ by nothing but the endian swap: equal
// strides in whole words, equal offsets, no conversion and no exchanged halves. All checks come
// before the first write, so after false the destination is untouched. Bytes between elements are
// carried over as well.
bool ConvertWholeStream(const HostVertexStream& stream, const uint8_t* source, uint32_t guest_stride,
                        uint32_t count, uint32_t endian_mode, uint8_t* destination) {
  if (guest_stride % 4 != 0 || guest_stride != stream.stride) return false;
  for (const HostVertexElement& e : stream.elements) {
    if (e.convert || e.swap_halves || e.host_offset != e.guest_offset) return false;
  }
  // Widened before multiplying, so a large stream does not wrap at 32 bits.
  const size_t n = size_t{count} * guest_stride;
  const uint32_t mode = endian_mode & 3;
  if (mode == 0) {
    // memcpy must not be given null pointers even for zero bytes, hence the test.
    if (n != 0) std::memcpy(destination, source, n);
    return true;
  }
  // The vector swap passes the CPU enhancement gate only; the word walk
  // gives the same bytes.
  if (quelm::norvi_gpu::Latched().neon_swap) {
    // `n` is a multiple of 4, since the stride is.
    SwapEndian(mode, source, destination, n);
    return true;
  }
  switch (mode) {
    case 1: SwapWordsScalar<1>(source, destination, n / 4); break;
    case 2: SwapWordsScalar<2>(source, destination, n / 4); break;
    default: SwapWordsScalar<3>(source, destination, n / 4); break;
  }
  return true;
}

// The path for any layout. Reads start at each element's guest offset and advance by the guest
// stride; writes use the host offset and stride. Nothing is written for no vertices or a zero host
// stride, which would otherwise divide by zero below.
void ConvertGeneral(const HostVertexStream& stream, const uint8_t* source, uint32_t guest_stride, uint32_t count,
                    uint32_t endian_mode, uint8_t* destination) {
  const uint32_t hs = stream.stride;
  if (hs == 0 || count == 0) return;
  alignas(16) uint8_t scratch[kScratchBytes];
  // A stride of 48 gives batches of 341 vertices, so 1000 vertices run as 341, 341 and 318. The
  // stride must not exceed the scratch size.
  const uint32_t batch = std::max(1u, kScratchBytes / hs);
  const uint32_t mode = endian_mode & 3;
  for (uint32_t first = 0; first < count; first += batch) {
    const uint32_t k = std::min(batch, count - first);
    const uint8_t* base = source + size_t{first} * guest_stride;
    // Each element fills its own column of the batch, so the scratch is ready to copy only after
    // the last one.
    for (const HostVertexElement& e : stream.elements) {
      const uint8_t* src = base + e.guest_offset;
      uint8_t* dst = scratch + e.host_offset;
      switch (mode) {
        case 0: ConvertBatch<0>(e, src, guest_stride, k, dst, hs); break;
        case 1: ConvertBatch<1>(e, src, guest_stride, k, dst, hs); break;
        case 2: ConvertBatch<2>(e, src, guest_stride, k, dst, hs); break;
        default: ConvertBatch<3>(e, src, guest_stride, k, dst, hs); break;
      }
    }
    // Upload memory receives each batch as one sequential copy.
    std::memcpy(destination + size_t{first} * hs, scratch, size_t{k} * hs);
  }
}

}  // namespace detail

// The destination needs count x stream.stride bytes and must not overlap the source. Only the low
// two bits of `endian_mode` count on either path.
void ConvertVertices(const HostVertexStream& stream, const uint8_t* source, uint32_t guest_stride, uint32_t count,
                     uint32_t endian_mode, uint8_t* destination) {
  if (detail::ConvertWholeStream(stream, source, guest_stride, count, endian_mode, destination)) return;
  detail::ConvertGeneral(stream, source, guest_stride, count, endian_mode, destination);
}

}  // namespace norvi::gpu
