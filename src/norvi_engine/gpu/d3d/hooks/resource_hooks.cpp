// Resource creation, lifetime and layout hooks.
#include <cstdint>

#include "hook_adapter.h"
#include "latch.h"
#include "resources.h"
#include "texture_layout.h"

namespace norvi::gpu {
namespace {

namespace n = native;
using guest::Memory;

// An address of 0 means the caller does not want that result, so the store is skipped. The hooks
// below can therefore write their outputs without testing each pointer first.
void Out(uint32_t address, uint32_t v) {
  if (address != 0) Memory().Store32(address, v);
}

uint32_t D3DDevice_CreateSurface_hook(uint32_t w, uint32_t h, uint32_t fmt, uint32_t ms, uint32_t params) {
  return n::CreateSurface(w, h, fmt, ms, params);
}
uint32_t D3DDevice_CreateTexture_hook(uint32_t w, uint32_t h, uint32_t d, uint32_t levels,
                                      uint32_t usage, uint32_t fmt, uint32_t pool, uint32_t type) {
  return n::CreateTexture(w, h, d, levels, usage, fmt, pool, type);
}
uint32_t D3DDevice_CreateVertexBuffer_hook(uint32_t length, uint32_t usage) {
  return n::CreateVertexBuffer(length, usage);
}
uint32_t D3DDevice_CreateIndexBuffer_hook(uint32_t length, uint32_t usage, uint32_t format) {
  return n::CreateIndexBuffer(length, usage, format);
}
// Both addresses are computed into locals and copied to guest memory afterwards, so the native
// helper gets host pointers and needs no knowledge of optional outputs.
void SetTextureHeader_hook(uint32_t type, uint32_t w, uint32_t h, uint32_t d, uint32_t levels,
                           uint32_t usage, uint32_t fmt, uint32_t packing, uint32_t border,
                           uint32_t adjust, uint32_t pitch, uint32_t header, uint32_t base_out,
                           uint32_t mip_out) {
  // The zeros are what the caller receives if the helper leaves an output unset. With a header of
  // 0 the hook returns before either output is touched, so the caller's old values stay.
  uint32_t base = 0, mip = 0;
  if (header == 0) return;
  n::SetTextureHeader(type, w, h, d, levels, usage, fmt, packing, border, adjust, pitch, header, &base, &mip);
  Out(base_out, base);
  Out(mip_out, mip);
}
// The level travels in the top four bits of the last argument: level 2 becomes 0x20000000. A level
// above 15 would lose its high bits in the shift.
uint32_t D3DTexture_GetSurfaceLevel_hook(uint32_t t, uint32_t level) {
  return n::LevelHeader(t, 48, level << 28);
}
// The face is masked to six bits and placed at bits 22 to 27, just below the level, so an
// oversized face cannot spill into the level bits. Face 3 of level 1 gives 0x10000000 | 0x00C00000
// = 0x10C00000.
uint32_t D3DCubeTexture_GetCubeMapSurface_hook(uint32_t t, uint32_t face, uint32_t level) {
  return n::LevelHeader(t, 48, (level << 28) | ((face & 0x3F) << 22));
}
// Volume levels pass 32 where the two surface hooks pass 48; the level is packed the same way.
uint32_t D3DVolumeTexture_GetVolumeLevel_hook(uint32_t t, uint32_t level) {
  return n::LevelHeader(t, 32, level << 28);
}

uint32_t D3DResource_AddRef_hook(uint32_t r) { return n::AddRefResource(r); }
uint32_t D3DResource_Release_hook(uint32_t r) { return n::ReleaseResource(r); }
void D3DResource_Destroy_hook(uint32_t r) { n::DestroyResource(r); }
uint32_t D3DResource_GetType_hook(uint32_t r) { return n::ResourceType(r); }

// Layout arithmetic. Stack word k (from 1) is argument position 7 + k.
uint32_t FindTextureSize_hook(uint32_t w, uint32_t h, uint32_t d, uint32_t levels, uint32_t fmt,
                              uint32_t dim, uint32_t tiled, uint32_t packed, uint32_t border,
                              uint32_t /*stack word 2*/, uint32_t pitch_bytes,
                              uint32_t pitch_out, uint32_t base_out, uint32_t mip_out) {
  // Argument positions count from 0: border is stack word 1 at position 8 and pitch_bytes is stack
  // word 3 at position 10. The unnamed parameter between them must stay, or the later arguments
  // would shift by one word.
  const n::TextureSize r = n::FindTextureSize(w, h, d, levels, fmt, dim, tiled != 0, packed != 0, border, pitch_bytes);
  Out(pitch_out, r.pitch);
  Out(base_out, r.base_size);
  Out(mip_out, r.mip_size);
  // The level count is the return value, while the pitch and the two sizes leave through optional
  // addresses.
  return r.levels;
}
uint32_t GetMaxMipLevels_hook(uint32_t w, uint32_t h, uint32_t d, uint32_t border) {
  return n::GetMaxMipLevels(w, h, d, border);
}
void GetTextureDimensions_hook(uint32_t t, uint32_t wo, uint32_t ho, uint32_t dout) {
  uint32_t w, h, d;
  n::TextureDimensions(t, &w, &h, &d);
  Out(wo, w);
  Out(ho, h);
  Out(dout, d);
}
void GetGpuTextureDimensions_hook(uint32_t fetch, uint32_t wo, uint32_t ho, uint32_t dout) {
  n::FetchWords f;
  // Six consecutive words, 24 bytes, are copied out of guest memory first, because the helper
  // works on a host copy of the fetch constant. Unlike the outputs, the fetch address is not
  // optional.
  for (uint32_t k = 0; k < 6; ++k) f.w[k] = Memory().Load32(fetch + 4 * k);
  uint32_t w, h, d;
  n::DimensionsFromFetch(f, &w, &h, &d);
  Out(wo, w);
  Out(ho, h);
  Out(dout, d);
}
void BlockSizeOfGpuFormat_hook(uint32_t fmt, uint32_t bwo, uint32_t bho) {
  uint32_t bw, bh;
  n::BlockSize(fmt, &bw, &bh);
  Out(bwo, bw);
  Out(bho, bh);
}
// The three addresses are both inputs and outputs: each size is read, aligned in a local and
// written back to the same place.
uint32_t AlignTextureDimensions_hook(uint32_t wa, uint32_t ha, uint32_t da, uint32_t bpp, uint32_t fmt,
                                     uint32_t dim, uint32_t tiled) {
  uint32_t w = wa ? Memory().Load32(wa) : 0, h = ha ? Memory().Load32(ha) : 0, d = da ? Memory().Load32(da) : 0;
  // A missing dimension is passed as nullptr rather than as a pointer to 0, which lets the helper
  // tell "not supplied" from a value of zero. Out then skips the same addresses on the way back.
  const uint32_t size = n::AlignTextureDimensions(wa ? &w : nullptr, ha ? &h : nullptr, da ? &d : nullptr,
                                                  bpp, fmt, dim, tiled != 0);
  Out(wa, w);
  Out(ha, h);
  Out(da, d);
  return size;
}
// The offset is returned directly, and the x, y and z position goes through the optional
// addresses.
uint32_t GetMipTailLevelOffsetCoords_hook(uint32_t level, uint32_t w, uint32_t h, uint32_t d,
                                          uint32_t row, uint32_t slice, uint32_t fmt, uint32_t xo,
                                          uint32_t yo, uint32_t zo) {
  const n::MipTail t = n::MipTailOffset(level, w, h, d, row, slice, fmt);
  Out(xo, t.x);
  Out(yo, t.y);
  Out(zo, t.z);
  return t.offset;
}
void LevelLayout_hook(uint32_t t, uint32_t level, uint32_t wo, uint32_t ho, uint32_t dout,
                      uint32_t po, uint32_t so) {
  const n::LevelLayoutResult r = n::LevelLayout(t, level);
  Out(wo, r.width);
  Out(ho, r.height);
  Out(dout, r.depth);
  Out(po, r.row_pitch);
  Out(so, r.size);
}
// The order of the output addresses is the guest's argument order, not the order of the result's
// fields, so each store must be matched by name when either side changes.
void SubresourceLayout_hook(uint32_t t, uint32_t slice, uint32_t level, uint32_t po, uint32_t sso,
                            uint32_t lso, uint32_t to, uint32_t wo, uint32_t ho,
                            uint32_t dout, uint32_t ao) {
  const n::SubresourceLayoutResult r = n::SubresourceLayout(t, slice, level);
  Out(po, r.row_pitch);
  Out(sso, r.slice_size);
  Out(lso, r.level_size);
  Out(to, r.tail_offset);
  Out(wo, r.width);
  Out(ho, r.height);
  Out(dout, r.depth);
  Out(ao, r.address);
}

}  // namespace
}  // namespace norvi::gpu

