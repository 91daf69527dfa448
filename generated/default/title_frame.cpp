// Test title: the frame's draws over the scenario's clears (see title_frame.h), in the recompiler's output form.
#include "default/title_frame.h"

#include <cstring>
#include <initializer_list>

#include "default/d3d_scenario.h"
#include "default/d3d_title.h"
#include "default/title_addresses.h"
#include "default/title_shaders.h"
#include "default/title_textures.h"
#include "rex/ppc/context.h"

using namespace test_title;

#define ENTRY_DECL(name) extern "C" void morvex_norvi_entry_##name(PPCContext&, uint8_t*);
ENTRY_DECL(D3DDevice_CreateVertexBuffer)
ENTRY_DECL(D3DVertexBuffer_Lock)
ENTRY_DECL(D3DVertexBuffer_Unlock)
ENTRY_DECL(D3DDevice_CreateIndexBuffer)
ENTRY_DECL(D3DIndexBuffer_Lock)
ENTRY_DECL(D3D_UnlockResource)
ENTRY_DECL(D3DDevice_DrawVertices)
ENTRY_DECL(D3DDevice_DrawIndexedVertices)
ENTRY_DECL(D3DDevice_SetRenderState_ZEnable)
ENTRY_DECL(D3DDevice_SetRenderState_ZFunc)
ENTRY_DECL(D3DDevice_SetRenderState_ZWriteEnable)
ENTRY_DECL(D3DDevice_SetRenderState_CullMode)
ENTRY_DECL(D3DDevice_SetRenderState_AlphaBlendEnable)
ENTRY_DECL(D3DDevice_SetRenderState_SrcBlend)
ENTRY_DECL(D3DDevice_SetRenderState_DestBlend)
ENTRY_DECL(D3DDevice_SetRenderState_BlendOp)
ENTRY_DECL(D3DDevice_SetRenderState_HalfPixelOffset)
ENTRY_DECL(D3DDevice_SetSamplerState_MinFilter)
ENTRY_DECL(D3DDevice_SetSamplerState_MagFilter)
ENTRY_DECL(D3DDevice_SetSamplerState_MipFilter)
#undef ENTRY_DECL

