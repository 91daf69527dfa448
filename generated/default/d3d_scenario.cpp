// Test title: the Direct3D scenario (see d3d_scenario.h). Arguments go in
// registers, floating-point registers and the caller's parameter area on
// the guest stack, as the title's compiled calls pass them.
#include "default/d3d_scenario.h"

#include <initializer_list>

#include "default/d3d_title.h"
#include "rex/runtime/function_dispatcher.h"
#include "rex/ppc/context.h"

using namespace test_title;

#define ENTRY_DECL(name) extern "C" void morvex_norvi_entry_##name(PPCContext&, uint8_t*);
ENTRY_DECL(D3DDevice_CreateVertexBuffer)
ENTRY_DECL(D3DVertexBuffer_Lock)
ENTRY_DECL(D3DVertexBuffer_Unlock)
ENTRY_DECL(D3DDevice_SetRenderState_ZEnable)
ENTRY_DECL(D3DDevice_SetRenderState_CullMode)
ENTRY_DECL(D3DDevice_DrawIndexedVertices)
ENTRY_DECL(D3DDevice_DrawVertices)
ENTRY_DECL(D3DDevice_InsertCallback)
ENTRY_DECL(D3DDevice_BeginCommandBuffer)
ENTRY_DECL(D3DDevice_EndCommandBuffer)
ENTRY_DECL(D3DDevice_RunCommandBuffer)
#undef ENTRY_DECL

namespace {
// Each phase takes a stack frame of its own: the resolve's stack words lie
// in it.
constexpr uint32_t kFrameBytes = 0x80;
// Guest device block words the title's code reads: the fence counter and
// the front buffer.
constexpr uint32_t kBlockFenceCounter = 10908;
constexpr uint32_t kBlockFrontBuffer = 15036;
// The bound colour target 0 and depth surface, and the vertex shader's
// float constants with their dirty word (bit 63 - g for group g).
constexpr uint32_t kBlockRenderTarget0 = 12616;
constexpr uint32_t kBlockDepthSurface = 12632;
constexpr uint32_t kBlockVsConstants = 1920;
constexpr uint32_t kBlockVsDirty = 0;

// Records the frame's command buffer once: into the scenario's surface,
// with no depth target, a constant group, a clear with depth and stencil,
// two draws and a resolve into the texture. The frame's own targets are
// bound again afterwards (ending a recording unbinds them).
void RecordCommandBuffer(PPCContext& ctx, uint8_t* base, uint32_t device, uint32_t surface, uint32_t texture, uint32_t data) {
  const uint32_t cb = kScenarioCommandBuffer;
  for (uint32_t i = 0; i < kScenarioCommandBufferBytes; i += 4) PPC_STORE_U32(cb + i, 0);
  const uint32_t target = PPC_LOAD_U32(device + kBlockRenderTarget0);
  const uint32_t depth = PPC_LOAD_U32(device + kBlockDepthSurface);
  ctx.r3.u64 = device; ctx.r4.u64 = cb; ctx.r5.u64 = 0; ctx.r6.u64 = 0; ctx.r7.u64 = 0; ctx.r8.u64 = 0; ctx.r9.u64 = 0;
  morvex_norvi_entry_D3DDevice_BeginCommandBuffer(ctx, base);
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = surface;
  sub_82099AD8(ctx, base);  // SetRenderTarget(0, the scenario's surface)
  ctx.r3.u64 = device; ctx.r4.u64 = 0;
  sub_82099E28(ctx, base);  // SetDepthStencilSurface(none)
  // c0..c3 (group 0), written as the title's inline constant code does.
  for (uint32_t i = 0; i < 16; ++i) PPC_STORE_U32(device + kBlockVsConstants + 4 * i, 0x3F000000u + i);
  PPC_STORE_U32(device + kBlockVsDirty, PPC_LOAD_U32(device + kBlockVsDirty) | 0x80000000u);
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = 0x31; ctx.r7.u64 = 0xFF203040u;
  ctx.f1.f64 = 0.5; ctx.r9.u64 = 0x80;
  sub_820F0500(ctx, base);  // Clear: colour, depth and stencil
  ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 0; ctx.r6.u64 = 3;
  morvex_norvi_entry_D3DDevice_DrawVertices(ctx, base);
  ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 3; ctx.r6.u64 = data; ctx.r7.u64 = 16;
  sub_820F0000(ctx, base);  // DrawVerticesUP
  const uint32_t sp = ctx.r1.u32;
  PPC_STORE_U32(sp + 0x54, 0);
  PPC_STORE_U32(sp + 0x5C, 0);
  PPC_STORE_U32(sp + 0x64, 0);
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = texture; ctx.r7.u64 = 0;
  ctx.r8.u64 = 0; ctx.r9.u64 = 0; ctx.r10.u64 = 0; ctx.f1.f64 = 1.0;
  sub_820F0700(ctx, base);  // Resolve into the texture
  ctx.r3.u64 = device;
  morvex_norvi_entry_D3DDevice_EndCommandBuffer(ctx, base);
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = target;
  sub_82099AD8(ctx, base);
  ctx.r3.u64 = device; ctx.r4.u64 = depth;
  sub_82099E28(ctx, base);
}
}  // namespace

