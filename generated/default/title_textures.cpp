// Test title: the textures of title_textures.h, created, locked, written tiled and unlocked.
#include "default/title_textures.h"

#include "default/d3d_title.h"
#include "rex/ppc/context.h"

extern "C" void morvex_norvi_entry_D3D_UnlockResource(PPCContext&, uint8_t*);

namespace test_title {
namespace {

// Direct3D format words (texture format in bits 0-5, endianness in 6-7,
// tiled at bit 8, signs in 9-16, the swizzle's selectors from bit 18):
// A8R8G8B8 is 8:8:8:8 swapped 8-in-32 and read (Z, Y, X, W); DXT1 is
// swapped 8-in-16 and read (X, Y, Z, W).
constexpr uint32_t kFormatA8R8G8B8 = 0x18280186u;
constexpr uint32_t kFormatDxt1 = 0x1A200152u;
constexpr uint32_t kTypeTexture = 3;

// The console's tiled layout of 32 x 32-block macro tiles: the byte offset
// of block (x, y) in a surface `pitch` blocks wide (rounded up to 32), of
// 2^log2_bpb bytes per block.
uint32_t Tiled(uint32_t x, uint32_t y, uint32_t pitch, uint32_t log2_bpb) {
  const uint32_t aligned = (pitch + 31) & ~31u;
  const uint32_t macro = ((x >> 5) + (y >> 5) * (aligned >> 5)) << (log2_bpb + 7);
  const uint32_t micro = ((x & 7) + ((y & 14) << 2)) << log2_bpb;
  const uint32_t offset = macro + ((micro & ~15u) << 1) + (micro & 15) + ((y & 1) << 4);
  return ((offset & ~511u) << 3) + ((y & 16) << 7) + ((offset & 448) << 2) + (((((y & 8) >> 2) + (x >> 3)) & 3) << 6) + (offset & 63);
}

// CreateTexture(width, height, depth, levels, usage, format, pool, type):
// one level. Locked (level 0, whole), written by `write` (the level's
// address), unlocked.
template <typename Write>
uint32_t MakeTexture(PPCContext& ctx, uint8_t* base, uint32_t width, uint32_t height, uint32_t format, Write write) {
  ctx.r3.u64 = width; ctx.r4.u64 = height; ctx.r5.u64 = 1; ctx.r6.u64 = 1; ctx.r7.u64 = 0;
  ctx.r8.u64 = format; ctx.r9.u64 = 0; ctx.r10.u64 = kTypeTexture;
  sub_820F0900(ctx, base);
  const uint32_t texture = ctx.r3.u32;
  if (texture == 0) return 0;
  // D3D_Lock2DSurface(texture, -, slice 0, level 0, locked rect, whole, flags 0):
  // the rectangle's pitch, then its address.
  const uint32_t locked = ctx.r1.u32 + 0x50;
  PPC_STORE_U32(locked, 0);
  PPC_STORE_U32(locked + 4, 0);
  ctx.r3.u64 = texture; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = 0; ctx.r7.u64 = locked; ctx.r8.u64 = 0; ctx.r9.u64 = 0;
  sub_820F1600(ctx, base);
  const uint32_t bits = PPC_LOAD_U32(locked + 4);
  if (bits != 0) write(bits);
  // D3D_UnlockResource(texture, -, no mip levels)
  ctx.r3.u64 = texture; ctx.r4.u64 = 0; ctx.r5.u64 = 0;
  morvex_norvi_entry_D3D_UnlockResource(ctx, base);
  return texture;
}

}  // namespace

void CreateTitleTextures(PPCContext& ctx, uint8_t* base) {
  PPC_STORE_U32(kCheckerTexture, 0);
  PPC_STORE_U32(kDxt1Texture, 0);
  PPC_STORE_U32(kWhiteTexture, 0);
  if (PPC_LOAD_U32(kScenarioResult + 4) == 0) return;
  ctx.r1.u64 = ctx.r1.u32 - 0x80;
  // Texels as the title stores A8R8G8B8: one big-endian word A R G B.
  const uint32_t checker = MakeTexture(ctx, base, 128, 128, kFormatA8R8G8B8, [&](uint32_t bits) {
    for (uint32_t v = 0; v < 128; ++v) {
      for (uint32_t u = 0; u < 128; ++u) {
        PPC_STORE_U32(bits + Tiled(u, v, 128, 2), ((u / 16 + v / 16) % 2 == 0) ? 0xFFFFFF00u : 0xFFFF00FFu);
      }
    }
  });
  // DXT1 blocks of 8 bytes as 16-bit big-endian units: colour 0, colour 1,
  // then the 2-bit indices.
  const uint32_t dxt1 = MakeTexture(ctx, base, 128, 128, kFormatDxt1, [&](uint32_t bits) {
    for (uint32_t by = 0; by < 32; ++by) {
      for (uint32_t bx = 0; bx < 32; ++bx) {
        const uint32_t block = bits + Tiled(bx, by, 32, 3);
        PPC_STORE_U16(block, ((bx / 4 + by / 4) % 2 == 0) ? 0xF800 : 0x001F);
        PPC_STORE_U16(block + 2, 0);
        PPC_STORE_U32(block + 4, 0);
      }
    }
  });
  const uint32_t white = MakeTexture(ctx, base, 8, 8, kFormatA8R8G8B8, [&](uint32_t bits) {
    for (uint32_t v = 0; v < 8; ++v) {
      for (uint32_t u = 0; u < 8; ++u) PPC_STORE_U32(bits + Tiled(u, v, 32, 2), 0xFFFFFFFFu);
    }
  });
  PPC_STORE_U32(kCheckerTexture, checker);
  PPC_STORE_U32(kDxt1Texture, dxt1);
  PPC_STORE_U32(kWhiteTexture, white);
  ctx.r1.u64 = ctx.r1.u32 + 0x80;
}

}  // namespace test_title