namespace {

// The cells the set-up fills (guest words): the vertex buffer and its
// data, the index buffer.
constexpr uint32_t kCellVertexBuffer = kTitleFrame + 0;
constexpr uint32_t kCellIndexBuffer = kTitleFrame + 8;
constexpr uint32_t kCellDeclaration = kTitleFrame + 24;
// The declaration's elements (12 bytes each, then the end element).
constexpr uint32_t kElements = kTitleFrame + 0x40;
// Device block: the dirty words of the two stages' constant groups and the
// constants (c0 of each stage).
constexpr uint32_t kBlockVsDirty = 0, kBlockPsDirty = 8, kBlockVsConstants = 1920, kBlockPsConstants = 6016;

constexpr uint32_t kStride = 24;  // position float3, texture coordinate float2, D3DCOLOR

// Guest primitive types.
constexpr uint32_t kTriangleList = 4, kTriangleFan = 5, kTriangleStrip = 6, kQuadList = 13;

// ARGB words of the rows' vertex colours.
constexpr uint32_t kWhite = 0xFFFFFFFFu, kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kCyan = 0xFF00FFFFu, kMagenta = 0xFFFF00FFu,
                   kYellow = 0xFFFFFF00u;

struct Vertex {
  float x, y, z;
  uint32_t colour;
  float u, v;
};

void StoreF(uint8_t* base, uint32_t address, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  PPC_STORE_U32(address, v);
}

void StoreVertex(uint8_t* base, uint32_t address, const Vertex& v) {
  StoreF(base, address + 0, v.x);
  StoreF(base, address + 4, v.y);
  StoreF(base, address + 8, v.z);
  StoreF(base, address + 12, v.u);
  StoreF(base, address + 16, v.v);
  PPC_STORE_U32(address + 20, v.colour);
}

// One declaration element: stream, offset, type word, method 0, usage.
void StoreElement(uint8_t* base, uint32_t address, uint16_t stream, uint16_t offset, uint32_t type, uint8_t usage) {
  PPC_STORE_U16(address, stream);
  PPC_STORE_U16(address + 2, offset);
  PPC_STORE_U32(address + 4, type);
  PPC_STORE_U32(address + 8, static_cast<uint32_t>(usage) << 16);
}
// Vertex type word: format, then the x, y, z, w selectors.
constexpr uint32_t Type(uint32_t format, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return format | x << 10 | y << 13 | z << 16 | w << 19;
}

// The frame's declaration: vs_basic's position and texture coordinate,
// and the colour as a D3DCOLOR: the word's 8_8_8_8 (x the low byte, blue)
// with the selectors 2, 1, 0, 3, so vs_basic reads red, green, blue, alpha.
void DeclarationSetUp(PPCContext& ctx, uint8_t* base) {
  StoreElement(base, kElements + 0, 0, 0, Type(57, 0, 1, 2, 5), 0);    // POSITION, 32_32_32_FLOAT
  StoreElement(base, kElements + 12, 0, 12, Type(37, 0, 1, 4, 5), 5);  // TEXCOORD, 32_32_FLOAT
  StoreElement(base, kElements + 24, 0, 20, Type(6, 2, 1, 0, 3), 10);  // COLOR, D3DCOLOR
  PPC_STORE_U16(kElements + 36, 0xFF);
  PPC_STORE_U16(kElements + 38, 0);
  PPC_STORE_U32(kElements + 40, 0xFFFFFFFFu);
  PPC_STORE_U32(kElements + 44, 0);
  ctx.r3.u64 = kElements;
  sub_8209B018(ctx, base);  // CreateVertexDeclaration
  PPC_STORE_U32(kCellDeclaration, ctx.r3.u32);
}

// The title's shaders with the frame's declaration, an orthographic
// g_WorldViewProj (c0-c3: pixel coordinates to clip space) and g_Tint =
// (1, 1, 1, 1).
void ShadersBind(PPCContext& ctx, uint8_t* base, uint32_t device) {
  SetTitleShaders(ctx, base, device);
  ctx.r3.u64 = device; ctx.r4.u64 = PPC_LOAD_U32(kCellDeclaration);
  sub_8209AF10(ctx, base);  // SetVertexDeclaration
  const float wvp[16] = {1.0f / 640, 0, 0, -1, 0, -1.0f / 360, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1};
  for (uint32_t i = 0; i < 16; ++i) StoreF(base, device + kBlockVsConstants + 4 * i, wvp[i]);
  for (uint32_t i = 0; i < 4; ++i) StoreF(base, device + kBlockPsConstants + 4 * i, 1.0f);
  // Group 0 of each stage changed, as the title's inline constant code marks it.
  PPC_STORE_U32(device + kBlockVsDirty, PPC_LOAD_U32(device + kBlockVsDirty) | 0x80000000u);
  PPC_STORE_U32(device + kBlockPsDirty, PPC_LOAD_U32(device + kBlockPsDirty) | 0x80000000u);
}

uint32_t FrameTexture(uint8_t* base, uint32_t cell) { return PPC_LOAD_U32(cell); }

// A rectangle as a strip (top-left, top-right, bottom-left, bottom-right)
// or in order around it (top-left, top-right, bottom-right, bottom-left:
// fans and quads).
void Rect(Vertex* out, float x0, float y0, float x1, float y1, float z, uint32_t colour, bool around) {
  const Vertex tl{x0, y0, z, colour, 0, 0}, tr{x1, y0, z, colour, 1, 0}, bl{x0, y1, z, colour, 0, 1}, br{x1, y1, z, colour, 1, 1};
  out[0] = tl;
  out[1] = tr;
  out[2] = around ? br : bl;
  out[3] = around ? bl : br;
}

// The vertex buffer's rectangles, four vertices each, by row of the frame.
enum Rows : uint32_t {
  kRowChecker,
  kRowIndexed,
  kRowFan,
  kRowQuads,
  kRowNear,
  kRowFar,
  kRowOpaque,
  kRowAdded,
  kRowDxt1,
  kRowUp,     // in the title's data (the user-pointer draw)
  kRowBegin,  // written into the Begin/End buffer each frame
  kRowCount
};

void RowVertices(uint32_t row, Vertex* v) {
  switch (row) {
    case kRowChecker: Rect(v, 128, 128, 256, 256, 0, kWhite, false); break;
    case kRowIndexed: Rect(v, 320, 128, 448, 256, 0, kRed, false); break;
    case kRowFan: Rect(v, 512, 128, 640, 256, 0, kGreen, true); break;
    case kRowQuads: Rect(v, 704, 128, 832, 256, 0, kCyan, true); break;
    case kRowNear: Rect(v, 128, 320, 384, 448, 0.25f, kRed, false); break;
    case kRowFar: Rect(v, 256, 384, 512, 512, 0.75f, kGreen, false); break;
    case kRowOpaque: Rect(v, 640, 320, 768, 448, 0, kRed, false); break;
    case kRowAdded: Rect(v, 640, 320, 768, 448, 0, kYellow, false); break;
    case kRowDxt1: Rect(v, 896, 320, 1024, 448, 0, kWhite, false); break;
    case kRowUp: Rect(v, 896, 128, 1024, 256, 0, kWhite, false); break;
    case kRowBegin: Rect(v, 1088, 128, 1216, 256, 0, kMagenta, false); break;
  }
}

void WriteRow(uint8_t* base, uint32_t address, uint32_t row) {
  Vertex v[4];
  RowVertices(row, v);
  for (uint32_t i = 0; i < 4; ++i) StoreVertex(base, address + kStride * i, v[i]);
}

void State(PPCContext& ctx, uint8_t* base, void (*entry)(PPCContext&, uint8_t*), uint32_t device, uint32_t value) {
  ctx.r3.u64 = device;
  ctx.r4.u64 = value;
  entry(ctx, base);
}

void Draw(PPCContext& ctx, uint8_t* base, uint32_t device, uint32_t primitive, uint32_t row, uint32_t count) {
  ctx.r3.u64 = device;
  ctx.r4.u64 = primitive;
  ctx.r5.u64 = 4 * row;
  ctx.r6.u64 = count;
  morvex_norvi_entry_D3DDevice_DrawVertices(ctx, base);
}

}  // namespace

