/*
 * Calls the device lifetime hooks through their guest entry points and reads the results back from
 * the guest block at fixed offsets. Each test builds a device with CreateDevice, which leaves the
 * hook's status in result, then looks at the block through native::DeviceAt, at the pointer cell
 * in guest memory, and at what the fake queue and fake kit recorded. Blocks whose count reaches
 * zero go to a free list that later creations draw from, so several tests compare addresses or the
 * list's length.
 */
#include <rex/kit_flags.h>

#include "device_state.h"
#include "hook_fixture.h"
#include "records.h"
#include "resources.h"
#include "test_title.h"
#include "texture_layout.h"

ENTRY(D3DDevice_AddRef)
ENTRY(D3DDevice_Release)
ENTRY(D3DDevice_GetDeviceCaps)
ENTRY(D3DDevice_GetDisplayMode)
ENTRY(D3DResource_GetDevice)
ENTRY(D3DDevice_AcquireThreadOwnership)
ENTRY(D3DDevice_ReleaseThreadOwnership)

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

// Prepares the guest globals that creation reads, so SetUp must finish before a test calls
// CreateDevice. The pointer cell is reached through one more indirection: kDevicePointerCell holds
// the address kCell, and the device address itself is then found at kCell.
class DeviceHookTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    W(native::kDevicePointerCell, kCell);
    // The format table has two-byte entries, so index 6 lies at byte 12 and index 0x16 at byte 44.
    mem().Store16(native::kFormatTable + 2 * 6, 32);
    mem().Store16(native::kFormatTable + 2 * 0x16, 32);
  }
  static constexpr uint32_t kCell = 0x82100000;
};

TEST_F(DeviceHookTest, CreationFillsTheBlock) {
  // The kit's video mode at 59.94 Hz.
  const double refresh = rex::flags::video_mode_refresh_rate();
  // The flag is global to the process. It is put back right after the one call that needs it,
  // before the first ASSERT, because a failing ASSERT leaves the function and would carry 59.94
  // into later tests.
  rex::flags::video_mode_refresh_rate() = 59.94;
  const uint32_t dev = CreateDevice(1, Params());
  rex::flags::video_mode_refresh_rate() = refresh;
  ASSERT_EQ(0u, result);
  ASSERT_NE(0u, dev);
  const native::Device d = native::DeviceAt(dev);
  EXPECT_EQ(1u, d.W(b::kRefCount));
  EXPECT_EQ(dev + b::kFenceReport, d.W(b::kFenceReportAddr));
  EXPECT_EQ(dev + 24320, d.W(b::kWord16936));
  EXPECT_EQ(0x1234u, d.W(b::kOwnerThread));
  EXPECT_EQ(native::ScratchRing(), d.W(b::kRingWrite));
  EXPECT_EQ(native::ScratchRing() + 0x400000, d.W(b::kRingEnd));
  EXPECT_EQ(dev, R(kCell));
  EXPECT_EQ(dev, queue.guest_device);
  EXPECT_FALSE(d.Flag(b::kFlagB, 1));
  // A new block starts with all 64 bits of dirty word 0 set.
  EXPECT_EQ(~uint64_t{0}, d.Dirty(0));
  EXPECT_EQ(60u, d.W(b::kRefreshRate));  // 59.94 + 0.5 truncated
  EXPECT_EQ(50000000.0f, d.F(b::kTickFrequency));
  ASSERT_EQ(2u, kit.critical_sections.size());
  EXPECT_EQ(dev + 15152, kit.critical_sections[0]);
  EXPECT_NE(0u, d.W(b::kDefaultColor));
  // Without surfaces set by the title, the first render target and the depth slot hold the
  // surfaces that creation made itself.
  EXPECT_EQ(d.W(b::kDefaultColor), d.W(b::kRenderTargets));
  EXPECT_EQ(d.W(b::kDefaultDepth), d.W(b::kDepthSurface));
  EXPECT_EQ(dev + b::kBuiltinDecl, d.W(b::kVertexDecl));
  EXPECT_EQ(0xFFFFFFFFu, d.W(b::kGammaChanged));
  // Front-buffer format 0 becomes 0x28280106: low byte in word 1.
  const uint32_t fb = d.W(b::kFrontBuffer);
  ASSERT_NE(0u, fb);
  EXPECT_EQ(0x06u, R(fb + 0x20) & 0xFF);
  // The shift binds tighter than the mask: 0x28280106 >> 17 is 0x1414, which already fits the 13
  // bits compared. Word 1 sits at +0x20, so +0x28 is word 3.
  EXPECT_EQ(0x28280106u >> 17 & 0x1FFF, R(fb + 0x28) & 0x1FFF);
}

