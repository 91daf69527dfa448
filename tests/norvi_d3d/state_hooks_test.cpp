/*
 * Calls device state entries on a guest device and compares the words they leave in its block with
 * worked-out values. SetUp makes a device for each test: dev is the guest address the entries take
 * and d is the native view of the same block, so a value set through one side can be checked
 * through the other. Surfaces, buffers and constant arrays are laid out by hand at fixed guest
 * addresses with W and read back with R. Several calls pass null or an index past the end to show
 * what is refused.
 */
#include "device_state.h"
#include "hook_fixture.h"
#include "records.h"
#include "resources.h"

ENTRY(D3DDevice_GetRenderTarget)
ENTRY(D3DDevice_GetStreamSource)
ENTRY(D3DDevice_GetViewport)
ENTRY(D3DDevice_SetVertexFetchConstant)
ENTRY(D3DDevice_SetScissorRect)
ENTRY(D3D_SetViewport)
ENTRY(D3DDevice_SetRenderState_ZEnable)
ENTRY(D3DDevice_GetRenderState_ZEnable)
ENTRY(D3DDevice_SetSamplerState_AddressU)
ENTRY(D3DDevice_GetSamplerState_AddressU)
ENTRY(D3DDevice_SetVertexShaderConstantB)
ENTRY(D3DDevice_SetPixelShaderConstantI)
ENTRY(D3DDevice_SetClipPlane)

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

class StateHookTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    dev = CreateDevice();
    d = native::DeviceAt(dev);
    ASSERT_TRUE(d);
  }
  uint32_t dev = 0;
  native::Device d;
};

TEST_F(StateHookTest, GettersAndReferences) {
  const uint32_t s = 0x83070000;
  // The word at +4 is the reference count. The getter adds a reference to what it returns, so 1
  // becomes 2, while index 4 returns 0 and leaves the count alone.
  W(s + 4, 1);
  d.SetW(b::kRenderTargets + 4, s);
  EXPECT_EQ(s, Call(&morvex_norvi_entry_D3DDevice_GetRenderTarget, {dev, 1}));
  EXPECT_EQ(2u, R(s + 4));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_GetRenderTarget, {dev, 4}));
  EXPECT_EQ(2u, R(s + 4));
  // A stream without a buffer: offset 0, the stored stride.
  d.SetB(b::kStreamStrides + 2, 5);
  // Filled with a nonzero value first, so that the 0 read back proves the getter wrote the offset.
  W(0x83071000, 0xFFFF);
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_GetStreamSource, {dev, 2, 0x83071000, 0x83071004}));
  EXPECT_EQ(0u, R(0x83071000));
  // Strides are stored in words: the byte 5 comes back as 5 * 4 = 20 bytes.
  EXPECT_EQ(20u, R(0x83071004));
  // With a buffer, the offset comes back from the fetch constant.
  const uint32_t vb = 0x83072000;
  W(vb + 4, 1);
  W(vb + 24, 0x00100003u);
  W(vb + 28, 0x400);
  native::SetStreamSource(d, 2, vb, 0x40, 16);
  EXPECT_EQ(vb, Call(&morvex_norvi_entry_D3DDevice_GetStreamSource, {dev, 2, 0x83071000, 0x83071004}));
  EXPECT_EQ(0x40u, R(0x83071000));
  // Setting and getting the stream together raise the count by one, from 1 to 2.
  EXPECT_EQ(2u, R(vb + 4));
}

TEST_F(StateHookTest, ViewportRoundTripTruncates) {
  d.SetW(b::kRenderTargets, 0x83073000);
  // The size word holds width - 1 from bit 18 and height - 1 from bit 3, here 1280x720.
  W(0x83073000 + 36, (1279u << 18) | (719u << 3));
  // The last list holds x, y, width, height and the depth range. The first four are cut toward
  // zero to integers, so 2.5 reads back as 2 and -1.0 as 0xFFFFFFFF; the depths stay floats.
  Call(&morvex_norvi_entry_D3D_SetViewport, {dev}, {}, {-1.0, 2.5, 100.0, 50.0, 0.0, 1.0});
  Call(&morvex_norvi_entry_D3DDevice_GetViewport, {dev, 0x83074000});
  EXPECT_EQ(0xFFFFFFFFu, R(0x83074000));
  EXPECT_EQ(2u, R(0x83074004));
  EXPECT_EQ(100u, R(0x83074008));
  EXPECT_EQ(morvex::util::FloatBits(1.0f), R(0x83074014));
  const uint32_t before = d.W(b::kScissor);
  Call(&morvex_norvi_entry_D3DDevice_SetScissorRect, {dev, 0});
  EXPECT_EQ(before, d.W(b::kScissor));
}

