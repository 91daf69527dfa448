#include "texture_layout.h"

#include "guest_fixture.h"

namespace norvi::gpu::testing {
namespace {

using namespace native;

constexpr uint32_t kFmt32 = 6;    // 32 bits per texel in the test table
constexpr uint32_t kFmtDxt = 18;  // 4x4 blocks, 4 bits per texel
constexpr uint32_t kFmt8 = 2;

class TextureLayoutTest : public GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    for (uint32_t f = 0; f < 64; ++f) mem().Store16(kFormatTable + 2 * f, 0);
    mem().Store16(kFormatTable + 2 * kFmt32, 32);
    mem().Store16(kFormatTable + 2 * kFmtDxt, 4);
    mem().Store16(kFormatTable + 2 * kFmt8, 8);
  }
};

TEST(LayoutCounting, ZeroAndEdges) {
  EXPECT_EQ(32u, Clz32(0));
  EXPECT_EQ(0u, CeilLog2(1));
  EXPECT_EQ(32u, CeilLog2(0));
  EXPECT_EQ(1u, CeilLog2(2));
  EXPECT_EQ(2u, CeilLog2(3));
  EXPECT_EQ(32u, CeilLog2(0x80000001u));
  EXPECT_EQ(0u, BitCount(0));
  EXPECT_EQ(1u, BitCount(1));
  EXPECT_EQ(32u, BitCount(0xFFFFFFFFu));
  EXPECT_EQ(0u, Pow2(32));
  EXPECT_EQ(0x80000000u, Pow2(31));
}

TEST_F(TextureLayoutTest, FindTextureSizeCases) {
  struct Case {
    uint32_t w, h, depth, levels, format, dim;
    bool tiled, packed;
    uint32_t want_levels, want_pitch, want_base, want_mip;
  } cases[] = {
      // 256x256, 32 bpp, untiled, one level.
      {256, 256, 1, 1, kFmt32, 1, false, false, 1, 256, 262144, 0},
      // Tiled, all levels, packed: levels 1-4 (128..16) page-rounded each.
      {256, 256, 1, 0, kFmt32, 1, true, true, 9, 256, 262144,
       131072 + 32768 + 3 * 4096 + 0},
      // Untiled DXT 100 wide: pitch 128 texels.
      {100, 100, 1, 1, kFmtDxt, 1, false, false, 1, 128, 128 * 4 / 8 * 100, 0},
  };
  // Level 4 (16x16) rows round to 32 and width to 32 texels: 32*32*4 = 4096.
  cases[1].want_mip = 65536 + 16384 + 4096 + 4096;
  for (const Case& c : cases) {
    const TextureSize r =
        FindTextureSize(c.w, c.h, c.depth, c.levels, c.format, c.dim, c.tiled, c.packed, 0, 0);
    EXPECT_EQ(c.want_levels, r.levels) << c.w << "x" << c.h;
    EXPECT_EQ(c.want_pitch, r.pitch) << c.w << "x" << c.h;
    EXPECT_EQ(c.want_base, r.base_size) << c.w << "x" << c.h;
    EXPECT_EQ(c.want_mip, r.mip_size) << c.w << "x" << c.h;
  }
}

TEST_F(TextureLayoutTest, FindTextureSizeDegenerateInputsStayDefined) {
  // Width 0 and huge sizes: exponents past 31 give 0, never a shift by 32.
  const TextureSize a = FindTextureSize(0, 0, 0, 0, kFmt32, 1, true, true, 0, 0);
  EXPECT_EQ(1u, a.levels);  // the depth term of a 2D texture is 1
  const TextureSize b = FindTextureSize(0xFFFFFFFFu, 1, 1, 0, kFmt32, 2, true, true, 1, 0);
  EXPECT_EQ(32u, b.levels);
  const TextureSize c = FindTextureSize(16, 16, 6, 0, kFmt32, 3, true, true, 0, 0);
  EXPECT_EQ(5u, c.levels);
  EXPECT_EQ(6u * 4096, c.base_size);
}

TEST(TextureLayout, MaxMipLevels) {
  EXPECT_EQ(1u, GetMaxMipLevels(1, 1, 1, 0));
  EXPECT_EQ(11u, GetMaxMipLevels(1024, 512, 1, 0));
  EXPECT_EQ(11u, GetMaxMipLevels(1026, 4, 0, 1));  // depth below 2 counts as 1
}

TEST(TextureLayout, AlignDimensionsWithoutDepth) {
  uint32_t w = 100, h = 10;
  EXPECT_EQ(0u, AlignTextureDimensions(&w, &h, nullptr, 32, kFmt32, 1, false));
  EXPECT_EQ(128u, w);  // 4 bytes per block: row unit 256 / 4 = 64 blocks
  uint32_t w2 = 100, h2 = 10, d2 = 1;
  EXPECT_EQ(128u * 4 * 32, AlignTextureDimensions(&w2, &h2, &d2, 32, kFmt32, 1, false));
  EXPECT_EQ(32u, h2);
}

