// The test title's scenario in generated form: one guest function that
// drives the device the way the title does, with its arguments in
// registers, floating-point registers and stack words, calling the
// replaced functions by their `sub_` names (placeholder addresses for the
// ones whose title address is not known) and the entry-only functions by
// their exported entries.
//
// Guest data it expects (set up by ScenarioSetUp): presentation parameters
// at 0x83000000, the device pointer cell at 0x820005F8 -> 0x82100000, the
// format table at 0x82003430, the viewport record at 0x820031D0.
#include "scenario_title.h"

#include <rex/ppc/context.h>

#include "test_title.h"

#define ENTRY_DECL(name) extern "C" void morvex_norvi_entry_##name(PPCContext&, uint8_t*);
ENTRY_DECL(D3DDevice_CreateVertexBuffer)
ENTRY_DECL(D3DVertexBuffer_Lock)
ENTRY_DECL(D3DVertexBuffer_Unlock)
ENTRY_DECL(D3DDevice_SetRenderState_ZEnable)
ENTRY_DECL(D3DDevice_SetRenderState_CullMode)
ENTRY_DECL(D3DDevice_DrawIndexedVertices)
ENTRY_DECL(D3DDevice_DrawVertices)
ENTRY_DECL(D3DDevice_EndIndexedVertices)

namespace norvi::gpu::testing {

namespace {
constexpr uint32_t kOutCell = 0x83001000;
constexpr uint32_t kScratch = 0x83002000;
}  // namespace

void ScenarioSetUp(uint8_t* base) {
  using rex::ppc::StoreU32;
  for (uint32_t i = 0; i < 31; ++i) StoreU32(base, kScenarioParams + 4 * i, 0);
  StoreU32(base, kScenarioParams + 0, 1280);
  StoreU32(base, kScenarioParams + 4, 720);
  StoreU32(base, kScenarioParams + 8, 6);
  StoreU32(base, kScenarioParams + 36, 1);
  StoreU32(base, kScenarioParams + 40, 0x16);
  StoreU32(base, 0x820005F8, 0x82100000);
  rex::ppc::StoreU16(base, 0x82003430 + 2 * 6, 32);
  rex::ppc::StoreU16(base, 0x82003430 + 2 * 0x16, 32);
  // Viewport record: x, y, width, height (integers), min Z, max Z (floats).
  StoreU32(base, 0x820031D0 + 0, 0);
  StoreU32(base, 0x820031D0 + 4, 0);
  StoreU32(base, 0x820031D0 + 8, 1280);
  StoreU32(base, 0x820031D0 + 12, 720);
  StoreU32(base, 0x820031D0 + 16, 0);
  StoreU32(base, 0x820031D0 + 20, 0x3F800000);
}

}  // namespace norvi::gpu::testing

using norvi::gpu::testing::kScenarioParams;
using norvi::gpu::testing::kScenarioResult;