// Set-up: device, surface, texture, vertex buffer.
PPC_FUNC_IMPL(__imp__sub_82110000) {
  ctx.r1.u64 = ctx.r1.u32 - kFrameBytes;
  const uint32_t out = kScenarioOutCell;
  PPC_STORE_U32(out, 0);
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

  // A surface and a texture.
  ctx.r3.u64 = 256; ctx.r4.u64 = 256; ctx.r5.u64 = 6; ctx.r6.u64 = 0; ctx.r7.u64 = 0;
  sub_820F0800(ctx, base);
  const uint32_t surface = ctx.r3.u32;
  ctx.r3.u64 = 128; ctx.r4.u64 = 128; ctx.r5.u64 = 1; ctx.r6.u64 = 0; ctx.r7.u64 = 0;
  ctx.r8.u64 = 6; ctx.r9.u64 = 0; ctx.r10.u64 = 3;
  sub_820F0900(ctx, base);
  const uint32_t texture = ctx.r3.u32;
  PPC_STORE_U32(kScenarioResult + 8, surface);
  PPC_STORE_U32(kScenarioResult + 12, texture);
  // The texture the frame resolves the depth buffer into, screen-sized.
  ctx.r3.u64 = 1280; ctx.r4.u64 = 720; ctx.r5.u64 = 1; ctx.r6.u64 = 0; ctx.r7.u64 = 0;
  ctx.r8.u64 = 6; ctx.r9.u64 = 0; ctx.r10.u64 = 3;
  sub_820F0900(ctx, base);
  PPC_STORE_U32(kScenarioResult + 44, ctx.r3.u32);

  // A vertex buffer of three 16-byte vertices, locked, written, unlocked.
  uint32_t vb = 0, data = 0;
  if (device != 0) {
    ctx.r3.u64 = 3 * 16; ctx.r4.u64 = 0;
    morvex_norvi_entry_D3DDevice_CreateVertexBuffer(ctx, base);
    vb = ctx.r3.u32;
  }
  if (vb != 0) {
    ctx.r3.u64 = vb; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = 0;
    morvex_norvi_entry_D3DVertexBuffer_Lock(ctx, base);
    data = ctx.r3.u32;
    if (data != 0) {
      for (uint32_t i = 0; i < 12; ++i) PPC_STORE_U32(data + 4 * i, 0x3F800000u + i);
    }
    ctx.r3.u64 = vb;
    morvex_norvi_entry_D3DVertexBuffer_Unlock(ctx, base);
  }
  PPC_STORE_U32(kScenarioResult + 16, vb);
  PPC_STORE_U32(kScenarioResult + 28, data);
  PPC_STORE_U32(kScenarioCallbacks, 0);
  PPC_STORE_U32(kScenarioCallbackArg, 0);
  if (const uint32_t more = PPC_LOAD_U32(kScenarioSetUpMore)) PPC_CALL_INDIRECT_FUNC(more);
  if (device != 0 && surface != 0 && texture != 0) RecordCommandBuffer(ctx, base, device, surface, texture, data);
  ctx.r1.u64 = ctx.r1.u32 + kFrameBytes;
}
PPC_WEAK_FUNC(sub_82110000) { __imp__sub_82110000(ctx, base); }

