// The test title's textures: made through the hooks and written through their locks, read back as the renderer reads guest textures (its level reader over the header's fetch words) and compared with the patterns the title promises.
#include <gtest/gtest.h>

#include <vector>

#include "default/title_textures.h"
#include "gpu/render/format_tables.h"
#include "gpu/render/texture_read.h"
#include "hook_fixture.h"
#include "scenario_title.h"

namespace norvi::gpu::testing {
namespace {

struct Read {
  TextureFetch fetch;
  uint32_t width = 0, height = 0, depth = 0;
  std::vector<uint8_t> texels;  // level 0, rows of host blocks
  uint32_t row_pitch = 0;
};

Read ReadTexture(uint32_t object) {
  Read r;
  d3d::TextureFetchConstant header;
  const uint8_t* bytes = guest::Memory().Translate(object + 28, 24);
  if (bytes == nullptr) return r;
  std::memcpy(header.bytes, bytes, 24);
  r.fetch = TextureFetch::FromHeader(header);
  r.fetch.Size(r.width, r.height, r.depth);
  const TextureFormatInfo info = GetTextureFormatInfo(r.fetch.Format(), false);
  const uint32_t across = (r.width + info.block - 1) / info.block, rows = (r.height + info.block - 1) / info.block;
  r.row_pitch = across * info.host_bytes;
  r.texels.assign(size_t{r.row_pitch} * rows, 0);
  ReadLevel(info, r.fetch, LevelSourceFor(guest::Memory(), r.fetch, 0, 0, 1), across, rows, 1, r.texels.data(), r.row_pitch,
            r.row_pitch * rows);
  return r;
}

// Channel `c` (0 red .. 3 alpha) of an 8:8:8:8 texel as the fetch's
// swizzle selects it.
uint8_t Channel(const Read& r, uint32_t u, uint32_t v, int c) {
  const uint32_t s = (r.fetch.w[3] >> (1 + 3 * c)) & 7;
  if (s == 4) return 0;
  if (s > 4) return 255;
  return r.texels[size_t{v} * r.row_pitch + 4 * u + s];
}

TEST_F(HookTest, TheTitlesTexturesHoldTheirPatternsAsTheRendererReadsThem) {
  ScenarioSetUp(kit.base());
  PPCContext& ctx = kit.context();
  sub_82110000(ctx, kit.base());
  test_title::CreateTitleTextures(ctx, kit.base());

  const Read checker = ReadTexture(R(test_title::kCheckerTexture));
  ASSERT_EQ(128u, checker.width);
  ASSERT_EQ(128u, checker.height);
  EXPECT_EQ(6u, checker.fetch.Format());
  EXPECT_TRUE(checker.fetch.Tiled());
  for (uint32_t v = 0; v < 128; ++v) {
    for (uint32_t u = 0; u < 128; ++u) {
      const bool yellow = (u / 16 + v / 16) % 2 == 0;
      ASSERT_EQ(255, Channel(checker, u, v, 0)) << u << "," << v;
      ASSERT_EQ(yellow ? 255 : 0, Channel(checker, u, v, 1)) << u << "," << v;
      ASSERT_EQ(yellow ? 0 : 255, Channel(checker, u, v, 2)) << u << "," << v;
      ASSERT_EQ(255, Channel(checker, u, v, 3)) << u << "," << v;
    }
  }

  // DXT1 blocks as the host's BC1: colour 0 little-endian, then zeros.
  const Read dxt1 = ReadTexture(R(test_title::kDxt1Texture));
  ASSERT_EQ(128u, dxt1.width);
  EXPECT_EQ(18u, dxt1.fetch.Format());
  EXPECT_TRUE(dxt1.fetch.Tiled());
  EXPECT_EQ(0x688u, (dxt1.fetch.w[3] >> 1) & 0xFFF);  // X Y Z W
  for (uint32_t by = 0; by < 32; ++by) {
    for (uint32_t bx = 0; bx < 32; ++bx) {
      const uint8_t* b = dxt1.texels.data() + size_t{by} * dxt1.row_pitch + 8 * bx;
      const uint32_t colour = b[0] | b[1] << 8;
      ASSERT_EQ((bx / 4 + by / 4) % 2 == 0 ? 0xF800u : 0x001Fu, colour) << bx << "," << by;
      for (int k = 2; k < 8; ++k) ASSERT_EQ(0, b[k]) << bx << "," << by;
    }
  }

  const Read white = ReadTexture(R(test_title::kWhiteTexture));
  ASSERT_EQ(8u, white.width);
  ASSERT_EQ(8u, white.height);
  for (uint32_t v = 0; v < 8; ++v) {
    for (uint32_t u = 0; u < 8; ++u) {
      for (int c = 0; c < 4; ++c) ASSERT_EQ(255, Channel(white, u, v, c)) << u << "," << v;
    }
  }
}

}  // namespace
}  // namespace norvi::gpu::testing
