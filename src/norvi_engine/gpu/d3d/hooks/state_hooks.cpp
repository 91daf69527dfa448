// Device-state hooks and the per-state setter and getter family: adapters
// over the device-state layer, plus the few that work on the block itself.
#include <cstdint>

#include "device_state.h"
#include "fences.h"
#include "hook_adapter.h"
#include "latch.h"
#include "resources.h"
#include "state_handlers.h"

namespace norvi::gpu {
namespace {

using hooks::MappedPtr;
namespace n = native;
namespace b = native::blk;
using guest::Memory;

// Hooks that read or write the block themselves must test the result before use; the plain
// forwarding hooks hand it on untested.
n::Device Dev(uint32_t device) { return n::DeviceAt(device); }

void D3DDevice_SetTexture_hook(uint32_t d, uint32_t s, uint32_t t) { n::SetTexture(Dev(d), s, t); }
void D3DDevice_SetStreamSource_hook(uint32_t d, uint32_t i, uint32_t buf, uint32_t off, uint32_t stride) {
  n::SetStreamSource(Dev(d), i, buf, off, stride);
}
void D3DDevice_SetIndices_hook(uint32_t d, uint32_t ib) { n::SetIndices(Dev(d), ib); }
void D3DDevice_SetVertexDeclaration_hook(uint32_t d, uint32_t decl) { n::SetVertexDeclaration(Dev(d), decl); }
void D3DDevice_SetViewport_hook(uint32_t d, uint32_t record) { n::SetViewport(Dev(d), record); }
// This form takes the six values directly as floats, while D3DDevice_SetViewport_hook passes on
// the guest address of a record.
void D3D_SetViewport_hook(uint32_t d, float x, float y, float w, float h, float zmin, float zmax) {
  n::SetViewport(Dev(d), x, y, w, h, zmin, zmax);
}
void D3DDevice_SetScissorRect_hook(uint32_t d, MappedPtr rect) {
  if (!rect) return;
  // The four words are reinterpreted as signed, so 0xFFFFFFFF arrives as -1 rather than as a huge
  // edge.
  n::SetScissorRect(Dev(d), static_cast<int32_t>(rect.Load(0)), static_cast<int32_t>(rect.Load(1)),
                    static_cast<int32_t>(rect.Load(2)), static_cast<int32_t>(rect.Load(3)));
}
// The call is accepted and changes no state.
void D3D_SetSurfaceClip_hook() {}
void D3DDevice_SetRenderTarget_hook(uint32_t d, uint32_t i, uint32_t s) { n::SetRenderTarget(Dev(d), i, s); }
void D3DDevice_SetDepthStencilSurface_hook(uint32_t d, uint32_t s) { n::SetDepthStencilSurface(Dev(d), s); }
void D3D_SetSurfaceInfo_hook(uint32_t d, uint32_t s) { n::SetSurfaceInfo(Dev(d), s); }
void D3DDevice_SetPredication_hook(uint32_t d, uint32_t p) { n::SetPredication(Dev(d), p); }
void D3DDevice_SetCommandBufferPredication_hook(uint32_t d, uint32_t tile, uint32_t run) {
  const n::Device dev = Dev(d);
  if (!dev) return;
  // While a command buffer is being recorded, bit 0x40 of its word at +108 is set, whether
  // predication is being turned on or off. The other bits are kept.
  if (const uint32_t cb = dev.W(b::kRecordingCmdBuffer); cb != 0) {
    Memory().Store32(cb + 108, Memory().Load32(cb + 108) | 0x40u);
  }
  // One nonzero argument is enough to turn predication on; only two zeros turn it off.
  if (tile != 0 || run != 0) {
    dev.SetW(b::kPredValue, tile);
    dev.SetFlag(b::kFlagA, 0, false);
    dev.SetW(b::kPredActive, 1);
    dev.SetW(b::kWord12888, run);
  } else {
    dev.SetW(b::kPredActive, 0);
    // The update runs after kPredActive is cleared and before kPredValue is reset to all ones.
    // Both tiling hooks use the same sequence of update, reset value and cleared words.
    n::UpdateTilePredicated(dev);
    dev.SetW(b::kPredValue, 0xFFFFFFFFu);
    dev.SetW(b::kWord12888, 0);
  }
  // The raw arguments are stored in both cases, so these two words read 0 once predication is off.
  dev.SetW(b::kPredication0, tile);
  dev.SetW(b::kPredication1, run);
}
void D3DDevice_SetShaderGPRAllocation_hook(uint32_t d, uint32_t f, uint32_t vs, uint32_t ps) {
  n::SetShaderGPRAllocation(Dev(d), f, vs, ps);
}
void D3D_CleanupGprAllocationSetup_hook(uint32_t d) { n::CleanupGprAllocationSetup(Dev(d)); }
void D3DDevice_SetScreenExtentQueryMode_hook(uint32_t d, uint32_t m) { n::SetScreenExtentQueryMode(Dev(d), m); }
void D3DDevice_UnsetAll_hook(uint32_t d) { n::UnsetAll(Dev(d)); }
void D3D_ResetAllState_hook(uint32_t d) { n::ResetAllState(Dev(d)); }
void D3D_InvalidateConstants_hook(uint32_t d) { n::InvalidateConstants(Dev(d)); }
void D3DDevice_BlockUntilIdle_hook(uint32_t d) { n::InvalidateConstantsAndWait(Dev(d)); }

// The returned surface carries an added reference, which the caller must release. An index above 3
// or an empty slot returns 0 and adds none.
uint32_t D3DDevice_GetRenderTarget_hook(uint32_t d, uint32_t i) {
  const n::Device dev = Dev(d);
  if (!dev || i > 3) return 0;
  const uint32_t s = dev.W(b::kRenderTargets + 4 * i);
  if (s != 0) n::AddRefResource(s);
  return s;
}
uint32_t D3DDevice_GetDepthStencilSurface_hook(uint32_t d) {
  const n::Device dev = Dev(d);
  if (!dev) return 0;
  const uint32_t s = dev.W(b::kDepthSurface);
  if (s != 0) n::AddRefResource(s);
  return s;
}
// An invalid device or an index above 15 returns before the outputs are written. An unbound stream
// in range still writes them, with an offset of 0.
uint32_t D3DDevice_GetStreamSource_hook(uint32_t d, uint32_t i, MappedPtr offset, MappedPtr stride) {
  const n::Device dev = Dev(d);
  if (!dev || i > 15) return 0;
  const uint32_t buf = dev.W(b::kStreams + 4 * i);
  uint32_t off = 0;
  if (buf != 0) {
    // Stream fetch words run downwards in steps of 8 bytes: stream 0 is at 1912, stream 2 at 1896
    // and stream 15 at 1792.
    const uint32_t f = dev.W(1912 - 8 * i);
    const uint32_t a = Memory().Load32(buf + 24);
    // The offset is recovered by subtraction. If the buffer's base maps to 0x1000 and the fetch
    // word holds 0x1040, the result is 0x40.
    off = f - guest::PhysicalAddress(a);
    n::AddRefResource(buf);
  }
  if (offset) offset.Store(off);
  // The block keeps the stride as a count of 32-bit words in one byte, so a stored 6 is reported
  // as 24 bytes.
  if (stride) stride.Store(uint32_t{dev.B(b::kStreamStrides + i)} * 4);
  return buf;
}
// Converts through a signed 64-bit integer and keeps the low 32 bits: -1.5 truncates to -1 and
// gives 0xFFFFFFFF, and 4294967296.0 gives 0. NaN and values outside the 64-bit range are answered
// first, because casting them is undefined in C++.
uint32_t TruncateToU32(float f) {
  const double v = f;
  if (v != v || v <= -9223372036854775808.0) return 0;
  if (v >= 9223372036854775808.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
}
void D3DDevice_GetViewport_hook(uint32_t d, MappedPtr record) {
  const n::Device dev = Dev(d);
  if (!dev || !record) return;
  // Only the first four values become integers, so 640.7 is reported as 640. The two depth values
  // that follow are copied as raw bits and stay floats.
  for (uint32_t k = 0; k < 4; ++k) record.Store(TruncateToU32(dev.F(b::kViewport + 4 * k)), k);
  record.Store(dev.W(b::kViewportZ), 4);
  record.Store(dev.W(b::kViewportZ + 4), 5);
}
void D3DDevice_SetClipPlane_hook(uint32_t d, uint32_t plane, MappedPtr values) {
  const n::Device dev = Dev(d);
  if (!dev || plane > 5 || !values) return;
  // Planes are 16 bytes apart and copied bit for bit: plane 2 starts at 10304 and marks bit 52.
  // The limit of 5 keeps the write within six planes.
  for (uint32_t k = 0; k < 4; ++k) dev.SetW(10272 + 16 * plane + 4 * k, values.Load(k));
  dev.OrDirty(4, n::Bit(54 - plane));
}
void D3DDevice_SetVertexFetchConstant_hook(uint32_t d, uint32_t reg, uint32_t buf, uint32_t offset) {
  const n::Device dev = Dev(d);
  if (buf == 0 || reg > 95 || !dev) return;
  // Registers count backwards from 95, and three two-word constants share a 24-byte slot. Register
  // 90 gives k = 5 and slot 1, so the slot starts at kFetch + 24 and the constant's own words at
  // kFetch + 40.
  const uint32_t k = 95 - reg, slot = k / 3, slot_off = b::kFetch + 24 * slot;
  // If the slot's low bit is clear, all six words are wiped before use, so the other two constants
  // in the slot do not keep leftovers.
  if (!(dev.W(slot_off) & 1u)) {
    for (uint32_t w = 0; w < 6; ++w) dev.SetW(slot_off + 4 * w, 0);
  }
  dev.SetW(slot_off, (dev.W(slot_off) & ~3u) | 1u);
  dev.OrDirty(3, n::Bit(31 - slot));
  const uint32_t a = Memory().Load32(buf + 24), s = Memory().Load32(buf + 28);
  const uint32_t v = a + offset;
  dev.SetW(b::kFetch + 8 * k, guest::PhysicalAddress(v));
  // The remaining size shrinks by the offset, and bits 28 and 29 are replaced by 01. A size word
  // of 0x1000 with an offset of 0x40 becomes 0x10000FC0.
  dev.SetW(b::kFetch + 8 * k + 4, ((s - offset) & 0xCFFFFFFFu) | 0x10000000u);
}
template <uint32_t kBase, uint32_t kLimit>
void ConstantB(uint32_t d, uint32_t first, MappedPtr values, uint32_t count) {
  const n::Device dev = Dev(d);
  if (!dev || !values) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t reg = first + i;
    // The second test catches first + i wrapping past zero. Registers written before the stop keep
    // their new values.
    if (reg >= kLimit || reg < first) break;  // registers past 127 are refused
    // Each register is one bit, 32 to a word: register 37 is bit position 5 of the word at kBase +
    // 4. Only the low bit of the guest value counts, so 2 stores 0.
    dev.SetField(kBase + 4 * (reg / 32), reg % 32, 1, values.Load(i) & 1u);
  }
  // The dirty bit is set even when no register was written, for instance with a count of 0.
  dev.OrDirty(4, n::Bit(56));
}
template <uint32_t kBase>
void ConstantI(uint32_t d, uint32_t first, MappedPtr values, uint32_t count) {
  const n::Device dev = Dev(d);
  if (!dev || !values) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t reg = first + i;
    if (reg >= 16 || reg < first) break;  // registers past 15 are refused
    // The guest supplies four words per register, but the fourth is not read. The low bytes of the
    // other three are packed, so (1, 2, 3) is stored as 0x00030201.
    const uint32_t x = values.Load(4 * i), y = values.Load(4 * i + 1), z = values.Load(4 * i + 2);
    dev.SetW(kBase + 4 * reg, (x & 0xFF) | ((y & 0xFF) << 8) | ((z & 0xFF) << 16));
  }
  dev.OrDirty(4, n::Bit(56));
}
// The constant areas are adjacent: 128 bits from 10112 end at 10128, the next 128 at 10144, and
// two blocks of sixteen words at 10208 and 10272, where the clip planes begin. The register limits
// stop one area from overwriting the next.
void D3DDevice_SetVertexShaderConstantB_hook(uint32_t d, uint32_t f, MappedPtr v, uint32_t c) {
  ConstantB<10112, 128>(d, f, v, c);
}
void D3DDevice_SetPixelShaderConstantB_hook(uint32_t d, uint32_t f, MappedPtr v, uint32_t c) {
  ConstantB<10128, 128>(d, f, v, c);
}
void D3DDevice_SetVertexShaderConstantI_hook(uint32_t d, uint32_t f, MappedPtr v, uint32_t c) {
  ConstantI<10144>(d, f, v, c);
}
void D3DDevice_SetPixelShaderConstantI_hook(uint32_t d, uint32_t f, MappedPtr v, uint32_t c) {
  ConstantI<10208>(d, f, v, c);
}

// The guest entry carries no state number, so it is fixed as a template argument and each number
// gets its own function to export.
template <uint32_t N>
void SetRenderStateHook(uint32_t d, uint32_t value) { n::SetRenderState(Dev(d), N, value); }
template <uint32_t N>
uint32_t GetRenderStateHook(uint32_t d) { return n::GetRenderState(Dev(d), N); }
template <uint32_t N>
void SetSamplerStateHook(uint32_t d, uint32_t s, uint32_t value) { n::SetSamplerState(Dev(d), s, N, value); }
template <uint32_t N>
uint32_t GetSamplerStateHook(uint32_t d, uint32_t s) { return n::GetSamplerState(Dev(d), s, N); }

}  // namespace
}  // namespace norvi::gpu