// Both entries return the new count, so it goes 1, 2, 1, 0, and the last step puts the block on
// the free list. The value planted at offset 20000 shows that reuse clears the block: the second
// creation returns the same address, and the old view d then reads 0 there.
TEST_F(DeviceHookTest, ReleaseAndCreateAgainReusesTheZeroedBlock) {
  const uint32_t dev = CreateDevice();
  const native::Device d = native::DeviceAt(dev);
  d.SetW(20000, 0xABCDEF);
  EXPECT_EQ(2u, Call(&morvex_norvi_entry_D3DDevice_AddRef, {dev}));
  EXPECT_EQ(1u, Call(&morvex_norvi_entry_D3DDevice_Release, {dev}));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_Release, {dev}));
  EXPECT_EQ(1u, native::FreeDeviceCount());
  EXPECT_EQ(dev, CreateDevice());
  EXPECT_EQ(0u, d.W(20000));
}

// The count still falls to 0, but a block the queue names as presented must not be recycled, or a
// new creation could clear it while the queue refers to it.
TEST_F(DeviceHookTest, PresentedDeviceStaysOffTheFreeList) {
  const uint32_t dev = CreateDevice();
  queue.presented_device = dev;
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_Release, {dev}));
  EXPECT_EQ(0u, native::FreeDeviceCount());
}

// A device of type 2 gets a block and its marker words, but no critical sections, no front buffer,
// no call to the queue and no entry in the pointer cell.
TEST_F(DeviceHookTest, TypeTwoDeviceStaysOutsideTheRenderer) {
  const uint32_t dev = CreateDevice(2, Params());
  ASSERT_NE(0u, dev);
  const native::Device d = native::DeviceAt(dev);
  EXPECT_TRUE(d.Flag(b::kFlagB, 1));
  EXPECT_EQ(0xFFFFFFFFu, d.W(b::kType2Marker));
  EXPECT_TRUE(kit.critical_sections.empty());
  EXPECT_EQ(0u, queue.set_device_calls);
  EXPECT_EQ(0u, R(kCell));
  EXPECT_EQ(0u, d.W(b::kFrontBuffer));
  // Its fence waits return at once.
  EXPECT_EQ(0u, native::BlockOnFence(dev, 100));
  EXPECT_EQ(0u, queue.waits);
}

TEST_F(DeviceHookTest, NullDeviceAndNullDestinations) {
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_AddRef, {0}));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_Release, {0}));
  // Nothing is asserted here; the call only has to return for device 0.
  Call(&morvex_norvi_entry_D3DDevice_AcquireThreadOwnership, {0});
  // Caps with destination 0 copy nothing; with one, 304 bytes.
  for (uint32_t i = 0; i < 304; i += 4) W(native::kCapsRecord + i, i + 1);
  Call(&morvex_norvi_entry_D3DDevice_GetDeviceCaps, {0, 0});
  Call(&morvex_norvi_entry_D3DDevice_GetDeviceCaps, {0, 0x83002000});
  EXPECT_EQ(1u, R(0x83002000));
  EXPECT_EQ(300u + 1, R(0x83002000 + 300));
  EXPECT_EQ(0u, R(0x83002000 + 304));
}