// Generated form: registers set, stack words stored, calls made.
PPC_FUNC_IMPL(__imp__sub_83F00000) {
  const uint32_t out = 0x83001000, scratch = 0x83002000;
  // Direct3D_CreateDevice(adapter, type 1, window, flags 0, params, &device)
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 1;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = kScenarioParams;
  ctx.r8.u64 = out;
  sub_820A4AC0(ctx, base);
  const uint32_t device = PPC_LOAD_U32(out);
  PPC_STORE_U32(kScenarioResult + 0, ctx.r3.u32);
  PPC_STORE_U32(kScenarioResult + 4, device);

  // A surface and a texture through their replaced functions.
  ctx.r3.u64 = 256; ctx.r4.u64 = 256; ctx.r5.u64 = 6; ctx.r6.u64 = 0; ctx.r7.u64 = 0;
  sub_820F0800(ctx, base);
  const uint32_t surface = ctx.r3.u32;
  ctx.r3.u64 = 128; ctx.r4.u64 = 128; ctx.r5.u64 = 1; ctx.r6.u64 = 0; ctx.r7.u64 = 0;
  ctx.r8.u64 = 6; ctx.r9.u64 = 0; ctx.r10.u64 = 3;
  sub_820F0900(ctx, base);
  const uint32_t texture = ctx.r3.u32;
  PPC_STORE_U32(kScenarioResult + 8, surface);
  PPC_STORE_U32(kScenarioResult + 12, texture);

  // A vertex buffer, locked, written and unlocked.
  ctx.r3.u64 = 3 * 16; ctx.r4.u64 = 0;
  morvex_norvi_entry_D3DDevice_CreateVertexBuffer(ctx, base);
  const uint32_t vb = ctx.r3.u32;
  ctx.r3.u64 = vb; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = 0;
  morvex_norvi_entry_D3DVertexBuffer_Lock(ctx, base);
  const uint32_t data = ctx.r3.u32;
  for (uint32_t i = 0; i < 12; ++i) PPC_STORE_U32(data + 4 * i, 0x3F800000u + i);
  ctx.r3.u64 = vb;
  morvex_norvi_entry_D3DVertexBuffer_Unlock(ctx, base);
  PPC_STORE_U32(kScenarioResult + 16, vb);

  // State.
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = vb; ctx.r6.u64 = 0; ctx.r7.u64 = 16;
  sub_820991D8(ctx, base);  // SetStreamSource
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = texture;
  sub_8209D660(ctx, base);  // SetTexture
  ctx.r3.u64 = device; ctx.r4.u64 = 1;
  morvex_norvi_entry_D3DDevice_SetRenderState_ZEnable(ctx, base);
  ctx.r3.u64 = device; ctx.r4.u64 = 2;
  morvex_norvi_entry_D3DDevice_SetRenderState_CullMode(ctx, base);
  ctx.r3.u64 = device;
  ctx.f1.f64 = 0.0; ctx.f2.f64 = 0.0; ctx.f3.f64 = 640.0; ctx.f4.f64 = 360.0; ctx.f5.f64 = 0.0; ctx.f6.f64 = 1.0;
  sub_82099740(ctx, base);  // D3D_SetViewport(device, floats)

  // Draws: non-indexed, indexed, user pointer, Begin/End vertices.
  ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 0; ctx.r6.u64 = 3;
  morvex_norvi_entry_D3DDevice_DrawVertices(ctx, base);
  ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 0; ctx.r6.u64 = 0; ctx.r7.u64 = 3;
  morvex_norvi_entry_D3DDevice_DrawIndexedVertices(ctx, base);
  ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 3; ctx.r6.u64 = data; ctx.r7.u64 = 16;
  sub_820F0000(ctx, base);  // DrawVerticesUP
  ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 3; ctx.r6.u64 = 16;
  sub_820F0100(ctx, base);  // BeginVertices
  const uint32_t verts = ctx.r3.u32;
  for (uint32_t i = 0; i < 12; ++i) PPC_STORE_U32(verts + 4 * i, i);
  ctx.r3.u64 = device;
  sub_8209D7F0(ctx, base);  // EndIndexedVertices

  // Clear (ARGB word, depth in f1, stencil in r9), resolve (stack words).
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = 0x31; ctx.r7.u64 = 0xFF804000u;
  ctx.f1.f64 = 1.0; ctx.r9.u64 = 0;
  sub_820F0500(ctx, base);
  const uint32_t sp = ctx.r1.u32;
  PPC_STORE_U32(sp + 0x54, 0);      // depth slot (f1 takes it)
  PPC_STORE_U32(sp + 0x5C, 0);      // stencil
  PPC_STORE_U32(sp + 0x64, 0);      // resolve parameters
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = texture; ctx.r7.u64 = 0;
  ctx.r8.u64 = 0; ctx.r9.u64 = 0; ctx.r10.u64 = 0; ctx.f1.f64 = 1.0;
  sub_820F0700(ctx, base);

  // Kick, wait on the fence it made, Swap.
  ctx.r3.u64 = device;
  sub_820A8FC0(ctx, base);
  const uint32_t fence = rex::ppc::LoadU32(base, device + 10908) - 2;
  ctx.r3.u64 = fence;
  sub_820A82F0(ctx, base);  // D3DDevice_BlockOnFence
  PPC_STORE_U32(kScenarioResult + 20, fence);
  ctx.r3.u64 = device; ctx.r4.u64 = rex::ppc::LoadU32(base, device + 15036);
  sub_820A5408(ctx, base);

  // Release the resources and the device.
  ctx.r3.u64 = vb;
  sub_820F0B00(ctx, base);
  ctx.r3.u64 = texture;
  sub_820F0B00(ctx, base);
  ctx.r3.u64 = surface;
  sub_820F0B00(ctx, base);
  ctx.r3.u64 = device;
  sub_820A46B8(ctx, base);
  PPC_STORE_U32(kScenarioResult + 24, ctx.r3.u32);
  (void)scratch;
}
PPC_WEAK_FUNC(sub_83F00000) { __imp__sub_83F00000(ctx, base); }
