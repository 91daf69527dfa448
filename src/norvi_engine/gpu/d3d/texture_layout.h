// Texture layout arithmetic: how a texture lies in guest memory (sizes of
// the base level and mip chain, aligned dimensions, level counts, block
// sizes, level and subresource placement, the packed mip tail). Results
// must match the title's library bit for bit: the title writes texel data
// at these offsets and the texture reader expects the same layout.
//
// Pure functions of their arguments, the texture header words and the
// title's per-format table; callable from any thread.
#pragma once

#include <cstdint>

namespace norvi::gpu::native {

constexpr uint32_t kFormatTable = 0x82003430;  // 64 big-endian 16-bit entries

// Counting helpers with the title's definitions at 0 (no undefined
// behaviour: the leading-zero count of 0 is 32).
uint32_t Clz32(uint32_t x);
uint32_t CeilLog2(uint32_t x);   // 32 - clz(x - 1); 0 for 1
uint32_t BitCount(uint32_t x);   // floor(log2 x) + 1; 0 for 0
uint32_t Pow2(uint32_t e);       // 2^e, 0 for e > 31
inline uint32_t AlignUp(uint32_t x, uint32_t a) { return (x + a - 1) & ~(a - 1); }

// Bits per texel from the title's format table (bits 0-7 of the entry).
uint32_t BitsPerTexel(uint32_t format);
void BlockSize(uint32_t format, uint32_t* bw, uint32_t* bh);
// Row unit F in blocks (32 tiled; else by bytes per block).
uint32_t RowUnit(bool tiled, uint32_t bw, uint32_t bh, uint32_t bpp);

struct TextureSize {
  uint32_t levels = 0;
  uint32_t pitch = 0;      // texels
  uint32_t base_size = 0;  // bytes
  uint32_t mip_size = 0;   // bytes
};
TextureSize FindTextureSize(uint32_t width, uint32_t height, uint32_t depth, uint32_t levels,
                            uint32_t format, uint32_t dimension, bool tiled, bool packed,
                            uint32_t border, uint32_t pitch_bytes);
uint32_t GetMaxMipLevels(uint32_t width, uint32_t height, uint32_t depth, uint32_t border);
// Aligns the dimensions in place and returns the size in bytes.
uint32_t AlignTextureDimensions(uint32_t* width, uint32_t* height, uint32_t* depth, uint32_t bpp,
                                uint32_t format, uint32_t dimension, bool tiled);

// Header words 0-5 of a texture (the fetch constant at header + 0x1C).
struct FetchWords {
  uint32_t w[6] = {};
};
FetchWords ReadFetchWords(uint32_t texture);  // zeros for 0
void DimensionsFromFetch(const FetchWords& f, uint32_t* width, uint32_t* height, uint32_t* depth);
void TextureDimensions(uint32_t texture, uint32_t* width, uint32_t* height, uint32_t* depth);

struct MipTail {
  uint32_t offset = 0, x = 0, y = 0, z = 0;
};
MipTail MipTailOffset(uint32_t level, uint32_t width, uint32_t height, uint32_t depth,
                      uint32_t row_pitch, uint32_t slice_pitch, uint32_t format);

struct LevelLayoutResult {
  uint32_t width = 0, height = 0, depth = 0, row_pitch = 0, size = 0;
};
LevelLayoutResult LevelLayout(uint32_t texture, uint32_t level);

struct SubresourceLayoutResult {
  uint32_t address = 0, row_pitch = 0, slice_size = 0, level_size = 0, tail_offset = 0;
  uint32_t width = 0, height = 0, depth = 0;
};
SubresourceLayoutResult SubresourceLayout(uint32_t texture, uint32_t slice, uint32_t level);

uint32_t HeaderFormat(uint32_t texture);
// The resource type of a header as destruction and the descriptions see it.
uint32_t ResourceType(uint32_t resource);

}  // namespace norvi::gpu::native