// Set-up, called by the scenario's before it records its command buffer:
// the title's shaders (title_shaders.h), the vertex buffer of every row,
// the 16-bit index buffer (endian mode 1: each index's two bytes swapped)
// and the declaration, all bound; then the frame's draws are switched on.
// The textures are the title's (title_textures.h).
PPC_FUNC_IMPL(__imp__sub_82110E00) {
  const uint32_t device = PPC_LOAD_U32(kScenarioResult + 4);
  if (device == 0) return;
  ctx.r3.u64 = kStride * 4 * kRowUp;
  ctx.r4.u64 = 0;
  morvex_norvi_entry_D3DDevice_CreateVertexBuffer(ctx, base);
  const uint32_t vb = ctx.r3.u32;
  if (vb == 0) return;
  ctx.r3.u64 = vb; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = 0;
  morvex_norvi_entry_D3DVertexBuffer_Lock(ctx, base);
  const uint32_t data = ctx.r3.u32;
  if (data == 0) return;
  for (uint32_t row = 0; row < kRowUp; ++row) WriteRow(base, data + kStride * 4 * row, row);
  ctx.r3.u64 = vb;
  morvex_norvi_entry_D3DVertexBuffer_Unlock(ctx, base);
  PPC_STORE_U32(kCellVertexBuffer, vb);
  WriteRow(base, kTitleFrameUpVertices, kRowUp);

  // Index buffer: format word 1 (16-bit indices, endian mode 1).
  ctx.r3.u64 = 12; ctx.r4.u64 = 0; ctx.r5.u64 = 1;
  morvex_norvi_entry_D3DDevice_CreateIndexBuffer(ctx, base);
  const uint32_t ib = ctx.r3.u32;
  if (ib == 0) return;
  ctx.r3.u64 = ib; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = 0;
  morvex_norvi_entry_D3DIndexBuffer_Lock(ctx, base);
  const uint32_t indices = ctx.r3.u32;
  if (indices == 0) return;
  // The indexed row's vertices, two triangles; big-endian 16-bit words.
  const uint16_t list[6] = {4, 5, 6, 6, 5, 7};
  for (uint32_t i = 0; i < 6; ++i) PPC_STORE_U16(indices + 2 * i, list[i]);
  ctx.r3.u64 = ib; ctx.r4.u64 = 0; ctx.r5.u64 = 0;
  morvex_norvi_entry_D3D_UnlockResource(ctx, base);
  PPC_STORE_U32(kCellIndexBuffer, ib);

  CreateTitleShaders(ctx, base, device);
  DeclarationSetUp(ctx, base);
  ShadersBind(ctx, base, device);
  // The scenario's frame calls the draws from now on.
  PPC_STORE_U32(kScenarioFrameDraws, kTitleFrameDrawsFn);
}
PPC_WEAK_FUNC(sub_82110E00) { __imp__sub_82110E00(ctx, base); }

