// Lock, unlock and description hooks.
#include <cstdint>

#include "hook_adapter.h"
#include "latch.h"
#include "locks.h"
#include "texture_layout.h"

namespace norvi::gpu {
namespace {

namespace n = native;
using guest::Memory;

// Decodes guest resource headers into arguments for the native lock, unlock and layout routines,
// and writes their results back as words in the title's structures. All handles are guest
// addresses. A surface or volume that is a view keeps its parent at +0x18 and its level in the top
// four bits of +0x1C; its hooks resolve these and then share the texture path through Lock2D,
// Lock3D or LevelLayout. Results go out through Out, which skips address 0, so a title may omit
// single outputs.
void Out(uint32_t a, uint32_t v) {
  if (a != 0) Memory().Store32(a, v);
}
// The low six bits of the word at +0x20 select the format. The result is in bits, so callers
// multiply by a texel count before dividing by 8.
uint32_t Bpp(uint32_t t) { return n::BitsPerTexel(Memory().Load32(t + 0x20) & 0x3F); }

uint32_t LockResource_hook(uint32_t r, uint32_t, uint32_t, uint32_t level, uint32_t base, uint32_t mip,
                           uint32_t address, uint32_t size, uint32_t flags) {
  return n::LockResource(r, level, base, mip, address, size, flags);
}
uint32_t D3DVertexBuffer_Lock_hook(uint32_t b, uint32_t, uint32_t, uint32_t flags) {
  // The two low bits of the base word are not part of the address: 0x1003 locks at 0x1000. The
  // size word is masked as well, keeping bits 2 to 25.
  const uint32_t base = Memory().Load32(b + 0x18) & ~3u;
  return n::LockResource(b, 0, base, 0, base, Memory().Load32(b + 0x1C) & 0x03FFFFFCu, flags);
}
uint32_t D3DIndexBuffer_Lock_hook(uint32_t b, uint32_t, uint32_t, uint32_t flags) {
  const uint32_t base = Memory().Load32(b + 0x18);
  // Here the address and size words are used whole, and bit 1 is always added to the caller's
  // flags.
  return n::LockResource(b, 0, base, 0, base, Memory().Load32(b + 0x1C), flags | 2u);
}
void D3D_LockSurface_hook(uint32_t t, uint32_t, uint32_t slice, uint32_t level, uint32_t flags,
                          uint32_t addr_out, uint32_t pitch_out, uint32_t slice_out, uint32_t tail_out) {
  const n::SurfaceLock l = n::LockSurface(t, slice, level, flags);
  Out(addr_out, l.address);
  Out(pitch_out, l.pitch);
  Out(slice_out, l.slice_size);
  Out(tail_out, l.tail_offset);
}
void Lock2D(uint32_t t, uint32_t slice, uint32_t level, uint32_t locked, uint32_t rect, uint32_t flags) {
  n::SurfaceLock l = n::LockSurface(t, slice, level, flags);
  // Only the left and top of the rectangle matter, as they move the returned address. With left
  // 16, top 8, 32 bits per texel and pitch 1024 it moves by 8 * 1024 + 16 * 32 / 8 = 8256 bytes.
  if (rect != 0) l.address += Memory().Load32(rect + 4) * l.pitch + (Memory().Load32(rect) * Bpp(t)) / 8;
  // The lock has already been taken at this point; a null output only skips the report.
  if (locked == 0) return;
  Out(locked, l.pitch);
  Out(locked + 4, l.address);
}
void D3D_Lock2DSurface_hook(uint32_t t, uint32_t, uint32_t slice, uint32_t level, uint32_t locked,
                            uint32_t rect, uint32_t flags) {
  Lock2D(t, slice, level, locked, rect, flags);
}
void D3DArrayTexture_LockRect_hook(uint32_t t, uint32_t slice, uint32_t level, uint32_t locked,
                                   uint32_t rect, uint32_t flags) {
  Lock2D(t, slice, level, locked, rect, flags);
}
void D3DLineTexture_LockRect_hook(uint32_t t, uint32_t level, uint32_t locked, uint32_t rect, uint32_t flags) {
  Lock2D(t, 0, level, locked, rect, flags);
}
void D3DSurface_LockRect_hook(uint32_t s, uint32_t locked, uint32_t rect, uint32_t flags) {
  // Bits 22 to 27 hold the slice and bits 28 to 31 the level, so 0x20C00000 means slice 3 of level
  // 2 in the parent texture.
  const uint32_t word = Memory().Load32(s + 0x1C);
  Lock2D(Memory().Load32(s + 0x18), (word >> 22) & 0x3F, word >> 28, locked, rect, flags);
}
void Lock3D(uint32_t t, uint32_t level, uint32_t locked, uint32_t box, uint32_t flags) {
  n::SurfaceLock l = n::LockSurface(t, 0, level, flags);
  if (box != 0) {
    const auto& m = Memory();
    // The box keeps left at +0, top at +4 and front at +16; each front step adds a whole slice.
    // The far edges are not read.
    l.address += m.Load32(box + 4) * l.pitch + (m.Load32(box) * Bpp(t)) / 8 + l.slice_size * m.Load32(box + 16);
  }
  if (locked == 0) return;
  // The order is pitch, slice size, address, so the address is at +8 here but at +4 in the 2D
  // form.
  Out(locked, l.pitch);
  Out(locked + 4, l.slice_size);
  Out(locked + 8, l.address);
}
void D3D_Lock3DSurface_hook(uint32_t t, uint32_t level, uint32_t locked, uint32_t box, uint32_t flags) {
  Lock3D(t, level, locked, box, flags);
}
void D3DVolume_LockBox_hook(uint32_t v, uint32_t locked, uint32_t box, uint32_t flags) {
  Lock3D(Memory().Load32(v + 0x18), Memory().Load32(v + 0x1C) >> 28, locked, box, flags);
}
void D3D_UnlockResource_hook(uint32_t r, uint32_t, uint32_t mip) { n::UnlockResource(r, mip); }
// Buffers have no mip chain, so the mip address is given as 0.
void D3DVertexBuffer_Unlock_hook(uint32_t r) { n::UnlockResource(r, 0); }
void D3DConstantBuffer_Unlock_hook(uint32_t r) { n::UnlockResource(r, 0); }
void D3DSurface_UnlockRect_hook(uint32_t s) {
  const uint32_t parent = Memory().Load32(s + 0x18);
  // The unlock goes to the parent texture, with the mip address taken from the upper 20 bits of
  // its word at +0x30.
  n::UnlockResource(parent, Memory().Load32(parent + 0x30) & 0xFFFFF000u);
}
void D3DArrayTexture_UnlockRect_hook(uint32_t t) {
  n::UnlockResource(t, Memory().Load32(t + 0x30) & 0xFFFFF000u);
}
// Writes the list to consecutive words, so the order of the values in each caller is the layout of
// the title's structure.
void Words(uint32_t dest, std::initializer_list<uint32_t> words) {
  uint32_t off = 0;
  for (uint32_t w : words) Out(dest + off, w), off += 4;
}
void D3DSurface_GetDesc_hook(uint32_t s, uint32_t desc) {
  if (s == 0 || desc == 0) return;
  const auto& m = Memory();
  // Bit 30 of the first word marks a surface that is a view of a texture level, whose size must
  // come from the parent's layout. Other surfaces carry their own format and size.
  if (m.Load32(s) & 0x40000000u) {
    const uint32_t parent = m.Load32(s + 0x18);
    const n::LevelLayoutResult l = n::LevelLayout(parent, m.Load32(s + 0x1C) >> 28);
    Words(desc, {n::HeaderFormat(parent), 4, 0, 0, 0, 0, l.width, l.height});
  } else {
    const uint32_t size = m.Load32(s + 0x24);
    // Width and height are stored less one, in bits 18 to 31 and 3 to 17 of the size word:
    // 0x13FC1678 decodes to 1279 + 1 = 1280 by 719 + 1 = 720.
    Words(desc, {m.Load32(s + 0x28), 4, 0, 0, (m.Load32(s + 0x18) >> 16) & 3, 0, (size >> 18) + 1,
                 ((size >> 3) & 0x7FFF) + 1});
  }
}
void D3DVolume_GetDesc_hook(uint32_t v, uint32_t desc) {
  if (v == 0 || desc == 0) return;
  const uint32_t parent = Memory().Load32(v + 0x18);
  const n::LevelLayoutResult l = n::LevelLayout(parent, Memory().Load32(v + 0x1C) >> 28);
  // Volume descriptions have seven words, with the width at +16, where the eight-word surface form
  // has it at +24.
  Words(desc, {n::HeaderFormat(parent), 16, 0, 0, l.width, l.height, l.depth});
}
void Get2DSurfaceDesc_hook(uint32_t t, uint32_t level, uint32_t desc) {
  if (t == 0 || desc == 0) return;
  const n::LevelLayoutResult l = n::LevelLayout(t, level);
  Words(desc, {n::HeaderFormat(t), n::ResourceType(t), 0, 0, 0, 0, l.width, l.height});
}
void Get3DSurfaceDesc_hook(uint32_t t, uint32_t level, uint32_t desc) {
  if (t == 0 || desc == 0) return;
  const n::LevelLayoutResult l = n::LevelLayout(t, level);
  Words(desc, {n::HeaderFormat(t), n::ResourceType(t), 0, 0, l.width, l.height, l.depth});
}
// The four-bit field holds the last level's index, so 9 means 10 levels and the result is between
// 1 and 16.
uint32_t D3DBaseTexture_GetLevelCount_hook(uint32_t t) { return ((Memory().Load32(t + 0x2C) >> 6) & 0xF) + 1; }
// The top six bits hold the array size less one, which gives 1 to 64.
uint32_t D3DArrayTexture_GetArraySize_hook(uint32_t t) { return (Memory().Load32(t + 0x24) >> 26) + 1; }

}  // namespace
}  // namespace norvi::gpu