namespace {

// Resolve(device, flags, no rectangle, destination, no point, level 0,
// slice 0, no colour, depth 1.0, stencil 0): the depth in f1, the stencil
// and the parameters in the caller's stack words.
void ScenarioResolve(PPCContext& ctx, uint8_t* base, uint32_t device, uint32_t flags, uint32_t dest) {
  const uint32_t sp = ctx.r1.u32;
  PPC_STORE_U32(sp + 0x54, 0);      // depth slot (f1 takes it)
  PPC_STORE_U32(sp + 0x5C, 0);      // stencil
  PPC_STORE_U32(sp + 0x64, 0);      // resolve parameters
  ctx.r3.u64 = device; ctx.r4.u64 = flags; ctx.r5.u64 = 0; ctx.r6.u64 = dest; ctx.r7.u64 = 0;
  ctx.r8.u64 = 0; ctx.r9.u64 = 0; ctx.r10.u64 = 0; ctx.f1.f64 = 1.0;
  sub_820F0700(ctx, base);
}

// Clear(device, rectangle count, rectangles, flags, ARGB, depth in f1,
// stencil in r9).
void ScenarioClear(PPCContext& ctx, uint8_t* base, uint32_t device, uint32_t count, uint32_t rects, uint32_t flags, uint32_t argb) {
  ctx.r3.u64 = device; ctx.r4.u64 = count; ctx.r5.u64 = rects; ctx.r6.u64 = flags; ctx.r7.u64 = argb;
  ctx.f1.f64 = 1.0; ctx.r9.u64 = 0;
  sub_820F0500(ctx, base);
}

void ScenarioViewport(PPCContext& ctx, uint8_t* base, uint32_t device, double width, double height) {
  ctx.r3.u64 = device;
  ctx.f1.f64 = 0.0; ctx.f2.f64 = 0.0; ctx.f3.f64 = width; ctx.f4.f64 = height; ctx.f5.f64 = 0.0; ctx.f6.f64 = 1.0;
  sub_82099740(ctx, base);  // D3D_SetViewport(device, floats)
}

}  // namespace