TEST_F(DeviceHookTest, DisplayModeOwnershipAndGetDevice) {
  const uint32_t dev = CreateDevice(1, Params());
  // The mode is four words at the destination: width, height, refresh rate and format.
  Call(&morvex_norvi_entry_D3DDevice_GetDisplayMode, {dev, 0, 0x83003000});
  EXPECT_EQ(1280u, R(0x83003000));
  EXPECT_EQ(720u, R(0x83003004));
  EXPECT_EQ(60u, R(0x83003008));
  EXPECT_EQ(6u, R(0x8300300C));
  Call(&morvex_norvi_entry_D3DDevice_ReleaseThreadOwnership, {dev});
  EXPECT_EQ(0u, native::DeviceAt(dev).W(b::kOwnerThread));
  Call(&morvex_norvi_entry_D3DDevice_AcquireThreadOwnership, {dev});
  EXPECT_EQ(0x1234u, native::DeviceAt(dev).W(b::kOwnerThread));
  // GetDevice writes the device address to its second argument and adds a reference, so the count
  // goes from 1 to 2; the resource argument may be 0.
  Call(&morvex_norvi_entry_D3DResource_GetDevice, {0, 0x83003100});
  EXPECT_EQ(dev, R(0x83003100));
  EXPECT_EQ(2u, native::DeviceAt(dev).W(b::kRefCount));
}

TEST_F(DeviceHookTest, FailedCreationLeaksNothing) {
  // Room for the record heap, the block, the ring and the inline area, but
  // the front-buffer texture's data cannot be had.
  kit.fail_mm_alloc_after = 0;
  const uint32_t dev = CreateDevice(1, Params());
  EXPECT_EQ(native::kOutOfMemory, result);
  EXPECT_EQ(0u, dev);
  EXPECT_EQ(0u, R(kCell));  // the cell does not keep a recycled block
  EXPECT_EQ(1u, native::FreeDeviceCount());
  // A colour surface that fails after the front buffer was made gives the
  // front buffer back.
  kit.fail_mm_alloc_after = 0xFFFFFFFF;
  kit.mm_alloc_calls = 0;
  const uint32_t tiles_before = native::FreeEdramTiles();
  const uint32_t p = Params();
  // At 80 by 16 pixels a tile, 1280 by 720 takes 16 x 45 = 720 tiles for one sample, and four
  // times that here. The front buffer is already made by then, so this failure has something to
  // undo, unlike the first.
  W(p + 16, 2);  // four samples: 2,880 tiles, more than EDRAM holds
  CreateDevice(1, p);
  EXPECT_EQ(native::kOutOfMemory, result);
  EXPECT_EQ(tiles_before, native::FreeEdramTiles());
  EXPECT_EQ(1u, kit.mm_freed.size());  // the front buffer's data
  // Then a good creation takes the same block again.
  const uint32_t again = CreateDevice(1, Params());
  EXPECT_EQ(0u, result);
  EXPECT_NE(0u, again);
}

// A render state row is 12 bytes: two handler words, then the default. The handler words end up in
// two per-device arrays of words, so state 10 is found at byte 40 of each.
TEST_F(DeviceHookTest, StateTablesRunTheHandlersWithDefaults) {
  // Render state 10 (ZEnable) default 1, sampler state 0 (AddressU) 3.
  W(native::kRenderStateTable + 12 * 10, 0xA);
  W(native::kRenderStateTable + 12 * 10 + 4, 0xB);
  W(native::kRenderStateTable + 12 * 10 + 8, 1);
  W(native::kSamplerStateTable + 8, 3);
  const uint32_t dev = CreateDevice(1, Params());
  const native::Device d = native::DeviceAt(dev);
  EXPECT_EQ(0xBu, d.W(b::kRsWordsB + 40));
  EXPECT_EQ(0xAu, d.W(b::kRsWordsA + 40));
  EXPECT_EQ(1u, d.W(b::kKeepZEnable));
  EXPECT_EQ(2u, d.W(b::kDepthControl) & 2u);  // depth surface bound at creation
  // The address mode occupies bits 10 to 12 of the first word of a texture slot; two slots far
  // apart show that the default is not applied to slot 0 alone.
  for (uint32_t s : {0u, 25u}) EXPECT_EQ(3u, (d.W(native::TexSlot(s, 0)) >> 10) & 7) << s;
}

}  // namespace
}  // namespace norvi::gpu::testing