using norvi::gpu::hooks::HostToGuest;
namespace ng = norvi::gpu;
// Serves hooks whose name is the exported name plus _hook. The others are spelled out in full,
// including the thunk names that export the same hook a second time.
#define LOCK_ENTRY(name) NORVI_ENTRY(name, HostToGuest<&ng::name##_hook>)
NORVI_ENTRY(D3D_LockResource, HostToGuest<&ng::LockResource_hook>)
LOCK_ENTRY(D3DVertexBuffer_Lock)
LOCK_ENTRY(D3DIndexBuffer_Lock)
LOCK_ENTRY(D3D_LockSurface)
LOCK_ENTRY(D3D_Lock2DSurface)
LOCK_ENTRY(D3DArrayTexture_LockRect)
LOCK_ENTRY(D3DLineTexture_LockRect)
LOCK_ENTRY(D3DSurface_LockRect)
LOCK_ENTRY(D3D_Lock3DSurface)
NORVI_ENTRY(D3D_Lock3DSurface_Thunk, HostToGuest<&ng::D3D_Lock3DSurface_hook>)
LOCK_ENTRY(D3DVolume_LockBox)
LOCK_ENTRY(D3D_UnlockResource)
LOCK_ENTRY(D3DVertexBuffer_Unlock)
LOCK_ENTRY(D3DConstantBuffer_Unlock)
LOCK_ENTRY(D3DSurface_UnlockRect)
LOCK_ENTRY(D3DArrayTexture_UnlockRect)
LOCK_ENTRY(D3DSurface_GetDesc)
LOCK_ENTRY(D3DVolume_GetDesc)
NORVI_ENTRY(D3D_Get2DSurfaceDesc, HostToGuest<&ng::Get2DSurfaceDesc_hook>)
NORVI_ENTRY(D3D_Get2DSurfaceDesc_Thunk, HostToGuest<&ng::Get2DSurfaceDesc_hook>)
NORVI_ENTRY(D3D_Get3DSurfaceDesc, HostToGuest<&ng::Get3DSurfaceDesc_hook>)
NORVI_ENTRY(D3D_Get3DSurfaceDesc_Thunk, HostToGuest<&ng::Get3DSurfaceDesc_hook>)
LOCK_ENTRY(D3DBaseTexture_GetLevelCount)
LOCK_ENTRY(D3DArrayTexture_GetArraySize)
