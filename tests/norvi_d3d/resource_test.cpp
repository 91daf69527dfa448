/*
 * Checks creation, reference counting and destruction of GPU resources through the guest entry
 * points, and calls the native functions directly for EDRAM allocation and concurrent counting. A
 * typical test passes guest arguments to Call, gets a header address back and reads the header's
 * words with R. The fixture's queue and kit record what was released or freed, so a test can tell
 * which allocator received which address. SetUp fills the format table and starts the record
 * registry before a test creates anything.
 */
#include <thread>
#include <vector>

#include "hook_fixture.h"
#include "records.h"
#include "resources.h"
#include "texture_layout.h"

ENTRY(D3DDevice_CreateSurface)
ENTRY(D3DDevice_CreateTexture)
ENTRY(D3DDevice_CreateVertexBuffer)
ENTRY(D3DDevice_CreateIndexBuffer)
ENTRY(D3DResource_AddRef)
ENTRY(D3DResource_Release)
ENTRY(D3DResource_Destroy)
ENTRY(D3DResource_GetType)
ENTRY(D3DTexture_GetSurfaceLevel)
ENTRY(D3D_GetMaxMipLevels)

namespace norvi::gpu::testing {
namespace {

class ResourceTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    // Table entries are two bytes wide and indexed by format number, here 6 for colour and 0x16
    // for depth. The value 32 gives four bytes per pixel, which the size checks rely on.
    mem().Store16(native::kFormatTable + 2 * 6, 32);
    mem().Store16(native::kFormatTable + 2 * 0x16, 32);
    ASSERT_TRUE(records::Init());
  }
};

TEST_F(ResourceTest, ColourSurfaceInEdram) {
  const uint32_t s = Call(&morvex_norvi_entry_D3DDevice_CreateSurface, {1280, 720, 6, 0, 0});
  ASSERT_NE(0u, s);
  EXPECT_EQ((1280u << 18) | 1280u, R(s + 0x18));
  // 1280 * 720 * 4 bytes = 3,686,400. Spread over the 720 tiles taken below, that is 5,120 bytes a
  // tile.
  EXPECT_EQ(3686400u, R(s + 0x2C));
  EXPECT_EQ(0x80100004u, R(s));
  EXPECT_EQ(native::kEdramTiles - 720, native::FreeEdramTiles());
  RecordKind kind;
  EXPECT_TRUE(records::Lookup(s, &kind));
  // Four samples need 2,880 tiles: beyond the usable EDRAM.
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_CreateSurface, {1280, 720, 6, 2, 0}));
  // The refused surface must not keep tiles, so only the first surface's 720 are still missing.
  EXPECT_EQ(native::kEdramTiles - 720, native::FreeEdramTiles());
  Call(&morvex_norvi_entry_D3DResource_Destroy, {s});
  EXPECT_EQ(native::kEdramTiles, native::FreeEdramTiles());
  EXPECT_FALSE(records::Lookup(s, &kind));
  ASSERT_EQ(1u, queue.released_surfaces.size());
}

TEST_F(ResourceTest, EdramReusesTheSmallestHole) {
  const int32_t a = native::AllocEdram(100);
  const int32_t b = native::AllocEdram(10);
  const int32_t c = native::AllocEdram(50);
  // Blocks b and e stay allocated to keep the two holes apart from each other and from the free
  // space at the end.
  const int32_t e = native::AllocEdram(10);
  ASSERT_EQ(0, a);
  native::FreeEdram(a, 100);  // hole of 100 at 0
  native::FreeEdram(c, 50);   // hole of 50 at 110
  // Both holes can hold 40 tiles. A first-fit search would return 0, but the tighter hole at 110
  // must win.
  EXPECT_EQ(c, native::AllocEdram(40));
  (void)b;
  (void)e;
  EXPECT_EQ(-1, native::AllocEdram(0));
  EXPECT_EQ(-1, native::AllocEdram(native::kEdramTiles + 1));
}

TEST_F(ResourceTest, SharedDepthArea) {
  const uint32_t d1 = Call(&morvex_norvi_entry_D3DDevice_CreateSurface, {64, 64, 0x16, 0, 0});
  EXPECT_EQ(1u, R(native::kSharedDepthWord));
  EXPECT_EQ(0u << 17 | 0u << 4 | 1u, R(d1 + 0x20));
  const uint32_t d2 = Call(&morvex_norvi_entry_D3DDevice_CreateSurface, {64, 64, 0x16, 0, 0});
  EXPECT_EQ(0u, R(d2 + 0x20));
  Call(&morvex_norvi_entry_D3DResource_Destroy, {d1});
  // The word clears although d2 is still alive: it follows the surface that holds the shared area,
  // not the number of depth surfaces.
  EXPECT_EQ(0u, R(native::kSharedDepthWord));
}

