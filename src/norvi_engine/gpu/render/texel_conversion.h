// Texel conversion and endian swap: the CPU side of reading guest texture
// rows and index data. Guest data is big-endian and uses packed formats the
// host cannot sample; these widen them after the fetch constant's swap.
//
// Pure functions; any thread. Pointers are the caller's to size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvi::gpu {

// The conversion byte of TextureFormatInfo: what the upload does with a
// row of guest texels after the endian swap.
enum TexelConversion : uint8_t {
  kTexelUnsupported = 0,   // nothing is written
  kTexelCopy = 1,          // the caller copies
  kTexel565 = 2,           // 16-bit 5:6:5 -> RGBA8
  kTexel1555 = 3,          // 16-bit 1:5:5:5 -> RGBA8
  kTexel4444 = 4,          // 16-bit 4:4:4:4 -> RGBA8
  kTexel2_10_10_10 = 5,    // 32-bit -> RGBA16 unorm
  kTexel11_11_10 = 6,      // 32-bit, 11:11:10 texture layout -> RGBA16 unorm
  kTexel10_11_11 = 7,      // 32-bit, 10:11:11 texture layout -> RGBA16 unorm
  kTexelDepth24Unorm = 8,  // 24-bit unorm depth + 8-bit stencil -> float
  kTexelCtx1 = 9,          // 8-byte CTX1 blocks -> 4 x 4 two-byte texels (DecodeBlockRow)
  // 24-bit float depth + stencil -> float. The words are written by the
  // depth resolve's float encoding (exponent - 112 in bits 20-23 of the
  // depth, 20 mantissa bits; below 2^-14 the depth x 2^34), so they are
  // decoded by its inverse rather than read as unorm.
  kTexelDepth24Float = 10,
};

// Applies endian mode `mode` (only its low two bits count: 0 none, 1 8in16,
// 2 8in32, 3 16in32) to `bytes` bytes. Source and destination are the same
// buffer or do not overlap. Trailing bytes that make no whole unit (word for
// modes 2 and 3, 16-bit unit for mode 1) are not written; mode 0 copies all
// bytes (nothing in place).
void SwapEndian(uint32_t mode, const void* source, void* destination, size_t bytes);

// Converts `count` texels of `kind` (read as host little-endian values,
// after the swap). Kinds 0, 1, 9 and unknown kinds write nothing. Source and
// destination must not overlap.
void ConvertTexels(uint32_t kind, const void* source, void* destination, size_t count);

// Kind 9 only: decodes `blocks` consecutive CTX1 blocks; texel row r of a
// block goes to destination + r * row_pitch, block b at byte 8b of each row.
void DecodeBlockRow(uint32_t kind, const void* source, void* destination, size_t blocks, size_t row_pitch);

namespace detail {
// The two SwapEndian paths, for tests and benchmarks: the word walk, and
// the 16-byte vector path (which falls back to the walk where the host has
// no byte shuffle).
void SwapEndianScalar(uint32_t mode, const void* source, void* destination, size_t bytes);
void SwapEndianVector(uint32_t mode, const void* source, void* destination, size_t bytes);
bool VectorSwapAvailable();
}  // namespace detail

}  // namespace norvi::gpu