// One frame: last frame's target and depth resolved with clear-after, the
// clears of the frame (the screen blue, a white 64 x 64 corner), states,
// four draws, colour target 0 resolved into the front buffer, the recorded
// command buffer run, a guest callback inserted, kick, fence wait, Swap.
PPC_FUNC_IMPL(__imp__sub_82110400) {
  ctx.r1.u64 = ctx.r1.u32 - kFrameBytes;
  const uint32_t device = PPC_LOAD_U32(kScenarioResult + 4);
  const uint32_t texture = PPC_LOAD_U32(kScenarioResult + 12);
  const uint32_t vb = PPC_LOAD_U32(kScenarioResult + 16);
  const uint32_t data = PPC_LOAD_U32(kScenarioResult + 28);
  const uint32_t depth_texture = PPC_LOAD_U32(kScenarioResult + 44);

  ScenarioViewport(ctx, base, device, 1280.0, 720.0);
  ScenarioResolve(ctx, base, device, 0x100, texture);        // colour target 0, clear colour after
  ScenarioResolve(ctx, base, device, 0x204, depth_texture);  // depth, clear depth and stencil after
  ScenarioClear(ctx, base, device, 0, 0, 0x31, 0xFF0000FFu);  // target 0, depth 1.0, stencil 0: blue
  PPC_STORE_U32(kScenarioRect + 0, 0);
  PPC_STORE_U32(kScenarioRect + 4, 0);
  PPC_STORE_U32(kScenarioRect + 8, 64);
  PPC_STORE_U32(kScenarioRect + 12, 64);
  ScenarioClear(ctx, base, device, 1, kScenarioRect, 0x1, 0xFFFFFFFFu);  // white corner

  // State.
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = vb; ctx.r6.u64 = 0; ctx.r7.u64 = 16;
  sub_820991D8(ctx, base);  // SetStreamSource
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = texture;
  sub_8209D660(ctx, base);  // SetTexture
  if (device != 0) {
    ctx.r3.u64 = device; ctx.r4.u64 = 1;
    morvex_norvi_entry_D3DDevice_SetRenderState_ZEnable(ctx, base);
    ctx.r3.u64 = device; ctx.r4.u64 = 2;
    morvex_norvi_entry_D3DDevice_SetRenderState_CullMode(ctx, base);
  }
  ScenarioViewport(ctx, base, device, 640.0, 360.0);

  // Draws: non-indexed, indexed, user pointer, Begin/End vertices.
  if (device != 0) {
    ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 0; ctx.r6.u64 = 3;
    morvex_norvi_entry_D3DDevice_DrawVertices(ctx, base);
    ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 0; ctx.r6.u64 = 0; ctx.r7.u64 = 3;
    morvex_norvi_entry_D3DDevice_DrawIndexedVertices(ctx, base);
  }
  ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 3; ctx.r6.u64 = data; ctx.r7.u64 = 16;
  sub_820F0000(ctx, base);  // DrawVerticesUP
  ctx.r3.u64 = device; ctx.r4.u64 = 4; ctx.r5.u64 = 3; ctx.r6.u64 = 16;
  sub_820F0100(ctx, base);  // BeginVertices
  const uint32_t verts = device != 0 ? ctx.r3.u32 : 0;
  if (verts != 0) {
    for (uint32_t i = 0; i < 12; ++i) PPC_STORE_U32(verts + 4 * i, i);
  }
  ctx.r3.u64 = device;
  sub_8209D7F0(ctx, base);  // EndIndexedVertices

  // The title's own draws of the frame, when it has any.
  if (const uint32_t draws = PPC_LOAD_U32(kScenarioFrameDraws)) PPC_CALL_INDIRECT_FUNC(draws);

  // Colour target 0 into the front buffer the frame presents.
  ScenarioResolve(ctx, base, device, 0, device != 0 ? PPC_LOAD_U32(device + kBlockFrontBuffer) : 0);

  // The recorded command buffer, and a guest callback ahead of the kick's
  // fence: the wait below returns only once the callback ran.
  if (device != 0) {
    ctx.r3.u64 = device; ctx.r4.u64 = kScenarioCommandBuffer;
    morvex_norvi_entry_D3DDevice_RunCommandBuffer(ctx, base);
    ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = kScenarioCallbackFn;
    ctx.r6.u64 = PPC_LOAD_U32(kScenarioFrames) + 1;
    morvex_norvi_entry_D3DDevice_InsertCallback(ctx, base);
  }

  // Kick, wait on the fence it made, Swap.
  ctx.r3.u64 = device;
  sub_820A8FC0(ctx, base);
  const uint32_t fence = device != 0 ? PPC_LOAD_U32(device + kBlockFenceCounter) - 2 : 0;
  ctx.r3.u64 = fence;
  sub_820A82F0(ctx, base);  // D3DDevice_BlockOnFence
  PPC_STORE_U32(kScenarioResult + 20, fence);
  ctx.r3.u64 = device; ctx.r4.u64 = device != 0 ? PPC_LOAD_U32(device + kBlockFrontBuffer) : 0;
  sub_820A5408(ctx, base);
  PPC_STORE_U32(kScenarioFrames, PPC_LOAD_U32(kScenarioFrames) + 1);
  ctx.r1.u64 = ctx.r1.u32 + kFrameBytes;
}
PPC_WEAK_FUNC(sub_82110400) { __imp__sub_82110400(ctx, base); }

// The guest GPU callback: r3 the frame number it was inserted in.
PPC_FUNC_IMPL(__imp__sub_82110A00) {
  PPC_STORE_U32(kScenarioCallbacks, PPC_LOAD_U32(kScenarioCallbacks) + 1);
  PPC_STORE_U32(kScenarioCallbackArg, ctx.r3.u32);
}
PPC_WEAK_FUNC(sub_82110A00) { __imp__sub_82110A00(ctx, base); }

// Release: the resources, then the device.
PPC_FUNC_IMPL(__imp__sub_82110800) {
  for (uint32_t slot : {44u, 16u, 12u, 8u}) {
    ctx.r3.u64 = PPC_LOAD_U32(kScenarioResult + slot);
    sub_820F0B00(ctx, base);  // D3DResource_Release
  }
  ctx.r3.u64 = PPC_LOAD_U32(kScenarioResult + 4);
  sub_820A46B8(ctx, base);
  PPC_STORE_U32(kScenarioResult + 24, ctx.r3.u32);
}
PPC_WEAK_FUNC(sub_82110800) { __imp__sub_82110800(ctx, base); }