TEST_F(ResourceTest, TexturesAndLevels) {
  // The fourth argument, 0, asks for the full chain: 256 halves down to 1 in 9 levels, and the
  // header stores that count minus one.
  const uint32_t t = Call(&morvex_norvi_entry_D3DDevice_CreateTexture, {256, 64, 1, 0, 0, 6, 0, 3});
  ASSERT_NE(0u, t);
  EXPECT_EQ(8u, (R(t + 0x2C) >> 6) & 0xF);  // 9 levels
  EXPECT_EQ(3u, Call(&morvex_norvi_entry_D3DResource_GetType, {t}));
  EXPECT_EQ(6u, native::HeaderFormat(t) & 0xFF);
  uint32_t w, h, d;
  native::TextureDimensions(t, &w, &h, &d);
  EXPECT_EQ(256u, w);
  EXPECT_EQ(64u, h);
  EXPECT_NE(0u, R(t + 0x20) & 0xFFFFF000u);
  EXPECT_NE(0u, R(t + 0x30) & 0xFFFFF000u);
  const uint32_t level = Call(&morvex_norvi_entry_D3DTexture_GetSurfaceLevel, {t, 2});
  // The level surface holds a reference on its texture, so the count goes from 1 to 2 and falls
  // back when the level is released.
  EXPECT_EQ(2u, R(t + 4));
  EXPECT_EQ(0x40100004u, R(level));
  EXPECT_EQ(2u << 28, R(level + 0x1C));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DResource_Release, {level}));
  EXPECT_EQ(1u, R(t + 4));
  EXPECT_EQ(11u, Call(&morvex_norvi_entry_D3D_GetMaxMipLevels, {1024, 512, 1, 0}));
}

TEST_F(ResourceTest, FailedMipAllocationGivesTheBaseBack) {
  // Lets the base allocation succeed and the next one, for the mips, fail.
  kit.fail_mm_alloc_after = 1;
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_CreateTexture, {256, 256, 1, 0, 0, 6, 0, 3}));
  ASSERT_EQ(1u, kit.mm_freed.size());
}

TEST_F(ResourceTest, ReferenceCountsAndDestruction) {
  const uint32_t vb = Call(&morvex_norvi_entry_D3DDevice_CreateVertexBuffer, {256, 0});
  ASSERT_NE(0u, vb);
  EXPECT_EQ(0x00100001u, R(vb));
  EXPECT_EQ(3u, R(vb + 0x18) & 3u);
  EXPECT_EQ(2u, Call(&morvex_norvi_entry_D3DResource_AddRef, {vb}));
  EXPECT_EQ(1u, Call(&morvex_norvi_entry_D3DResource_Release, {vb}));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DResource_Release, {vb}));
  ASSERT_EQ(1u, kit.mm_freed.size());
  // The low two bits of this word are a tag, not part of the address, so they are masked off
  // before comparing.
  EXPECT_EQ(R(vb + 0x18) & ~3u, kit.mm_freed[0]);
  EXPECT_FALSE(native::IsOwnedHeader(vb));
  // A second destroy of the same header must not hand record-heap memory
  // to the title's allocator.
  Call(&morvex_norvi_entry_D3DResource_Destroy, {vb});
  EXPECT_TRUE(kit.title_freed.empty());
  EXPECT_EQ(1u, kit.mm_freed.size());
  // A header of the title's own goes back through its free routine.
  const uint32_t own = 0x83060000;
  W(own, 2);
  W(own + 0x18, 0x90000000);
  Call(&morvex_norvi_entry_D3DResource_Destroy, {own});
  // The data address is freed first, then the header that holds it.
  ASSERT_EQ(2u, kit.title_freed.size());
  EXPECT_EQ(0x90000000u, kit.title_freed[0]);
  EXPECT_EQ(own, kit.title_freed[1]);
  // A count of 0 wraps.
  W(own + 4, 0);
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DResource_AddRef, {0}));
  const uint32_t ib = Call(&morvex_norvi_entry_D3DDevice_CreateIndexBuffer, {64, 0, 1});
  EXPECT_EQ(0x20100002u, R(ib));
}

TEST_F(ResourceTest, ConcurrentReferenceCounts) {
  const uint32_t vb = Call(&morvex_norvi_entry_D3DDevice_CreateVertexBuffer, {64, 0});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([vb] {
      for (int i = 0; i < 10000; ++i) native::AddRefResource(vb);
    });
  }
  for (auto& t : threads) t.join();
  // One reference from creation plus 4 * 10,000 added. A lost update between threads would leave
  // the count lower.
  EXPECT_EQ(40001u, R(vb + 4));
}

}  // namespace
}  // namespace norvi::gpu::testing
