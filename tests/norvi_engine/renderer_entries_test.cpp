// With every hook entry in the build, the modules get the table, in slot order.
#include <gtest/gtest.h>

#include "gpu/renderer_choice.h"
#include "rex/cvar.h"

// Defines all 45 hook entries as stubs that write their slot number into one shared integer, then
// checks the table and the call export against them. The entries have C linkage, so their names
// are unmangled. The test sets the renderer flag before its first export call, because the
// renderer choice is latched on first use and cannot be changed afterwards.
struct PPCContext {
  uint32_t r3 = 0;
};

namespace {
// Slots run from 0 to 44, so -1 means that no entry has run since the last reset.
int g_slot_called = -1;
}  // namespace

// One definition per entry, each recording its slot.
#define DEFINE_ENTRY(name, slot) \
  extern "C" void name(PPCContext&, uint8_t*) { g_slot_called = slot; }
// The numbers are the order the test expects: names sorted by ASCII code, which puts uppercase
// letters before the underscore, so D3DVolume_GetDesc (24) precedes D3D_AlignTextureDimensions
// (25). An entry added in the middle moves every later slot, and the count of 45 in the test moves
// with it.
DEFINE_ENTRY(morvex_norvi_entry_D3DArrayTexture_UnlockRect, 0)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_BeginVertices, 1)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_Clear, 2)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_ClearF, 3)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_CreatePixelShader, 4)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_CreateTexture, 5)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_CreateVertexDeclaration, 6)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_CreateVertexShader, 7)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_DrawVerticesUP, 8)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_EndIndexedVertices, 9)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_Resolve, 10)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_SetPixelShader, 11)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_SetRenderTarget, 12)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_SetScissorRect, 13)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_SetTexture, 14)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_SetVertexDeclaration, 15)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_SetVertexShader, 16)
DEFINE_ENTRY(morvex_norvi_entry_D3DDevice_SetViewport, 17)
DEFINE_ENTRY(morvex_norvi_entry_D3DLineTexture_LockRect, 18)
DEFINE_ENTRY(morvex_norvi_entry_D3DResource_Destroy, 19)
DEFINE_ENTRY(morvex_norvi_entry_D3DResource_GetType, 20)
DEFINE_ENTRY(morvex_norvi_entry_D3DResource_Release, 21)
DEFINE_ENTRY(morvex_norvi_entry_D3DSurface_GetDesc, 22)
DEFINE_ENTRY(morvex_norvi_entry_D3DVertexShader_Bind, 23)
DEFINE_ENTRY(morvex_norvi_entry_D3DVolume_GetDesc, 24)
DEFINE_ENTRY(morvex_norvi_entry_D3D_AlignTextureDimensions, 25)
DEFINE_ENTRY(morvex_norvi_entry_D3D_BlockSizeOfGpuFormat, 26)
DEFINE_ENTRY(morvex_norvi_entry_D3D_CBlocker_Check, 27)
DEFINE_ENTRY(morvex_norvi_entry_D3D_CDevice_AllocateInlineData, 28)
DEFINE_ENTRY(morvex_norvi_entry_D3D_CDevice_BeginRingBig, 29)
DEFINE_ENTRY(morvex_norvi_entry_D3D_CDevice_BlockOnFence, 30)
DEFINE_ENTRY(morvex_norvi_entry_D3D_CDevice_KickOff, 31)
DEFINE_ENTRY(morvex_norvi_entry_D3D_CDevice_KickOffSegment, 32)
DEFINE_ENTRY(morvex_norvi_entry_D3D_FindTextureSize, 33)
DEFINE_ENTRY(morvex_norvi_entry_D3D_GetGpuTextureDimensions, 34)
DEFINE_ENTRY(morvex_norvi_entry_D3D_GetMaxMipLevels, 35)
DEFINE_ENTRY(morvex_norvi_entry_D3D_GetMipTailLevelOffsetCoords, 36)
DEFINE_ENTRY(morvex_norvi_entry_D3D_GetTextureDimensions, 37)
DEFINE_ENTRY(morvex_norvi_entry_D3D_Lock2DSurface, 38)
DEFINE_ENTRY(morvex_norvi_entry_D3D_RingBufferDeviceAllocate, 39)
DEFINE_ENTRY(morvex_norvi_entry_D3D_SetSurfaceClip, 40)
DEFINE_ENTRY(morvex_norvi_entry_D3D_SetSurfaceInfo, 41)
DEFINE_ENTRY(morvex_norvi_entry_D3D_SetViewport, 42)
DEFINE_ENTRY(morvex_norvi_entry_XGRegisterPixelShader, 43)
DEFINE_ENTRY(morvex_norvi_entry_XGRegisterVertexShader, 44)

REX_DECLARE_FLAG_STRING(morvex_renderer);

namespace {

TEST(RendererEntries, CompleteBuildHandsOutTheTableInSlotOrder) {
  morvex_renderer() = "norvi";
  int32_t count = 0;
  const norvi::gpu::GuestFunction* table = MorvexNorviEntries(&count);
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(45, count);
  PPCContext ctx{};
  for (int slot = 0; slot < 45; ++slot) {
    // Reset each round, so a table element that reaches no stub shows up as -1.
    g_slot_called = -1;
    // A null base is enough, since the stubs touch neither argument.
    table[slot](ctx, nullptr);
    EXPECT_EQ(slot, g_slot_called);
  }
  // Slots past the table are ignored, not read.
  g_slot_called = -1;
  // 45 is the first index past the table.
  MorvexNorviCallWithFree(45, ctx, nullptr, nullptr);
  // The largest slot would become -1 in a signed comparison and pass a plain upper bound check.
  MorvexNorviCallWithFree(0xFFFFFFFFu, ctx, nullptr, nullptr);
  EXPECT_EQ(-1, g_slot_called);
  // A valid slot goes through the same export, which shows that the -1 above came from the range
  // check and not from a call that does nothing.
  MorvexNorviCallWithFree(21, ctx, nullptr, nullptr);
  EXPECT_EQ(21, g_slot_called);
}

}  // namespace
