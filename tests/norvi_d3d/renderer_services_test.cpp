// The renderer services the hooks reach through the real render queue:
// texture unlock notes drained by the next frame, the tile list and tiling
// extent with the surface epoch, and the per-frame cache counters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device.h"
#include "device_block.h"
#include "gpu/render/draw_translation.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/textures.h"
#include "real_queue_fixture.h"

REAL_QUEUE_ENTRY(D3DDevice_Swap)
REAL_QUEUE_ENTRY(D3D_UnlockResource)
REAL_QUEUE_ENTRY(D3DVertexBuffer_Unlock)
REAL_QUEUE_ENTRY(D3DDevice_BeginTiling)
REAL_QUEUE_ENTRY(D3DDevice_EndTiling)
REAL_QUEUE_ENTRY(D3DDevice_BeginCommandBuffer)
REAL_QUEUE_ENTRY(D3DDevice_EndCommandBuffer)

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

class RendererServicesTest : public RealQueueTest {
 protected:
  void SetUp() override {
    RealQueueTest::SetUp();
    dev = CreateDevice();
    ASSERT_NE(0u, dev);
    // Frames of earlier tests still in the list would hide what this one
    // adds.
    auto lock = Settled();
    AdvanceTextureFrameLocked();
  }
  void Swap(uint32_t device) { Call(&morvex_norvi_entry_D3DDevice_Swap, {device, kFront}); }
  // Writes the rectangles as the title's tile array; answers its address.
  uint32_t TileArray(const std::vector<ClearRect>& rects) {
    for (uint32_t i = 0; i < rects.size(); ++i) {
      W(kTiles + 16 * i, rects[i].x1);
      W(kTiles + 16 * i + 4, rects[i].y1);
      W(kTiles + 16 * i + 8, rects[i].x2);
      W(kTiles + 16 * i + 12, rects[i].y2);
    }
    return kTiles;
  }
  void BeginTiling(const std::vector<ClearRect>& rects) {
    Call(&morvex_norvi_entry_D3DDevice_BeginTiling,
         {dev, 0, static_cast<uint32_t>(rects.size()), TileArray(rects), 0});
  }

  static constexpr uint32_t kFront = 0x830A0000;
  static constexpr uint32_t kTiles = 0x83091000;
  uint32_t dev = 0;
};

TEST_F(RendererServicesTest, UnlocksReachTheNotesAndTheNextFrameDrainsThem) {
  // A locked buffer (count 1) and an unlock at count 0 both note; so does a
  // null resource.
  const uint32_t locked = 0x830B0000, idle = 0x830B0100;
  W(locked, 0x101u);
  W(locked + 0x14, 0x00000004u);
  W(idle, 0x001u);
  Call(&morvex_norvi_entry_D3D_UnlockResource, {locked, 0, 0});
  Call(&morvex_norvi_entry_D3DVertexBuffer_Unlock, {idle});
  Call(&morvex_norvi_entry_D3D_UnlockResource, {0, 0, 0});
  // Noted at once on the title's thread; nothing drains before the frame.
  EXPECT_EQ((std::vector<uint32_t>{locked, idle, 0}), PendingTextureNotes());
  EXPECT_EQ(0x001u, R(locked));
  EXPECT_EQ(0xFFFF0000u, R(locked + 0x14));
  EXPECT_EQ(0x001u, R(idle));  // count 0 leaves the flags alone
  uint64_t frame;
  {
    auto lock = Settled();
    EXPECT_EQ((std::vector<uint32_t>{locked, idle, 0}), PendingTextureNotes());
    frame = TextureFrameLocked();
  }

  Swap(dev);
  {
    auto lock = Settled();
    EXPECT_EQ(frame + 1, TextureFrameLocked());
    EXPECT_EQ((std::vector<uint32_t>{locked, idle, 0}), DrainedTextureNotesLocked());
    EXPECT_TRUE(PendingTextureNotes().empty());
  }
  // A note after the frame waits for the next one; a frame without notes
  // drains nothing.
  Call(&morvex_norvi_entry_D3D_UnlockResource, {idle, 0, 0});
  Swap(dev);
  {
    auto lock = Settled();
    EXPECT_EQ(frame + 2, TextureFrameLocked());
    EXPECT_EQ((std::vector<uint32_t>{idle}), DrainedTextureNotesLocked());
  }
  Swap(dev);
  auto lock = Settled();
  EXPECT_EQ(frame + 3, TextureFrameLocked());
  EXPECT_TRUE(DrainedTextureNotesLocked().empty());
}

TEST_F(RendererServicesTest, EverySwapAdvancesTheCachesOnce) {
  uint64_t tex, streams;
  {
    auto lock = Settled();
    tex = TextureFrameLocked();
    streams = StreamCacheFrameLocked();
  }
  // Device 0 still presents, so its frame gets the upkeep too.
  Swap(dev);
  Swap(0);
  Swap(dev);
  auto lock = Settled();
  EXPECT_EQ(tex + 3, TextureFrameLocked());
  EXPECT_EQ(streams + 3, StreamCacheFrameLocked());
  EXPECT_EQ(0u, ResolutionScale());
}