using norvi::gpu::hooks::HostToGuest;
namespace ng = norvi::gpu;
// The macro appends _hook to the exported name, so it fits only where the two names agree. Exports
// with a D3D_ prefix that their hook lacks are spelled out with NORVI_ENTRY instead.
#define RES_ENTRY(name) NORVI_ENTRY(name, HostToGuest<&ng::name##_hook>)
// The hooks sit in an unnamed namespace and are visible only in this translation unit, so their
// entries have to be defined here too.
RES_ENTRY(D3DDevice_CreateSurface)
RES_ENTRY(D3DDevice_CreateTexture)
RES_ENTRY(D3DDevice_CreateVertexBuffer)
RES_ENTRY(D3DDevice_CreateIndexBuffer)
NORVI_ENTRY(D3D_SetTextureHeader, HostToGuest<&ng::SetTextureHeader_hook>)
RES_ENTRY(D3DTexture_GetSurfaceLevel)
RES_ENTRY(D3DCubeTexture_GetCubeMapSurface)
RES_ENTRY(D3DVolumeTexture_GetVolumeLevel)
RES_ENTRY(D3DResource_AddRef)
RES_ENTRY(D3DResource_Release)
RES_ENTRY(D3DResource_Destroy)
RES_ENTRY(D3DResource_GetType)
NORVI_ENTRY(D3D_FindTextureSize, HostToGuest<&ng::FindTextureSize_hook>)
NORVI_ENTRY(D3D_GetMaxMipLevels, HostToGuest<&ng::GetMaxMipLevels_hook>)
NORVI_ENTRY(D3D_GetTextureDimensions, HostToGuest<&ng::GetTextureDimensions_hook>)
NORVI_ENTRY(D3D_GetGpuTextureDimensions, HostToGuest<&ng::GetGpuTextureDimensions_hook>)
NORVI_ENTRY(D3D_BlockSizeOfGpuFormat, HostToGuest<&ng::BlockSizeOfGpuFormat_hook>)
NORVI_ENTRY(D3D_AlignTextureDimensions, HostToGuest<&ng::AlignTextureDimensions_hook>)
NORVI_ENTRY(D3D_GetMipTailLevelOffsetCoords, HostToGuest<&ng::GetMipTailLevelOffsetCoords_hook>)
NORVI_ENTRY(D3D_GetLevelLayout, HostToGuest<&ng::LevelLayout_hook>)
NORVI_ENTRY(D3D_GetSubresourceLayout, HostToGuest<&ng::SubresourceLayout_hook>)
