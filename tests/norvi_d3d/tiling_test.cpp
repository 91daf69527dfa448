/*
 * Drives the tiling and present entries and checks what reaches the recording queue: clears, tile
 * lists, resolves and frames. BeginTiling stores the tile count, extent and origins in the device
 * block and queues a tile list, and EndTiling reads that state back to issue one resolve per tile,
 * so the two are called in that order. The fixture binds a 1001x720 surface, whose width is not a
 * multiple of 8, to show how edges are rounded.
 */
#include "device_state.h"
#include "hook_fixture.h"

ENTRY(D3DDevice_BeginTiling)
ENTRY(D3DDevice_EndTiling)
ENTRY(D3DDevice_Present)

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

class TilingTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    dev = CreateDevice();
    d = native::DeviceAt(dev);
    ASSERT_TRUE(d);
    rt = 0x83090000;
    SetSurface(1001, 720);
    native::SetRenderTarget(d, 0, rt);
  }
  // Packs width - 1 from bit 18 and height - 1 from bit 3, so 1001x720 is stored as 1000 and 719.
  void SetSurface(uint32_t w, uint32_t h) { W(rt + 0x24, ((w - 1) << 18) | ((h - 1) << 3)); W(rt + 36, ((w - 1) << 18) | ((h - 1) << 3)); }
  // Writes the rectangles as four words each at one fixed address, so a second call overwrites the
  // first list.
  uint32_t Tiles(std::initializer_list<ClearRect> rects) {
    const uint32_t a = 0x83091000;
    uint32_t i = 0;
    for (const ClearRect& r : rects) {
      W(a + 16 * i, r.x1);
      W(a + 16 * i + 4, r.y1);
      W(a + 16 * i + 8, r.x2);
      W(a + 16 * i + 12, r.y2);
      ++i;
    }
    return a;
  }
  uint32_t dev = 0, rt = 0;
  native::Device d;
};

TEST_F(TilingTest, NoTiles) {
  Call(&morvex_norvi_entry_D3DDevice_BeginTiling, {dev, 0, 0, 0, 0});
  EXPECT_EQ(0u, d.W(b::kTileCount));
  EXPECT_EQ(0u, d.W(b::kTilingExtentX));
  ASSERT_EQ(1u, queue.clears.size());
  EXPECT_FALSE(queue.clears[0].has_rect);  // whole target
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_EndTiling, {dev, 0, 0, 0x83092000, 0}));
  EXPECT_TRUE(queue.resolves.empty());
  EXPECT_EQ(0u, d.W(b::kPredication0));
  // BeginTiling and EndTiling each queue a list; the empty one from EndTiling closes the tiling.
  ASSERT_EQ(2u, queue.tile_lists.size());
  EXPECT_TRUE(queue.tile_lists[1].empty());
}

TEST_F(TilingTest, EdgesRoundToEightOnlyAtTheSurfaceEdge) {
  const uint32_t tex = 0x83093000;
  Call(&morvex_norvi_entry_D3DDevice_BeginTiling, {dev, 0, 2, Tiles({{0, 0, 1001, 360}, {0, 352, 1000, 720}}), 0});
  EXPECT_EQ(2u, d.W(b::kTileCount));
  // The stored extent keeps the unrounded 1001; only the resolve rectangle grows to 1008.
  EXPECT_EQ(1001u, d.W(b::kTilingExtentX));
  // Origins take 8 bytes each, x then y, so the y of tile 1 is at 8 + 4.
  EXPECT_EQ(352u, d.W(b::kTileWords + 8 + 4));
  ASSERT_EQ(1u, queue.tile_lists.size());
  EXPECT_EQ(2u, queue.tile_lists[0].size());
  Call(&morvex_norvi_entry_D3DDevice_EndTiling, {dev, 0, 0, tex, 0});
  ASSERT_EQ(2u, queue.resolves.size());
  EXPECT_EQ(1008u, queue.resolves[0].rect.x2);  // right edge equals the width 1001
  EXPECT_EQ(1000u, queue.resolves[1].rect.x2);
  EXPECT_EQ(720u, queue.resolves[1].rect.y2);   // already a multiple of 8
  EXPECT_EQ(352u, queue.resolves[1].y);
  EXPECT_EQ(1.0f, queue.resolves[1].depth);
}

TEST_F(TilingTest, TileCountIsBoundedTo15) {
  const uint32_t a = 0x83094000;
  for (uint32_t i = 0; i < 20; ++i) {
    W(a + 16 * i + 8, 64);
    W(a + 16 * i + 12, 64);
  }
  // Read before the call, so that a sixteenth origin written past the table would show as a
  // change.
  const uint32_t after = d.W(b::kTileWords + 8 * 15);  // first word past the origins
  Call(&morvex_norvi_entry_D3DDevice_BeginTiling, {dev, 0, 20, a, 0});
  EXPECT_EQ(15u, d.W(b::kTileCount));
  EXPECT_EQ(after, d.W(b::kTileWords + 8 * 15));
  // EndTiling has to apply the bound of 15 itself, as the count in the block may not come from
  // BeginTiling.
  d.SetW(b::kTileCount, 40);  // a count the title wrote itself
  Call(&morvex_norvi_entry_D3DDevice_EndTiling, {dev, 0, 0, 0x83093000, 0});
  EXPECT_EQ(15u, queue.resolves.size());
}

TEST_F(TilingTest, PresentResolvesAndSwaps) {
  const uint32_t fb = d.W(b::kFrontBuffer);
  Call(&morvex_norvi_entry_D3DDevice_Present, {dev});
  ASSERT_EQ(1u, queue.frames.size());
  EXPECT_EQ(fb, queue.frames[0].first);
  // A frame is queued even when the front buffer is 0, but then nothing is resolved.
  EXPECT_EQ(fb == 0 ? 0u : 1u, queue.resolves.size());
  Call(&morvex_norvi_entry_D3DDevice_Present, {0});
  EXPECT_EQ(1u, queue.frames.size());
}

}  // namespace
}  // namespace norvi::gpu::testing