// The frame's ten draws, in the order of the frame's table, over the whole
// 1280 x 720 target with pixel centres at half coordinates.
PPC_FUNC_IMPL(__imp__sub_82110F00) {
  const uint32_t device = PPC_LOAD_U32(kScenarioResult + 4);
  const uint32_t vb = PPC_LOAD_U32(kCellVertexBuffer);
  const uint32_t ib = PPC_LOAD_U32(kCellIndexBuffer);
  if (device == 0 || vb == 0 || ib == 0) return;
  ctx.r1.u64 = ctx.r1.u32 - 0x80;
  ctx.r3.u64 = device;
  ctx.f1.f64 = 0.0; ctx.f2.f64 = 0.0; ctx.f3.f64 = 1280.0; ctx.f4.f64 = 720.0; ctx.f5.f64 = 0.0; ctx.f6.f64 = 1.0;
  sub_82099740(ctx, base);  // D3D_SetViewport(device, floats)
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_HalfPixelOffset, device, 1);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_CullMode, device, 0);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_ZEnable, device, 0);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_AlphaBlendEnable, device, 0);
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = 0; ctx.r6.u64 = 0;
  for (auto* entry : {morvex_norvi_entry_D3DDevice_SetSamplerState_MinFilter, morvex_norvi_entry_D3DDevice_SetSamplerState_MagFilter,
                      morvex_norvi_entry_D3DDevice_SetSamplerState_MipFilter}) {
    // Stage 0, point.
    ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = 0;
    entry(ctx, base);
  }
  ShadersBind(ctx, base, device);
  ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = vb; ctx.r6.u64 = 0; ctx.r7.u64 = kStride;
  sub_820991D8(ctx, base);  // SetStreamSource(0, vb, 0, 24)

  auto texture = [&](uint32_t object) {
    ctx.r3.u64 = device; ctx.r4.u64 = 0; ctx.r5.u64 = object;
    sub_8209D660(ctx, base);  // SetTexture(0, object)
  };
  // The checker, 1:1.
  texture(FrameTexture(base, kCheckerTexture));
  Draw(ctx, base, device, kTriangleStrip, kRowChecker, 4);
  // Everything else that is not textured samples the white texture.
  texture(FrameTexture(base, kWhiteTexture));
  ctx.r3.u64 = device; ctx.r4.u64 = ib;
  sub_820992F8(ctx, base);  // SetIndices
  ctx.r3.u64 = device; ctx.r4.u64 = kTriangleList; ctx.r5.u64 = 0; ctx.r6.u64 = 0; ctx.r7.u64 = 6;
  morvex_norvi_entry_D3DDevice_DrawIndexedVertices(ctx, base);
  Draw(ctx, base, device, kTriangleFan, kRowFan, 4);
  Draw(ctx, base, device, kQuadList, kRowQuads, 4);
  ctx.r3.u64 = device; ctx.r4.u64 = kTriangleStrip; ctx.r5.u64 = 4; ctx.r6.u64 = kTitleFrameUpVertices; ctx.r7.u64 = kStride;
  sub_820F0000(ctx, base);  // DrawVerticesUP
  ctx.r3.u64 = device; ctx.r4.u64 = kTriangleStrip; ctx.r5.u64 = 4; ctx.r6.u64 = kStride;
  sub_820F0100(ctx, base);  // BeginVertices
  if (const uint32_t verts = ctx.r3.u32) {
    WriteRow(base, verts, kRowBegin);
    ctx.r3.u64 = device;
    sub_8209D7F0(ctx, base);  // EndIndexedVertices
  }

  // Depth: less, written; the far quad loses where the near one is.
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_ZEnable, device, 1);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_ZFunc, device, 1);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_ZWriteEnable, device, 1);
  Draw(ctx, base, device, kTriangleStrip, kRowNear, 4);
  Draw(ctx, base, device, kTriangleStrip, kRowFar, 4);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_ZEnable, device, 0);

  // Opaque red, then yellow added: one + one, add.
  Draw(ctx, base, device, kTriangleStrip, kRowOpaque, 4);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_AlphaBlendEnable, device, 1);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_SrcBlend, device, 1);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_DestBlend, device, 1);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_BlendOp, device, 0);
  Draw(ctx, base, device, kTriangleStrip, kRowAdded, 4);
  State(ctx, base, morvex_norvi_entry_D3DDevice_SetRenderState_AlphaBlendEnable, device, 0);

  // The DXT1 texture, 1:1.
  texture(FrameTexture(base, kDxt1Texture));
  Draw(ctx, base, device, kTriangleStrip, kRowDxt1, 4);

  // The scenario's own draws after these find its stream, no indices and
  // its viewport again.
  ctx.r3.u64 = device; ctx.r4.u64 = 0;
  sub_820992F8(ctx, base);
  ctx.r1.u64 = ctx.r1.u32 + 0x80;
}
PPC_WEAK_FUNC(sub_82110F00) { __imp__sub_82110F00(ctx, base); }
