// The hook table against the title Direct3D library's addresses, written out
// here by hand from its documentation, and the test title's dispatch list
// against the hook table.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "guest_address_table.h"

namespace norvi::gpu::hooks {
namespace {

struct Known {
  const char* name;
  uint32_t address;
};

// The 39 replaced functions whose addresses are documented.
constexpr Known kDocumented[] = {
    // Device, ring, fence and Swap functions.
    {"D3DDevice_GetDeviceCaps", 0x820A5B68},
    {"D3DDevice_BlockOnFence", 0x820A82F0},
    {"D3D_SynchronizeToPresentationInterval", 0x820A4FD8},
    {"Direct3D_CreateDevice", 0x820A4AC0},
    {"D3DDevice_Release", 0x820A46B8},
    {"D3D_CDevice_KickOff", 0x820A8FC0},
    {"D3D_CDevice_KickOffSegment", 0x820A8E38},
    {"D3D_CDevice_BeginRingBig", 0x820A91F0},
    {"D3D_RingBufferDeviceAllocate", 0x820A7F08},
    {"D3D_CDevice_AllocateInlineData", 0x820A8138},
    {"D3DDevice_SetRingBufferParameters", 0x820A92E0},
    {"D3DDevice_Swap", 0x820A5408},
    {"D3D_CDevice_BlockOnFence", 0x820A8220},
    {"D3D_CBlocker_Check", 0x820A4590},
    {"D3DDevice_IsFencePending", 0x820A90F8},
    // State functions.
    {"D3DDevice_SetTexture", 0x8209D660},
    {"D3DDevice_SetStreamSource", 0x820991D8},
    {"D3DDevice_SetIndices", 0x820992F8},
    {"D3DDevice_SetVertexDeclaration", 0x8209AF10},
    {"D3DDevice_SetViewport", 0x820999A8},
    {"D3D_SetViewport", 0x82099740},
    {"D3DDevice_SetScissorRect", 0x820990E0},
    {"D3D_SetSurfaceClip", 0x82096B28},
    {"D3DDevice_SetRenderTarget", 0x82099AD8},
    {"D3DDevice_SetDepthStencilSurface", 0x82099E28},
    {"D3D_SetSurfaceInfo", 0x82099A48},
    {"D3DDevice_SetPredication", 0x820ABB60},
    {"D3DDevice_SetShaderGPRAllocation", 0x8209B098},
    {"D3D_CleanupGprAllocationSetup", 0x8209A810},
    {"D3DDevice_SetScreenExtentQueryMode", 0x820A5BC8},
    {"D3DDevice_UnsetAll", 0x820A4790},
    {"D3D_ResetAllState", 0x82099648},
    {"D3DDevice_EndIndexedVertices", 0x8209D7F0},
    // Shader and vertex-declaration functions.
    {"D3DDevice_CreateVertexShader", 0x8209B498},
    {"D3DDevice_CreatePixelShader", 0x8209B2B0},
    {"D3DDevice_CreateVertexDeclaration", 0x8209B018},
    {"D3DVertexShader_Bind", 0x820A05A0},
    {"XGRegisterVertexShader", 0x8209B3A0},
    {"XGRegisterPixelShader", 0x8209AB48},
};

TEST(HookTable, HoldsExactlyTheDocumentedAddresses) {
  std::map<std::string, uint32_t> table;
  std::set<uint32_t> addresses;
  for (const HookAddress& h : kHookAddresses) {
    EXPECT_TRUE(table.emplace(h.name, h.address).second) << "twice: " << h.name;
    EXPECT_TRUE(addresses.insert(h.address).second) << std::hex << "address twice: " << h.address;
  }
  for (const Known& k : kDocumented) {
    const auto it = table.find(k.name);
    ASSERT_NE(table.end(), it) << "missing: " << k.name;
    EXPECT_EQ(k.address, it->second) << std::hex << k.name;
  }
  EXPECT_EQ(std::size(kDocumented), std::size(kHookAddresses));
}

struct TitleRow {
  uint32_t address;
  const char* name;
  bool dispatch;  // a row of the dispatch list
};
constexpr TitleRow kTitleRows[] = {
#define TITLE_D3D_FUNCTION(hex, name) {0x##hex##u, #name, false},
#define TITLE_D3D_DISPATCH(hex, name) {0x##hex##u, #name, true},
#include "d3d_functions.inc"
#undef TITLE_D3D_DISPATCH
#undef TITLE_D3D_FUNCTION
};

// The test title places the documented functions where the documentation
// does, lists for dispatch only what the hook table lacks, and lists none
// of the hooks that replace no function.
TEST(HookTable, TheTitlesDispatchListCompletesIt) {
  std::map<std::string, uint32_t> table;
  for (const HookAddress& h : kHookAddresses) table.emplace(h.name, h.address);
  std::set<std::string> listed;
  for (const TitleRow& r : kTitleRows) {
    SCOPED_TRACE(r.name);
    const auto it = table.find(r.name);
    if (r.dispatch) {
      EXPECT_EQ(table.end(), it) << "the hook table has it already";
      EXPECT_TRUE(listed.insert(r.name).second);
    } else {
      ASSERT_NE(table.end(), it);
      EXPECT_EQ(it->second, r.address);
    }
  }
  EXPECT_EQ(31u, listed.size());
  for (const char* none : {"D3DDevice_InsertCallback", "D3DDevice_BeginCommandBuffer", "D3DDevice_EndCommandBuffer",
                           "D3DDevice_RunCommandBuffer"}) {
    EXPECT_EQ(0u, listed.count(none)) << none;
    EXPECT_EQ(0u, table.count(none)) << none;
  }
}

}  // namespace
}  // namespace norvi::gpu::hooks
