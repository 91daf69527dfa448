// Texture fetch words, level layout and tiled addresses: worked examples
// with hand-made fetch words, and bijection checks of the tiled addressing.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "gpu/render/texture_level_layout.h"
#include "util/byte_order.h"

namespace norvi::gpu {
namespace {

struct Words {
  uint32_t format = 6, width = 1, height = 1, depth = 1, dim = 1, max_mip = 0;
  bool tiled = true, packed = false, stacked = false, border = false;
  uint32_t pitch = 0;  // texels, a multiple of 32
  uint32_t base_page = 0x100, mip_page = 0x200;
};

// Fetch words from their fields (bit positions of the fetch constant).
TextureFetch Make(const Words& t) {
  TextureFetch f;
  const uint32_t b = t.border ? 2 : 0;
  f.w[0] = 2 | (t.pitch / 32) << 22 | (t.tiled ? 1u << 31 : 0);
  f.w[1] = t.format | (t.stacked ? 1u << 10 : 0) | t.base_page << 12;
  if (t.dim == 2) {
    f.w[2] = (t.width - 1 - b) | (t.height - 1 - b) << 11 | (t.depth - 1 - b) << 22;
  } else if (t.dim == 0) {
    f.w[2] = t.width - 1 - b;
  } else {
    f.w[2] = (t.width - 1 - b) | (t.height - 1 - b) << 13 | (t.depth - 1) << 26;
  }
  f.w[3] = t.border ? 1u << 31 : 0;
  f.w[4] = t.max_mip << 6;
  f.w[5] = t.dim << 9 | (t.packed ? 1u << 11 : 0) | t.mip_page << 12;
  return f;
}

TEST(TextureFetchWords, FromGuestAndHeader) {
  d3d::TextureFetchConstant c{};
  const uint32_t words[6] = {0x80400002u, 0xE0001086u, 0x001FE0FFu, 0x00000A88u, 0x000001C0u, 0x9F003A00u};
  for (int i = 0; i < 6; ++i) morvex::util::StoreBE32(c.bytes + 4 * i, words[i]);
  const TextureFetch g = TextureFetch::FromGuest(c);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(words[i], g.w[i]) << i;
  const TextureFetch h = TextureFetch::FromHeader(c);
  // 0xE0001xxx: the 4 KB offset of that view makes physical page 2.
  EXPECT_EQ(0x00002086u, h.w[1]);
  EXPECT_EQ(0x1F003A00u, h.w[5]);  // 0x9F003000 lies in the 0x80000000 view
  EXPECT_EQ(words[0], h.w[0]);
  EXPECT_EQ(words[2], h.w[2]);
  // Words of 4095 or less are left as they are.
  morvex::util::StoreBE32(c.bytes + 4, 0xFFFu);
  morvex::util::StoreBE32(c.bytes + 20, 0x400u);
  const TextureFetch small = TextureFetch::FromHeader(c);
  EXPECT_EQ(0xFFFu, small.w[1]);
  EXPECT_EQ(0x400u, small.w[5]);
}

TEST(TextureFetchWords, SizesWithAndWithoutBorder) {
  struct Case {
    uint32_t dim, w2, border;
    uint32_t width, height, depth;
  };
  const Case cases[] = {
      {1, 31 | 15u << 13 | 5u << 26, 0, 32, 16, 6},
      {1, 31 | 15u << 13 | 5u << 26, 1, 34, 18, 6},  // layers take no border
      {3, 63 | 63u << 13 | 5u << 26, 0, 64, 64, 6},
      {2, 7 | 3u << 11 | 1u << 22, 0, 8, 4, 2},
      {2, 7 | 3u << 11 | 1u << 22, 1, 10, 6, 4},
      {0, 0xFFFFFF, 0, 0x1000000, 1, 1},
  };
  for (const Case& c : cases) {
    TextureFetch f;
    f.w[2] = c.w2;
    f.w[3] = c.border << 31;
    f.w[5] = c.dim << 9;
    uint32_t w, h, d;
    f.Size(w, h, d);
    EXPECT_EQ(c.width, w) << c.dim << " " << c.w2;
    EXPECT_EQ(c.height, h) << c.dim << " " << c.w2;
    EXPECT_EQ(c.depth, d) << c.dim << " " << c.w2;
  }
}

TEST(TextureLevelLayout, BlockCompressedMipTail) {
  // 256 x 256 DXT1, tiled, 9 levels, packed mips.
  Words t;
  t.format = 18, t.width = 256, t.height = 256, t.pitch = 256, t.max_mip = 8, t.packed = true;
  const TextureFetch f = Make(t);
  const TextureLevelLayout l0 = GetTextureLevelLayout(f, 0);
  EXPECT_EQ(256u, l0.pitch);
  EXPECT_EQ(256u, l0.rows);
  EXPECT_EQ(0x100u, l0.page);
  EXPECT_FALSE(l0.packed);
  EXPECT_EQ(256u * 256 / 2, l0.slice_size);
  const TextureLevelLayout l1 = GetTextureLevelLayout(f, 1);
  EXPECT_EQ(0x200u, l1.page);
  EXPECT_EQ(0u, l1.offset);
  EXPECT_EQ(128u, l1.pitch);
  EXPECT_FALSE(l1.packed);
  // Levels 1-3 at 128, 64, 32 texels: rows of 32 blocks (128 texels) and
  // 32 block rows each, 8192 bytes apiece.
  const TextureLevelLayout l3 = GetTextureLevelLayout(f, 3);
  EXPECT_EQ(2u * 8192, l3.offset);
  EXPECT_FALSE(l3.packed);
  struct Tail {
    uint32_t level, x, y;
  };
  const Tail tails[] = {{4, 4, 0}, {5, 2, 0}, {6, 1, 0}, {7, 0, 2}, {8, 0, 1}};
  for (const Tail& c : tails) {
    const TextureLevelLayout l = GetTextureLevelLayout(f, c.level);
    EXPECT_TRUE(l.packed) << c.level;
    EXPECT_EQ(0x200u, l.page) << c.level;
    EXPECT_EQ(3u * 8192, l.offset) << c.level;  // all at the tail's offset
    EXPECT_EQ(c.x, l.x) << c.level;
    EXPECT_EQ(c.y, l.y) << c.level;
    EXPECT_EQ(0u, l.z) << c.level;
    EXPECT_EQ(128u, l.pitch) << c.level;  // 16 texels rounded up to 32 blocks
  }
}

TEST(TextureLevelLayout, SmallTextureStartsInTheTail) {
  // 16 x 8 of 32 bits with packed mips: level 0 already lies in the tail,
  // at the base page; the wider side places the next levels below.
  Words t;
  t.width = 16, t.height = 8, t.pitch = 32, t.max_mip = 4, t.packed = true;
  const TextureFetch f = Make(t);
  const TextureLevelLayout l0 = GetTextureLevelLayout(f, 0);
  EXPECT_TRUE(l0.packed);
  EXPECT_EQ(0x100u, l0.page);
  EXPECT_EQ(0u, l0.x);
  EXPECT_EQ(16u, l0.y);
  const TextureLevelLayout l2 = GetTextureLevelLayout(f, 2);
  EXPECT_TRUE(l2.packed);
  EXPECT_EQ(0x100u, l2.page);
  EXPECT_EQ(4u, l2.y);
  uint32_t base = 0, mip = 0;
  GetTextureDataSizes(f, base, mip);
  EXPECT_EQ(4096u, base);  // 32 x 32 x 4 bytes
  EXPECT_EQ(0u, mip);
}

TEST(TextureLevelLayout, BorderAndLinearRows) {
  Words t;
  t.width = 34, t.height = 34, t.border = true, t.pitch = 64, t.tiled = false;
  const TextureFetch f = Make(t);
  uint32_t w, h, d;
  f.Size(w, h, d);
  EXPECT_EQ(34u, w);
  // A border texture of width field 31 has lw = 6: level 1 is 32 wide.
  t.max_mip = 1;
  const TextureLevelLayout l1 = GetTextureLevelLayout(Make(t), 1);
  EXPECT_EQ(64u, l1.pitch);  // 32 texels, rounded to 256 bytes of a 4-byte format
  // A plain linear 2D image keeps its height; with mips it rounds to 32.
  Words p;
  p.width = 100, p.height = 50, p.pitch = 128, p.tiled = false;
  EXPECT_EQ(50u, GetTextureLevelLayout(Make(p), 0).rows);
  p.max_mip = 2;
  EXPECT_EQ(64u, GetTextureLevelLayout(Make(p), 0).rows);
  p.max_mip = 0, p.format = 18, p.height = 50;
  EXPECT_EQ(52u, GetTextureLevelLayout(Make(p), 0).rows);  // the block height
}

TEST(TextureLevelLayout, ArraysAndVolumesAdvanceByTheirLayers) {
  Words t;
  t.width = 64, t.height = 64, t.depth = 3, t.pitch = 64, t.stacked = true, t.max_mip = 2;
  const TextureFetch a = Make(t);
  // Level 1 (32 x 32 x 4 bytes = 4096) repeats for 4 layers (3 rounded up).
  EXPECT_EQ(4u * 4096, GetTextureLevelLayout(a, 2).offset);
  t.stacked = false, t.dim = 3, t.depth = 6;
  EXPECT_EQ(6u * 4096, GetTextureLevelLayout(Make(t), 2).offset);
  Words v;
  v.dim = 2, v.width = 32, v.height = 32, v.depth = 8, v.pitch = 32, v.max_mip = 2;
  const TextureFetch vol = Make(v);
  const TextureLevelLayout v0 = GetTextureLevelLayout(vol, 0);
  EXPECT_EQ(8u, v0.depth);
  const TextureLevelLayout v1 = GetTextureLevelLayout(vol, 1);
  EXPECT_EQ(4u, v1.depth);
  EXPECT_EQ(0u, v1.offset);
  // Level 1: 32 x 32 (rounded) x 4 bytes x 4 slices = 16384.
  EXPECT_EQ(16384u, GetTextureLevelLayout(vol, 2).offset);
}

TEST(TextureLevelLayout, ExtentAndItsMemo) {
  Words t;
  t.width = 256, t.height = 256, t.pitch = 256, t.max_mip = 8, t.packed = true;
  const TextureFetch f = Make(t);
  uint32_t pages[2], bytes[2];
  TextureGuestExtent(f, pages, bytes);
  uint32_t base = 0, mip = 0;
  GetTextureDataSizes(f, base, mip);
  EXPECT_EQ(0x100u, pages[0]);
  EXPECT_EQ(256u * 256 * 4, base);
  EXPECT_EQ(base, bytes[0]);
  EXPECT_EQ(0x200u, pages[1]);
  EXPECT_EQ(mip, bytes[1]);
  // Levels 1-3 (65536, 16384, 4096) and the tail level (4096).
  EXPECT_EQ(65536u + 16384u + 4096u + 4096u, mip);
  // A second texture of other words is not answered from the memo.
  t.max_mip = 0;
  const TextureFetch g = Make(t);
  TextureGuestExtent(g, pages, bytes);
  EXPECT_EQ(0u, pages[1]);
  EXPECT_EQ(0u, bytes[1]);
  TextureGuestExtent(f, pages, bytes);
  EXPECT_EQ(mip, bytes[1]);
}

TEST(TiledAddress, Examples) {
  for (uint32_t b = 0; b < 5; ++b) EXPECT_EQ(0u, TiledOffset2D(0, 0, 96, b));
  EXPECT_EQ(4096u, TiledOffset2D(32, 0, 32, 2));  // the next macro tile: 32 x 32 x 4 bytes
  EXPECT_EQ(0u, TiledOffset3D(0, 0, 0, 32, 32, 2));
}

// Every block of the pitch-rounded surface gets its own block-aligned
// offset. For 4- to 16-byte blocks the offsets fill the surface exactly;
// 1- and 2-byte blocks spread over the surface rounded up to whole 4 KiB
// pages (a 32 x 32 8-bit surface of 1 KiB reaches byte 2559), which the
// page-rounded level sizes hold.
TEST(TiledAddress, TwoDimensionalIsABijection) {
  for (uint32_t b = 0; b < 5; ++b) {
    for (uint32_t pitch : {32u, 40u, 64u, 96u, 160u}) {
      for (uint32_t height : {32u, 64u, 96u}) {
        const uint32_t p = (pitch + 31) & ~31u;
        const uint32_t blocks = p * height;
        const uint32_t limit = b >= 2 ? blocks << b : ((blocks << b) + 4095) & ~4095u;
        std::vector<uint8_t> seen(limit >> b, 0);
        for (uint32_t y = 0; y < height; ++y) {
          for (uint32_t x = 0; x < p; ++x) {
            const uint32_t o = TiledOffset2D(x, y, pitch, b);
            ASSERT_EQ(0u, o & ((1u << b) - 1)) << b << " " << x << "," << y;
            ASSERT_LT(o, limit) << "b " << b << " pitch " << pitch << " at " << x << "," << y;
            ASSERT_EQ(0, seen[o >> b]++) << "b " << b << " pitch " << pitch << " at " << x << "," << y;
          }
        }
      }
    }
  }
  // The first 8-bit example past the surface itself.
  EXPECT_EQ(2048u, TiledOffset2D(0, 16, 32, 0));
}

TEST(TiledAddress, VolumeIsABijection) {
  for (uint32_t b = 0; b < 5; ++b) {
    for (uint32_t pitch : {32u, 64u}) {
      for (uint32_t height : {32u, 64u}) {
        for (uint32_t depth : {4u, 8u}) {
          const uint32_t blocks = pitch * height * depth;
          std::vector<uint8_t> seen(blocks, 0);
          for (uint32_t z = 0; z < depth; ++z) {
            for (uint32_t y = 0; y < height; ++y) {
              for (uint32_t x = 0; x < pitch; ++x) {
                const uint32_t o = TiledOffset3D(x, y, z, pitch, height, b);
                ASSERT_EQ(0u, o & ((1u << b) - 1));
                ASSERT_LT(o >> b, blocks) << "b " << b << " at " << x << "," << y << "," << z;
                ASSERT_EQ(0, seen[o >> b]++) << "b " << b << " at " << x << "," << y << "," << z;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace norvi::gpu
