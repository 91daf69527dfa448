// Test title: its basic shader pair and vertex declaration (see title_shaders.h).
#include "default/title_shaders.h"

#include "default/d3d_title.h"
#include "default/title_addresses.h"

namespace test_title {

namespace {

// A Direct3D vertex element (12 bytes, big-endian): u16 stream, u16 offset,
// u32 type, u8 method, u8 usage, u8 usage index, u8 reserved.
void PutElement(uint8_t* base, uint32_t at, uint16_t stream, uint16_t offset, uint32_t type, uint8_t usage) {
  PPC_STORE_U16(at, stream);
  PPC_STORE_U16(at + 2, offset);
  PPC_STORE_U32(at + 4, type);
  PPC_STORE_U8(at + 8, 0);
  PPC_STORE_U8(at + 9, usage);
  PPC_STORE_U8(at + 10, 0);
  PPC_STORE_U8(at + 11, 0);
}

// Type words: fetch format in bits 0-5, swizzle selectors x, y, z, w at
// 10, 13, 16, 19 (4 zero, 5 one).
constexpr uint32_t Type(uint32_t format, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return format | x << 10 | y << 13 | z << 16 | w << 19;
}
constexpr uint32_t kFloat3 = Type(57, 0, 1, 2, 5);    // 32_32_32_FLOAT
constexpr uint32_t kFloat2 = Type(37, 0, 1, 4, 5);    // 32_32_FLOAT
constexpr uint32_t kD3DColor = Type(6, 2, 1, 0, 3);  // 8_8_8_8 read as BGRA
constexpr uint8_t kUsagePosition = 0, kUsageTexcoord = 5, kUsageColor = 10;

// The container after `container`: its header and microcode (the
// big-endian sizes at 4 and 8), padded to 16 bytes as the title lays them out.
uint32_t NextContainer(uint8_t* base, uint32_t container) {
  const uint32_t bytes = PPC_LOAD_U32(container + 4) + PPC_LOAD_U32(container + 8);
  return container + ((bytes + 15) & ~15u);
}

}  // namespace

void CreateTitleShaders(PPCContext& ctx, uint8_t* base, uint32_t device) {
  PPC_STORE_U32(kBasicVertexShaderCell, 0);
  PPC_STORE_U32(kBasicPixelShaderCell, 0);
  PPC_STORE_U32(kBasicDeclarationCell, 0);
  if (device == 0) return;
  ctx.r3.u64 = kShaderData;
  sub_8209B498(ctx, base);  // D3DDevice_CreateVertexShader
  PPC_STORE_U32(kBasicVertexShaderCell, ctx.r3.u32);
  ctx.r3.u64 = NextContainer(base, kShaderData);
  sub_8209B2B0(ctx, base);  // D3DDevice_CreatePixelShader
  PPC_STORE_U32(kBasicPixelShaderCell, ctx.r3.u32);
  const uint32_t e = kBasicDeclarationElements;
  PutElement(base, e, 0, 0, kFloat3, kUsagePosition);
  PutElement(base, e + 12, 0, 12, kFloat2, kUsageTexcoord);
  PutElement(base, e + 24, 0, 20, kD3DColor, kUsageColor);
  PutElement(base, e + 36, 0xFF, 0, 0xFFFFFFFFu, 0);  // the end
  ctx.r3.u64 = e;
  sub_8209B018(ctx, base);  // D3DDevice_CreateVertexDeclaration
  PPC_STORE_U32(kBasicDeclarationCell, ctx.r3.u32);
}

void SetTitleShaders(PPCContext& ctx, uint8_t* base, uint32_t device) {
  const uint32_t vs = PPC_LOAD_U32(kBasicVertexShaderCell);
  const uint32_t ps = PPC_LOAD_U32(kBasicPixelShaderCell);
  const uint32_t decl = PPC_LOAD_U32(kBasicDeclarationCell);
  if (device == 0 || vs == 0 || ps == 0 || decl == 0) return;
  ctx.r3.u64 = device;
  ctx.r4.u64 = decl;
  sub_8209AF10(ctx, base);  // D3DDevice_SetVertexDeclaration
  ctx.r3.u64 = device;
  ctx.r4.u64 = vs;
  sub_820F0200(ctx, base);  // D3DDevice_SetVertexShader
  ctx.r3.u64 = device;
  ctx.r4.u64 = ps;
  sub_820F0300(ctx, base);  // D3DDevice_SetPixelShader
}

}  // namespace test_title