TEST_F(TextureLayoutTest, MipTailPlacement) {
  MipTail t = MipTailOffset(0, 16, 8, 1, 64, 4096, kFmt32);
  EXPECT_EQ(0u, t.x);
  EXPECT_EQ(16u, t.y);
  EXPECT_EQ(16u * 64, t.offset);
  t = MipTailOffset(0, 8, 16, 1, 64, 4096, kFmt32);
  EXPECT_EQ(16u, t.x);
  EXPECT_EQ(0u, t.y);
  EXPECT_EQ(16u * 32 / 8, t.offset);
  // Deep levels: shifts past 31 give t = 0, depth 0 stays defined.
  t = MipTailOffset(40, 1, 1, 0, 64, 4096, kFmt32);
  EXPECT_EQ(0u, t.x);
  EXPECT_EQ(0u, t.y);
  // A DXT tail: coordinates in blocks.
  t = MipTailOffset(1, 16, 16, 1, 64, 4096, kFmtDxt);
  EXPECT_EQ(2u, t.x);
  EXPECT_EQ(0u, t.y);
}

TEST(TextureLayout, BlockSizes) {
  struct Case {
    uint32_t f, bw, bh;
  } cases[] = {{11, 2, 1}, {18, 4, 4}, {39, 4, 1}, {49, 4, 4}, {50, 1, 1}, {61, 4, 4}, {0, 1, 1}};
  for (const Case& c : cases) {
    uint32_t bw, bh;
    BlockSize(c.f, &bw, &bh);
    EXPECT_EQ(c.bw, bw) << c.f;
    EXPECT_EQ(c.bh, bh) << c.f;
  }
}

TEST_F(TextureLayoutTest, HeaderDimensionsFormatAndLayouts) {
  const uint32_t t = 0x40020000;
  Zero(t, 0x40);
  W(t, 3);                                              // texture
  W(t + 0x1C, (1u << 31) | (8u << 22) | (0x5Au << 2));  // tiled, pitch 256, format bits 9-16
  W(t + 0x20, 0x10000000u | kFmt32);                    // base address
  W(t + 0x24, 255u | (255u << 13));                     // 256x256 2D
  W(t + 0x28, 0x1ABCu);
  W(t + 0x2C, 8u << 6);                                 // 9 levels
  W(t + 0x30, 0x10040000u | (1u << 9) | (1u << 11));    // 2D, packed, mip address
  uint32_t w, h, d;
  TextureDimensions(t, &w, &h, &d);
  EXPECT_EQ(256u, w);
  EXPECT_EQ(256u, h);
  EXPECT_EQ(1u, d);
  EXPECT_EQ(3u, ResourceType(t));
  EXPECT_EQ(kFmt32 | (1u << 8) | (0x5Au << 9) | (0x1ABCu << 17), HeaderFormat(t));

  const LevelLayoutResult l0 = LevelLayout(t, 0);
  EXPECT_EQ(256u * 4, l0.row_pitch);
  EXPECT_EQ(262144u, l0.size);
  const LevelLayoutResult l1 = LevelLayout(t, 1);
  EXPECT_EQ(128u, l1.width);
  EXPECT_EQ(128u * 4, l1.row_pitch);
  EXPECT_EQ(65536u, l1.size);

  const SubresourceLayoutResult s0 = SubresourceLayout(t, 0, 0);
  EXPECT_EQ(0x10000000u, s0.address);
  EXPECT_EQ(262144u, s0.level_size);
  const SubresourceLayoutResult s2 = SubresourceLayout(t, 0, 2);
  EXPECT_EQ(0x10040000u + 65536u, s2.address);  // after level 1
  EXPECT_EQ(64u, s2.width);
  // Level 5 (8x8) lies in the packed tail held by level 4 (16x16, the first
  // level below 32): one level into the tail, so t = 16 >> 1 = 8 texels, to
  // the right (neither side is wider); 8 texels x 32 bits = 32 bytes.
  const SubresourceLayoutResult s5 = SubresourceLayout(t, 0, 5);
  EXPECT_EQ(32u, s5.tail_offset);
  EXPECT_EQ(0x10040000u + 65536u + 16384u + 4096u + 32u, s5.address);  // after levels 1-3

  EXPECT_EQ(0u, LevelLayout(0, 0).size);
  EXPECT_EQ(0u, SubresourceLayout(0, 0, 0).address);
}

TEST_F(TextureLayoutTest, StackedLevelsRepeatForTheLayersRoundedToFour) {
  // 64x64 stack of 5 layers, 32 bpp, tiled, 3 levels: each level after the
  // first holds 8 layers, so level 2 starts 8 x 4096 bytes after level 1.
  const uint32_t t = 0x40020100;
  Zero(t, 0x40);
  W(t, 3);
  W(t + 0x1C, (1u << 31) | (2u << 22));
  W(t + 0x20, 0x10000000u | (1u << 10) | kFmt32);
  W(t + 0x24, 63u | (63u << 13) | (4u << 26));
  W(t + 0x2C, 2u << 6);
  W(t + 0x30, 0x10080000u | (1u << 9));
  EXPECT_EQ(0x10080000u, SubresourceLayout(t, 0, 1).address);
  EXPECT_EQ(0x10080000u + 4096u, SubresourceLayout(t, 1, 1).address);
  EXPECT_EQ(0x10080000u + 8u * 4096u, SubresourceLayout(t, 0, 2).address);
  EXPECT_EQ(0x10000000u + 2u * 16384u, SubresourceLayout(t, 2, 0).address);
}

}  // namespace
}  // namespace norvi::gpu::testing
