// Texture fetch words, level layout and untiling addresses: where each
// level of a guest texture lies in guest physical memory (levels in a fixed
// order, small levels packed into a shared mip tail, 32 x 32 macro tiles).
//
// Pure arithmetic, callable from the render thread (TextureGuestExtent
// keeps a memo table that only the render thread touches; everything else
// is safe on any thread).
#pragma once

#include <cstdint>

namespace norvi::gpu {

namespace d3d {
// A guest texture fetch constant as stored (device block slot or texture
// header at +0x1C): six big-endian words.
struct TextureFetchConstant {
  uint8_t bytes[24];
};
static_assert(sizeof(TextureFetchConstant) == 24);
}  // namespace d3d

// The six fetch words in host order. Fields (bit numbers per word):
//   w0  0-1 type (2 texture)  2-9 four 2-bit signs  10-18 clamp u/v/w
//       22-30 pitch / 32  31 tiled
//   w1  0-5 format  6-7 endian  10 stacked  12-31 base page
//   w2  size: 1D 0-23 width-1; 2D/cube 0-12, 13-25, 26-31 (layers-1);
//       3D 0-10, 11-21, 22-31
//   w3  1-12 swizzle  13-18 exponent adjust  19-24 filters  25-27 aniso
//       31 border
//   w4  2-5 min mip, 6-9 max mip, 12-21 LOD bias
//   w5  0-1 border colour  9-10 dimension (0 1D, 1 2D, 2 3D, 3 cube)
//       11 packed mips  12-31 mip page
struct TextureFetch {
  uint32_t w[6] = {};

  static TextureFetch FromGuest(const d3d::TextureFetchConstant& constant);
  // Texture headers hold virtual addresses in w1 and w5: they become
  // physical ones (the device's fetch constants already hold those).
  static TextureFetch FromHeader(const d3d::TextureFetchConstant& constant);

  uint32_t Type() const { return w[0] & 3; }
  bool Tiled() const { return (w[0] >> 31) != 0; }
  uint32_t Pitch32() const { return (w[0] >> 22) & 0x1FF; }
  uint32_t Format() const { return w[1] & 0x3F; }
  uint32_t Endian() const { return (w[1] >> 6) & 3; }
  bool Stacked() const { return ((w[1] >> 10) & 1) != 0; }
  uint32_t BasePage() const { return w[1] >> 12; }
  bool Border() const { return (w[3] >> 31) != 0; }
  uint32_t MaxMip() const { return (w[4] >> 6) & 0xF; }
  uint32_t Dimension() const { return (w[5] >> 9) & 3; }
  bool PackedMips() const { return ((w[5] >> 11) & 1) != 0; }
  uint32_t MipPage() const { return w[5] >> 12; }

  // Texels with border; depth is layers (2D, cube) or slices (3D).
  void Size(uint32_t& width, uint32_t& height, uint32_t& depth) const;
};

struct TextureLevelLayout {
  uint32_t page = 0;        // address >> 12 of the level's block
  uint32_t offset = 0;      // bytes from that page
  uint32_t pitch = 0;       // texels
  uint32_t rows = 0;        // texels
  uint32_t depth = 0;       // slices
  uint32_t slice_size = 0;  // bytes, a multiple of 4096
  bool packed = false;      // the level lies in a mip tail
  uint32_t x = 0, y = 0;    // blocks, inside the tail
  uint32_t z = 0;
};

uint32_t FormatBitsPerPixel(uint32_t format);
void FormatBlockSize(uint32_t format, uint32_t& width, uint32_t& height);

TextureLevelLayout GetTextureLevelLayout(const TextureFetch& fetch, uint32_t level);
void GetTextureDataSizes(const TextureFetch& fetch, uint32_t& base_bytes, uint32_t& mip_bytes);
// pages[0]/bytes[0]: the base range; pages[1]/bytes[1]: the mip range (page
// 0 without mip bytes). Render thread only (memoised).
void TextureGuestExtent(const TextureFetch& fetch, uint32_t pages[2], uint32_t bytes[2]);

// Byte offset of block (x, y[, z]) in a tiled surface; coordinates, pitch
// and height in blocks, `log2_bpb` = log2 of bytes per block.
uint32_t TiledOffset2D(uint32_t x, uint32_t y, uint32_t pitch, uint32_t log2_bpb);
uint32_t TiledOffset3D(uint32_t x, uint32_t y, uint32_t z, uint32_t pitch, uint32_t height, uint32_t log2_bpb);

}  // namespace norvi::gpu