using norvi::gpu::hooks::HostToGuest;
namespace ng = norvi::gpu;
// The _Inline and _Thunk exports share a hook with the plain name, so they bypass this macro.
#define STATE_ENTRY(name) NORVI_ENTRY(name, HostToGuest<&ng::name##_hook>)
STATE_ENTRY(D3DDevice_SetTexture)
NORVI_ENTRY(D3DDevice_SetTexture_Inline, HostToGuest<&ng::D3DDevice_SetTexture_hook>)
STATE_ENTRY(D3DDevice_SetStreamSource)
STATE_ENTRY(D3DDevice_SetIndices)
STATE_ENTRY(D3DDevice_SetVertexDeclaration)
STATE_ENTRY(D3DDevice_SetViewport)
STATE_ENTRY(D3D_SetViewport)
STATE_ENTRY(D3DDevice_SetScissorRect)
STATE_ENTRY(D3D_SetSurfaceClip)
STATE_ENTRY(D3DDevice_SetRenderTarget)
NORVI_ENTRY(D3DDevice_SetRenderTarget_Thunk, HostToGuest<&ng::D3DDevice_SetRenderTarget_hook>)
STATE_ENTRY(D3DDevice_SetDepthStencilSurface)
STATE_ENTRY(D3D_SetSurfaceInfo)
STATE_ENTRY(D3DDevice_SetPredication)
STATE_ENTRY(D3DDevice_SetCommandBufferPredication)
STATE_ENTRY(D3DDevice_SetShaderGPRAllocation)
STATE_ENTRY(D3D_CleanupGprAllocationSetup)
STATE_ENTRY(D3DDevice_SetScreenExtentQueryMode)
STATE_ENTRY(D3DDevice_UnsetAll)
STATE_ENTRY(D3D_ResetAllState)
STATE_ENTRY(D3D_InvalidateConstants)
STATE_ENTRY(D3DDevice_BlockUntilIdle)
STATE_ENTRY(D3DDevice_GetRenderTarget)
STATE_ENTRY(D3DDevice_GetDepthStencilSurface)
STATE_ENTRY(D3DDevice_GetStreamSource)
STATE_ENTRY(D3DDevice_GetViewport)
STATE_ENTRY(D3DDevice_SetClipPlane)
STATE_ENTRY(D3DDevice_SetVertexFetchConstant)
STATE_ENTRY(D3DDevice_SetVertexShaderConstantB)
STATE_ENTRY(D3DDevice_SetPixelShaderConstantB)
STATE_ENTRY(D3DDevice_SetVertexShaderConstantI)
STATE_ENTRY(D3DDevice_SetPixelShaderConstantI)

#define RS_ENTRY(N, name)                                                                 \
  NORVI_ENTRY(D3DDevice_SetRenderState_##name, HostToGuest<&ng::SetRenderStateHook<N>>) \
  NORVI_ENTRY(D3DDevice_GetRenderState_##name, HostToGuest<&ng::GetRenderStateHook<N>>)
#define SS_ENTRY(N, name)                                                                   \
  NORVI_ENTRY(D3DDevice_SetSamplerState_##name, HostToGuest<&ng::SetSamplerStateHook<N>>) \
  NORVI_ENTRY(D3DDevice_GetSamplerState_##name, HostToGuest<&ng::GetSamplerStateHook<N>>)
#include "state_names.inc"