bool SameRects(const std::vector<ClearRect>& a, const std::vector<ClearRect>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(ClearRect)) == 0);
}

TEST_F(RendererServicesTest, TilingStoresTheTilesAndTheExtent) {
  const std::vector<ClearRect> two = {{0, 0, 1280, 368}, {0, 352, 1280, 720}};
  uint64_t epoch;
  {
    auto lock = Settled();
    epoch = SurfaceEpochLocked();
  }
  struct Step {
    const char* what;
    std::vector<ClearRect> tiles;  // begin with these; `end` ends tiling
    bool end;
    TilingExtent extent;
    uint64_t epoch_steps;  // since the test began
  };
  const Step steps[] = {
      {"two tiles", two, false, {1280, 720}, 1},
      // Other rectangles of the same extent: the tiles change, the epoch not.
      {"same extent", {{0, 0, 640, 720}, {640, 0, 1280, 720}}, false, {1280, 720}, 1},
      {"taller", {{0, 0, 1280, 736}}, false, {1280, 736}, 2},
      {"end", {}, true, {0, 0}, 3},
      {"end again", {}, true, {0, 0}, 3},
      // No tiles: an extent of (0, 0), as the end left it.
      {"begin without tiles", {}, false, {0, 0}, 3},
      {"one tile", {{32, 32, 96, 64}}, false, {96, 64}, 4},
  };
  for (const Step& s : steps) {
    if (s.end) {
      EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_EndTiling, {dev, 0, 0, 0, 0})) << s.what;
    } else {
      BeginTiling(s.tiles);
    }
    auto lock = Settled();
    EXPECT_TRUE(SameRects(s.tiles, TilesLocked())) << s.what << ": " << TilesLocked().size() << " tiles";
    EXPECT_EQ(s.extent.width, TilingExtentLocked().width) << s.what;
    EXPECT_EQ(s.extent.height, TilingExtentLocked().height) << s.what;
    EXPECT_EQ(epoch + s.epoch_steps, SurfaceEpochLocked()) << s.what;
  }
}

TEST_F(RendererServicesTest, MoreThanFifteenTilesAreCutToTheBlocksArea) {
  std::vector<ClearRect> tiles;
  for (uint32_t i = 0; i < 15; ++i) tiles.push_back({0, 48 * i, 1280, 48 * i + 48});
  // Tiles past the fifteenth would widen the extent if they were taken.
  std::vector<ClearRect> given = tiles;
  given.push_back({0, 720, 2048, 1024});
  given.push_back({0, 1024, 4096, 2048});
  BeginTiling(given);
  native::Device d = native::DeviceAt(dev);
  EXPECT_EQ(15u, d.W(b::kTileCount));
  auto lock = Settled();
  EXPECT_TRUE(SameRects(tiles, TilesLocked())) << TilesLocked().size() << " tiles";
  EXPECT_EQ(1280u, TilingExtentLocked().width);
  EXPECT_EQ(720u, TilingExtentLocked().height);
}

TEST_F(RendererServicesTest, RecordingACommandBufferLeavesTheTilesAlone) {
  const std::vector<ClearRect> first = {{0, 0, 1280, 720}};
  BeginTiling(first);
  uint64_t epoch;
  {
    auto lock = Settled();
    epoch = SurfaceEpochLocked();
  }
  const uint32_t cb = 0x830C0000;
  for (uint32_t i = 0; i < 176; i += 4) W(cb + i, 0);
  ASSERT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_BeginCommandBuffer, {dev, cb, 0, 0, 0, 0, 0}));
  BeginTiling({{0, 0, 640, 360}});
  Call(&morvex_norvi_entry_D3DDevice_EndTiling, {dev, 0, 0, 0, 0});
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_EndCommandBuffer, {dev}));
  auto lock = Settled();
  EXPECT_TRUE(SameRects(first, TilesLocked())) << TilesLocked().size() << " tiles";
  EXPECT_EQ(1280u, TilingExtentLocked().width);
  EXPECT_EQ(720u, TilingExtentLocked().height);
  EXPECT_EQ(epoch, SurfaceEpochLocked());
}

TEST(TilingServices, NullRectanglesStoreNone) {
  std::lock_guard<std::mutex> lock(State().mutex);
  const ClearRect r{1, 2, 3, 4};
  SetTilesLocked(&r, 1);
  ASSERT_EQ(1u, TilesLocked().size());
  SetTilesLocked(nullptr, 5);
  EXPECT_TRUE(TilesLocked().empty());
  // Either value alone changing advances the epoch.
  SetTilingExtentLocked(100, 200);
  const uint64_t e = SurfaceEpochLocked();
  SetTilingExtentLocked(100, 201);
  EXPECT_EQ(e + 1, SurfaceEpochLocked());
  SetTilingExtentLocked(101, 201);
  EXPECT_EQ(e + 2, SurfaceEpochLocked());
  SetTilingExtentLocked(101, 201);
  EXPECT_EQ(e + 2, SurfaceEpochLocked());
}

}  // namespace
}  // namespace norvi::gpu::testing