TEST_F(StateHookTest, VertexFetchConstantSlots) {
  const uint32_t vb = 0x83075000;
  W(vb + 24, 0x10000000u);
  W(vb + 28, 0x100);
  // Register 95 is constant 0 of slot 0, which holds a texture: cleared.
  for (int w = 0; w < 6; ++w) d.SetW(b::kFetch + 4 * w, 0xFFFFFFF2u);
  Call(&morvex_norvi_entry_D3DDevice_SetVertexFetchConstant, {dev, 95, vb, 0x10});
  EXPECT_EQ(0x10000010u & 0x1FFFFFFFu, d.W(b::kFetch));
  // The size shrinks by the offset, 0x100 - 0x10 = 0xF0, so the end of the buffer stays where it
  // was.
  EXPECT_EQ(((0x100u - 0x10u) & 0xCFFFFFFFu) | 0x10000000u, d.W(b::kFetch + 4));
  EXPECT_EQ(0u, d.W(b::kFetch + 8));
  EXPECT_TRUE(d.Dirty(3) & native::Bit(31));
  // Neither call has an expectation; both only have to return, one for a register past 95 and one
  // for a null buffer.
  Call(&morvex_norvi_entry_D3DDevice_SetVertexFetchConstant, {dev, 96, vb, 0});
  Call(&morvex_norvi_entry_D3DDevice_SetVertexFetchConstant, {dev, 90, 0, 0});
}

TEST_F(StateHookTest, PerStateEntries) {
  Call(&morvex_norvi_entry_D3DDevice_SetRenderState_ZEnable, {dev, 1});
  EXPECT_EQ(1u, Call(&morvex_norvi_entry_D3DDevice_GetRenderState_ZEnable, {dev}));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_GetRenderState_ZEnable, {0}));
  // Sampler 26 is past the end, so this write is dropped and its getter gives 0, while 25 keeps
  // its 5.
  Call(&morvex_norvi_entry_D3DDevice_SetSamplerState_AddressU, {dev, 26, 3});
  Call(&morvex_norvi_entry_D3DDevice_SetSamplerState_AddressU, {dev, 25, 5});
  EXPECT_EQ(5u, Call(&morvex_norvi_entry_D3DDevice_GetSamplerState_AddressU, {dev, 25}));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_GetSamplerState_AddressU, {dev, 26}));
}

TEST_F(StateHookTest, ShaderConstantsAndClipPlanes) {
  const uint32_t v = 0x83076000;
  for (int i = 0; i < 16; ++i) W(v + 4 * i, i & 1);
  Call(&morvex_norvi_entry_D3DDevice_SetVertexShaderConstantB, {dev, 30, v, 4});
  // Registers 30 to 33 receive 0, 1, 0, 1. Register 31 is the top bit of the first word and
  // register 33 is bit 1 of the second.
  EXPECT_EQ(0x80000000u, d.W(10112));
  EXPECT_EQ(0x2u, d.W(10116));
  // Registers past 127 are refused, not written into the next table.
  Call(&morvex_norvi_entry_D3DDevice_SetVertexShaderConstantB, {dev, 126, v, 8});
  EXPECT_EQ(0u, d.W(10128));
  for (int i = 0; i < 16; ++i) W(v + 4 * i, 0x101 * (i + 1));
  Call(&morvex_norvi_entry_D3DDevice_SetPixelShaderConstantI, {dev, 15, v, 3});
  // One byte is kept from each of the first three words: 0x101, 0x202 and 0x303 pack to 0x030201.
  // Registers 16 and 17 would follow at +64, and that word must stay 0.
  EXPECT_EQ(0x030201u, d.W(10208 + 60));
  EXPECT_EQ(0u, d.W(10208 + 64));
  Call(&morvex_norvi_entry_D3DDevice_SetClipPlane, {dev, 5, v});
  // A plane takes 16 bytes, so plane 5 starts at 5 * 16 = 80.
  EXPECT_EQ(R(v), d.W(10272 + 80));
  EXPECT_TRUE(d.Dirty(4) & native::Bit(49));
  Call(&morvex_norvi_entry_D3DDevice_SetClipPlane, {dev, 6, v});
}

}  // namespace
}  // namespace norvi::gpu::testing
