/*
 * Locks a guest vertex buffer and a texture through the hook entries and checks what a lock leaves
 * in the header: a nesting count and a range of 128-byte lines to flush. The range word keeps the
 * first line in its high half and the end line in its low half; writable locks widen it and the
 * last unlock empties it. The fixture writes the vertex buffer's header by hand, while textures
 * and surfaces come from the create hooks. The widening arithmetic is also tested directly,
 * without a fixture.
 */
#include "hook_fixture.h"
#include "locks.h"
#include "records.h"
#include "resources.h"
#include "texture_layout.h"

ENTRY(D3DVertexBuffer_Lock)
ENTRY(D3DVertexBuffer_Unlock)
ENTRY(D3D_LockResource)
ENTRY(D3D_UnlockResource)
ENTRY(D3D_Lock2DSurface)
ENTRY(D3DSurface_GetDesc)
ENTRY(D3DBaseTexture_GetLevelCount)
ENTRY(D3DDevice_CreateSurface)
ENTRY(D3DDevice_CreateTexture)

namespace norvi::gpu::testing {
namespace {

class LockTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    // Entry 6 of a table of 16-bit values: 32 bits per texel, which gives the 256-wide texture
    // below its 1024-byte rows.
    mem().Store16(native::kFormatTable + 2 * 6, 32);
    ASSERT_TRUE(records::Init());
    buf = 0x83080000;
    W(buf, 0x00300001u);  // vertex buffer, CPU-cached
    W(buf + 0x14, 0xFFFF0000u);
    // The low two bits are not part of the address: the lock returns 0x90000000.
    W(buf + 0x18, 0x90000003u);
    W(buf + 0x1C, 0x10000400u);
  }
  uint32_t Count() const { return (R(buf) >> 8) & 0xF; }
  uint32_t buf = 0;
};

TEST_F(LockTest, NestedLocksAndFlushRanges) {
  EXPECT_EQ(0x90000000u, Call(&morvex_norvi_entry_D3DVertexBuffer_Lock, {buf, 0, 0, 0}));
  EXPECT_EQ(0x90000000u, Call(&morvex_norvi_entry_D3DVertexBuffer_Lock, {buf, 0, 0, 0}));
  EXPECT_EQ(2u, Count());
  // The end line is exclusive: 0x400 / 128 = 8.
  EXPECT_EQ((0u << 16) | 8u, R(buf + 0x14));  // 0x400 bytes: lines 0..8
  Call(&morvex_norvi_entry_D3DVertexBuffer_Unlock, {buf});
  EXPECT_EQ(1u, Count());
  // The range must outlive the inner unlock, since the outer lock still holds the buffer.
  EXPECT_EQ(8u, R(buf + 0x14));
  Call(&morvex_norvi_entry_D3DVertexBuffer_Unlock, {buf});
  EXPECT_EQ(0u, Count());
  EXPECT_EQ(0xFFFF0000u, R(buf + 0x14));
  // An unlock at lock count 0 leaves the header's flags alone.
  Call(&morvex_norvi_entry_D3DVertexBuffer_Unlock, {buf});
  EXPECT_EQ(0x00300001u, R(buf));
}

TEST_F(LockTest, RangesAndUncachedView) {
  // 300 bytes at offset 100: first line 0, end line 4.
  Call(&morvex_norvi_entry_D3D_LockResource, {buf, 0, 0, 0, 0x90000000u, 0, 0x90000064u, 300}, {0});
  EXPECT_EQ(4u, R(buf + 0x14));
  // Read-only: unchanged.
  Call(&morvex_norvi_entry_D3D_LockResource, {buf, 0, 0, 0, 0x90000000u, 0, 0x90001000u, 300}, {1});
  EXPECT_EQ(4u, R(buf + 0x14));
  // The 0xE0000000 view sits one page further on, so 0xE0001000 is physical 0x2000, while
  // 0xA0001000 below is physical 0x1000.
  EXPECT_EQ(0xC0002000u,
            Call(&morvex_norvi_entry_D3D_LockResource, {buf, 0, 0, 0, 0xE0001000u, 0, 0xE0001000u, 4}, {0x11}));
  EXPECT_EQ(0xC0001000u,
            Call(&morvex_norvi_entry_D3D_LockResource, {buf, 0, 0, 0, 0xA0001000u, 0, 0xA0001000u, 4}, {0x11}));
  // With no resource there is no header to update, and the address comes back unchanged.
  EXPECT_EQ(0x1234u, Call(&morvex_norvi_entry_D3D_LockResource, {0, 0, 0, 0, 0, 0, 0x1234, 4}, {0}));
}

TEST(FlushRange, LinesAbove8MiBSaturate) {
  EXPECT_EQ((0u << 16) | 4u, native::WidenFlushRange(0xFFFF0000u, 100, 300));
  // 9 MiB in: line 73,728 does not fit 16 bits; it must not spill into the
  // first-line field.
  const uint32_t r = native::WidenFlushRange(0xFFFF0000u, 9u << 20, 128);
  EXPECT_EQ(0xFFFFu, r >> 16);
  EXPECT_EQ(0xFFFFu, r & 0xFFFF);
  EXPECT_EQ((5u << 16) | 0xFFFFu, native::WidenFlushRange((5u << 16) | 6u, 0xFFFFFF00u, 0x200));
}

TEST_F(LockTest, SurfaceLocksAndDescriptions) {
  const uint32_t t = Call(&morvex_norvi_entry_D3DDevice_CreateTexture, {256, 256, 1, 1, 0, 6, 0, 3});
  ASSERT_NE(0u, t);
  EXPECT_EQ(1u, Call(&morvex_norvi_entry_D3DBaseTexture_GetLevelCount, {t}));
  const uint32_t rect = 0x83081000, locked = 0x83082000;
  W(rect, 8);
  W(rect + 4, 2);
  Call(&morvex_norvi_entry_D3D_Lock2DSurface, {t, 0, 0, 0, locked, rect, 0});
  EXPECT_EQ(1024u, R(locked));
  // Row 2 at 1024 bytes plus column 8 at 4 bytes: 2080 bytes past the page-aligned base.
  EXPECT_EQ((R(t + 0x20) & 0xFFFFF000u) + 2 * 1024 + 32, R(locked + 4));
  Call(&morvex_norvi_entry_D3D_UnlockResource, {t, 0, 0});
  EXPECT_EQ(0u, (R(t) >> 8) & 0xF);
  const uint32_t s = Call(&morvex_norvi_entry_D3DDevice_CreateSurface, {1280, 720, 6, 0, 0});
  const uint32_t desc = 0x83083000;
  Call(&morvex_norvi_entry_D3DSurface_GetDesc, {s, desc});
  EXPECT_EQ(6u, R(desc));
  EXPECT_EQ(4u, R(desc + 4));
  EXPECT_EQ(1280u, R(desc + 24));
  EXPECT_EQ(720u, R(desc + 28));
  // A level count of 0 asks for the full chain, 256 down to 1, which is 9 levels.
  const uint32_t t9 = Call(&morvex_norvi_entry_D3DDevice_CreateTexture, {256, 256, 1, 0, 0, 6, 0, 3});
  EXPECT_EQ(9u, Call(&morvex_norvi_entry_D3DBaseTexture_GetLevelCount, {t9}));
}

}  // namespace
}  // namespace norvi::gpu::testing
