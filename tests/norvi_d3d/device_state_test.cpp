/*
 * Calls the native state functions directly on a device block in guest memory and compares the
 * words, floats and bytes they leave there. Most tests first plant the state a function depends
 * on, such as a bound surface before a viewport, then make the call and read the block back. Dirty
 * bits pile up in 64-bit groups across calls, so tests that expect an exact mask after some setup
 * zero the groups first. Wanted values are mostly built from their bit fields, which shows how
 * each word is packed.
 */
#include "device_state.h"

#include <cmath>
#include <limits>

#include "guest_fixture.h"

namespace norvi::gpu::testing {
namespace {

using namespace native;
namespace b = native::blk;

using DeviceStateTest = DeviceTest;

// A default Device stands for no device; the setters must return without touching memory through
// it, and address 0 must convert to false.
TEST_F(DeviceStateTest, NullDeviceIsIgnored) {
  Device none;
  SetTexture(none, 0, kTex);
  SetViewport(none, 0, 0, 1, 1, 0, 1);
  Clear(none, 1, nullptr);
  UnsetAll(none);
  ResetAllState(none);
  EXPECT_FALSE(DeviceAt(0));
}

TEST_F(DeviceStateTest, ViewportWithoutSurfacesChangesNothing) {
  // The 7.0 is a marker in the width field: it survives only if the call leaves before writing the
  // viewport.
  dev.SetF(b::kViewport + 8, 7.0f);
  SetViewport(dev, 1, 2, 100, 100, 0, 1);
  EXPECT_EQ(7.0f, dev.F(b::kViewport + 8));
  EXPECT_EQ(0u, dev.W(b::kViewport));
  EXPECT_EQ(0u, dev.Dirty(2));
}

TEST_F(DeviceStateTest, ViewportIsCutToTheSurfaceExtent) {
  dev.SetW(b::kRenderTargets, kRt);
  SetViewport(dev, 100.0f, 50.0f, 4000.0f, 4000.0f, 0.25f, 0.75f);
  // Extent is 1280x720: the cut size uses the limits, x and y stay.
  EXPECT_EQ(100.0f, dev.F(b::kViewport + 0));
  EXPECT_EQ(50.0f, dev.F(b::kViewport + 4));
  // The width becomes 1280 - 100 = 1180 and the height 720 - 50 = 670. The scales are half of
  // these, the offsets are the corner plus that half, and the y scale is negative because y is
  // flipped.
  EXPECT_EQ(1180.0f, dev.F(b::kViewport + 8));
  EXPECT_EQ(670.0f, dev.F(b::kViewport + 12));
  EXPECT_EQ(590.0f, dev.F(b::kVportXScale));
  EXPECT_EQ(100.0f + 590.0f, dev.F(b::kVportXOffset));
  EXPECT_EQ(-335.0f, dev.F(b::kVportYScale));
  EXPECT_EQ(50.0f + 335.0f, dev.F(b::kVportYOffset));
  // The depth scale is the range 0.75 - 0.25 and the offset is its near end.
  EXPECT_EQ(0.5f, dev.F(b::kVportZScale));
  EXPECT_EQ(0.25f, dev.F(b::kVportZOffset));
  // Bits 21 to 26 of group 2 are the viewport's marks; binding a depth surface sets them too.
  EXPECT_EQ(0x07E00000ull, dev.Dirty(2));
}

TEST_F(DeviceStateTest, ViewportSaturatesOddFloats) {
  dev.SetW(b::kRenderTargets, kRt);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each case checks how x + w compares with the 1280 limit once both are 32-bit integers. For 2e9
  // + 2e9 the sum 4000000000 wraps to -294967296, which is below the limit, so the width is not
  // cut.
  struct Case {
    float x, w;
    float want_w;
  } cases[] = {
      {0.0f, inf, 1280.0f},   // huge width is cut
      {nan, 10.0f, 10.0f},    // NaN x counts as INT32_MIN; the width stays
      {-inf, 10.0f, 10.0f},
      {2e9f, 2e9f, 2e9f},     // the title's 32-bit sums wrap, without overflow
      {-0.0f, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SetViewport(dev, c.x, 0.0f, c.w, 10.0f, 0.0f, 1.0f);
    EXPECT_EQ(c.want_w, dev.F(b::kViewport + 8)) << c.x << " " << c.w;
  }
}

TEST_F(DeviceStateTest, ScissorSetsNoDirtyBitAndPacksWindowWords) {
  dev.SetF(b::kViewport + 8, 640.0f);
  dev.SetF(b::kViewport + 12, 480.0f);
  // The two high bits planted here belong to the register, not to the rectangle, and must survive
  // both calls.
  dev.SetW(b::kWindowScissorTL, 0x80008000u);
  dev.SetW(b::kKeepScissorTest, 1);
  SetScissorRect(dev, 10, 20, 300, 400);
  EXPECT_EQ(0u, dev.Dirty(2));
  // Each window word holds y in its upper half and x in its lower half: (10, 20) gives 0x0014000A,
  // joined with the kept bits to 0x8014800A.
  EXPECT_EQ(0x80008000u | (20u << 16) | 10u, dev.W(b::kWindowScissorTL));
  EXPECT_EQ((400u << 16) | 300u, dev.W(b::kWindowScissorBR));
  // With the scissor test off the window falls back to the whole viewport, here 640 by 480,
  // although the same rectangle is passed.
  dev.SetW(b::kKeepScissorTest, 0);
  SetScissorRect(dev, 10, 20, 300, 400);
  EXPECT_EQ(0x80008000u, dev.W(b::kWindowScissorTL));
  EXPECT_EQ((480u << 16) | 640u, dev.W(b::kWindowScissorBR));
}

TEST_F(DeviceStateTest, TextureBindKeepsSamplerFieldsAndTagsTheOldTexture) {
  const uint32_t s = 3;
  dev.SetW(TexSlot(s, 0), 0x003FFC00u);  // address modes, filters
  dev.SetW(TexSlot(s, 1), 0x800u);       // point border
  dev.SetW(TexSlot(s, 3), 0x7FF80000u);
  dev.SetW(TexSlot(s, 5), 0x1FFu);
  dev.SetB(b::kSamplerMaxMip + s, 5);
  dev.SetB(b::kSamplerMinMip + s, 1);
  // The texture's words are filled with ones wherever possible, so a bit that was wrongly masked
  // out shows up as a zero in the slot.
  W(kTex + 28, 0xFFFFFFFFu);
  W(kTex + 32, 0xE0001000u);
  W(kTex + 36, 0x12345678u);
  W(kTex + 40, 0xFFFFFFFFu);
  W(kTex + 44, (2u << 2) | (9u << 6));
  W(kTex + 48, 0xFFFFFFFFu);
  const uint32_t old = 0x40010400;
  W(old + 8, 0);
  dev.SetW(b::kTextures + 4 * s, old);
  dev.SetW(b::kFenceCounter, 42);
  SetTexture(dev, s, kTex);
  EXPECT_EQ(0xFFFFFFFFu, dev.W(TexSlot(s, 0)));
  EXPECT_EQ((Physical(0xE0001000u) & ~0x800u) | 0x800u, dev.W(TexSlot(s, 1)));
  EXPECT_EQ(0x12345678u, dev.W(TexSlot(s, 2)));
  EXPECT_EQ(0xFFFFFFFFu, dev.W(TexSlot(s, 3)));
  // The slot's mip fields take the sampler's 5 and 1 in place of the texture's 2 and 9.
  EXPECT_EQ((5u << 2) | (1u << 6), dev.W(TexSlot(s, 4)));
  // The low nine bits stay with the sampler; the address above them comes from the texture.
  EXPECT_EQ(0x1FFu | Physical(0x1FFFFE00u), dev.W(TexSlot(s, 5)));
  EXPECT_EQ(Bit(28), dev.Dirty(3));
  EXPECT_EQ(kTex, dev.W(b::kTextures + 4 * s));
  // The texture being replaced is stamped with the current fence counter, which records how far
  // the GPU must get before it is unused.
  EXPECT_EQ(42u, R(old + 8));
  // Slot 26 is out of range.
  SetTexture(dev, 26, kTex);
  EXPECT_EQ(0u, dev.W(b::kTextures + 4 * 26));
}

TEST_F(DeviceStateTest, StreamZeroUsesVertexFetch95) {
  W(kVb + 24, 0x10000003u);
  W(kVb + 28, 0x1000u);
  SetStreamSource(dev, 0, kVb, 0x10, 32);
  // The offset 0x10 moves the address from 0x10000003 to 0x10000013, keeping the two low bits, and
  // shortens the size by the same amount to 0xFF0.
  EXPECT_EQ(Physical(0x10000013u), dev.W(1912));
  EXPECT_EQ(0x1000u - 0x10, dev.W(1916));
  EXPECT_EQ(Bit(0), dev.Dirty(3));
  // Strides are stored in 32-bit words, so 32 bytes become 8.
  EXPECT_EQ(8u, dev.B(b::kStreamStrides));
  EXPECT_EQ(Bit(19), dev.Dirty(2));
  // Streams run from 0 to 15; number 16 must not write the word just past the table.
  SetStreamSource(dev, 16, kVb, 0, 4);
  EXPECT_EQ(0u, dev.W(b::kStreams + 64));
}

TEST_F(DeviceStateTest, UnsetAllKeepsDefaultSurfaces) {
  dev.SetW(b::kDefaultColor, kRt);
  dev.SetW(b::kDefaultDepth, kDepth);
  SetRenderTarget(dev, 0, kRt);
  SetRenderTarget(dev, 1, kRt + 0x40);
  SetDepthStencilSurface(dev, kDepth);
  dev.SetW(b::kIndexBuffer, 0x1234);
  dev.SetW(b::kTextures, kTex);
  // Target 0 and the depth surface return to the defaults planted above, while target 1, the index
  // buffer and the texture end up null.
  UnsetAll(dev);
  EXPECT_EQ(kRt, dev.W(b::kRenderTargets));
  EXPECT_EQ(0u, dev.W(b::kRenderTargets + 4));
  EXPECT_EQ(kDepth, dev.W(b::kDepthSurface));
  EXPECT_EQ(0u, dev.W(b::kIndexBuffer));
  EXPECT_EQ(0u, dev.W(b::kTextures));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(1u, dev.B(b::kStreamStrides + i));
}

TEST_F(DeviceStateTest, ClearDepthOnlyWithoutDepthSurfaceDoesNothing) {
  dev.SetW(b::kRenderTargets, kRt);
  SetViewport(dev, 0, 0, 1280, 720, 0, 1);
  // The viewport call has just set bits in this group, so it is zeroed to make any mark left by
  // the clear visible.
  dev.SetDirty(2, 0);
  Clear(dev, 0x30, nullptr);
  EXPECT_EQ(0u, dev.Dirty(2));
  EXPECT_FALSE(dev.Flag(b::kFlagB, 2));
}

TEST_F(DeviceStateTest, ClearMarksDirtyAndFlag) {
  dev.SetW(b::kRenderTargets, kRt);
  SetViewport(dev, 0, 0, 1280, 720, 0, 1);
  for (int k = 0; k < 5; ++k) dev.SetDirty(k, 0);
  dev.SetB(b::kFlagD, 1);
  Clear(dev, 0x1, nullptr);
  EXPECT_TRUE(dev.Flag(b::kFlagB, 2));
  EXPECT_FALSE(dev.Flag(b::kFlagD, 0));
  // Colour clear, no tiling: the tile mark and the large-clear bits.
  const uint64_t want2 = 0x000013A0001806E0ull | Bit(17) | Bit(8) | Bit(28) | Bit(55) | Bit(3) |
                         Bit(11) | Bit(56) | Bit(57);
  EXPECT_EQ(want2, dev.Dirty(2));
  EXPECT_EQ(0x0000000800000000ull | Bit(31), dev.Dirty(3));
  EXPECT_EQ(0x80000ull | Bit(36), dev.Dirty(4));
}

TEST_F(DeviceStateTest, ClearTileCountIsBoundedToTheTileArea) {
  dev.SetW(b::kRenderTargets, kRt);
  SetViewport(dev, 0, 0, 1280, 720, 0, 1);
  dev.SetB(b::kFlagA, 0x10);  // tiling covers every surface
  // The largest possible count: a loop that trusted it would run far past the tile area.
  dev.SetW(b::kTileCount, 0xFFFFFFFFu);
  dev.SetW(b::kPredValue, 0);
  for (int k = 0; k < 5; ++k) dev.SetDirty(k, 0);
  // Tile words beyond the 15-tile area are other state; reading them as
  // rectangles must not happen (count is cut to 15, none overlaps here).
  Clear(dev, 0x1, nullptr);
  EXPECT_EQ(0u, dev.Dirty(3) & Bit(31));
}

TEST_F(DeviceStateTest, ResolveWritesClearValuesAndFences) {
  dev.SetW(b::kFenceCounter, 10);
  const uint32_t dest = kTex;
  W(dest + 8, 0);
  W(dest + 12, 0);
  Resolve(dev, 0x200, dest, 1.0f, 0x7F, 0);
  // Depth fills the upper 24 bits and stencil the low byte, so 1.0 with 0x7F gives 0xFFFFFF7F.
  EXPECT_EQ((0xFFFFFFu << 8) | 0x7F, dev.W(b::kClearDepthStencil));
  // Stencil 0x7F differs from the reference 0 and the function bit is 0.
  EXPECT_EQ(2047u, dev.W(b::kClearDepthHi));
  // Now the stencil reference equals the clear value 0x7F, which adds bit 0x800 to the next
  // result.
  dev.SetB(10562, 0x7F);
  Resolve(dev, 0x200, 0, 1.0f, 0x7F, 0);
  EXPECT_EQ(2047u | 0x800u, dev.W(b::kClearDepthHi));
  // The first call stamped both fence words of the destination; the second passed no destination.
  EXPECT_EQ(10u, R(dest + 8));
  EXPECT_EQ(10u, R(dest + 12));
  EXPECT_TRUE(dev.Flag(b::kFlagB, 2));
  // NaN and negative depths give 0 without undefined behaviour.
  Resolve(dev, 0x200, 0, std::numeric_limits<float>::quiet_NaN(), 0, 0);
  EXPECT_EQ(0u, dev.W(b::kClearDepthStencil));
  Resolve(dev, 0x200, 0, -1.0f, 0, 0);
  EXPECT_EQ(0u, dev.W(b::kClearDepthStencil));
}

TEST(DepthFloat20, EdgeValues) {
  EXPECT_EQ(0u, DepthToFloat20(-1.0f));
  EXPECT_EQ(0u, DepthToFloat20(0.0f));
  EXPECT_EQ(0u, DepthToFloat20(std::numeric_limits<float>::denorm_min()));
  const uint32_t one = morvex::util::FloatBits(1.0f);
  // Adding 4, half of the 8 that the shift by 3 drops, rounds to nearest: 0x3F800004 >> 3 is
  // 0x07F00000. For 1.0 the masked exponent bits are already set, so the OR changes nothing.
  EXPECT_EQ(((one & 0x7800000u) | (one + 4)) >> 3, DepthToFloat20(1.0f));
}

TEST_F(DeviceStateTest, PredicationAndGprAllocation) {
  SetPredication(dev, 5);
  EXPECT_EQ(5u, dev.W(b::kPredValue));
  EXPECT_EQ(1u, dev.W(b::kPredActive));
  EXPECT_EQ(5u, dev.W(b::kPredication0));
  // Zero switches predication off, and the stored value becomes all ones rather than 0.
  SetPredication(dev, 0);
  EXPECT_EQ(0xFFFFFFFFu, dev.W(b::kPredValue));
  EXPECT_EQ(0u, dev.W(b::kPredActive));
  SetShaderGPRAllocation(dev, 0, 0, 0);
  EXPECT_EQ(0x00040400u, dev.W(b::kGprAlloc));
  // The 0x80 bit is dropped from the first count: 3 goes to bit 12 and 5 to bit 4, giving 0x3050.
  SetShaderGPRAllocation(dev, 0, 0x80 | 3, 5);
  EXPECT_EQ((5u << 4) | (3u << 12), dev.W(b::kGprAlloc));
  // With 1 as the first argument both counts are ignored and the word is 0.
  SetShaderGPRAllocation(dev, 1, 3, 5);
  EXPECT_EQ(0u, dev.W(b::kGprAlloc));
  EXPECT_EQ(0x000013A0001809E8ull, dev.Dirty(2));
}

TEST_F(DeviceStateTest, DepthSurfaceBindFollowsKeptEnables) {
  dev.SetW(b::kKeepZEnable, 1);
  dev.SetW(b::kKeepStencilEnable, 0);
  SetDepthStencilSurface(dev, kDepth);
  // Bit 1 is the depth enable and bit 0 the stencil enable, each taken from its kept word, so 1
  // and 0 give 2.
  EXPECT_EQ(2u, dev.W(b::kDepthControl) & 3u);
  EXPECT_TRUE(dev.Flag(b::kFlagC, 5));
  EXPECT_EQ(Bit(8) | Bit(11) | Bit(17) | Bit(55) | Bit(57) | 0x07E00000ull, dev.Dirty(2));
  // Without a surface both enables go off, even though the kept depth enable is still 1.
  SetDepthStencilSurface(dev, 0);
  EXPECT_EQ(0u, dev.W(b::kDepthControl) & 3u);
  EXPECT_FALSE(dev.Flag(b::kFlagC, 5));
}

TEST(HighPrecision, FormatAdjustment) {
  struct Case {
    uint32_t f, state, want;
  } cases[] = {{2, 1, 10}, {3, 1, 12}, {10, 0, 2}, {12, 0, 3}, {10, 1, 10}, {2, 0, 2}, {6, 1, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.want << 16, AdjustHighPrecision(c.f << 16, c.state) & 0xF0000u) << c.f;
  }
}

TEST_F(DeviceStateTest, ExportCountsAndSlots) {
  W(kVb, 0x1);  // kind nibble 1
  W(kVb + 24, 0x10000007u);
  BeginExport(dev, 3, kVb, 0);
  // Slot 3 is the word at offset 12; the two low bits of the buffer's address word are cleared,
  // turning 0x10000007 into 0x10000004.
  EXPECT_EQ(Physical(0x10000004u), dev.W(b::kExportSlots + 12));
  EXPECT_EQ(1u, dev.W(b::kExportCount));
  EndExport(dev, 3, kVb, 1);
  EXPECT_EQ(0u, dev.W(b::kExportSlots + 12));
  EXPECT_EQ(0u, dev.W(b::kExportCount));
  EXPECT_EQ(1u, dev.W(b::kExportFlag));
  // Index 52 is out of range, so the count of open exports must not rise.
  BeginExport(dev, 52, kVb, 0);
  EXPECT_EQ(0u, dev.W(b::kExportCount));
}

}  // namespace
}  // namespace norvi::gpu::testing
