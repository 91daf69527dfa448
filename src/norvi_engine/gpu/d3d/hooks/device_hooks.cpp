// Device, ring, fence, Swap and gamma hooks: thin adapters over the
// device, fence and swap units.
#include <cstdint>

#include "device.h"
#include "device_state.h"
#include "render_queue_ops.h"
#include "fences.h"
#include "hook_adapter.h"
#include "latch.h"
#include "callbacks.h"
#include "records.h"
#include "swap.h"

namespace norvi::gpu {
namespace {

using hooks::MappedPtr;
namespace n = native;

// Forwards guest device, ring, fence, swap and gamma calls to the native units, with the few
// checks the guest signature calls for. HostToGuest supplies the arguments by position, so the
// unnamed parameters must stay: they use up the registers of arguments that are not needed here. A
// device arrives as a guest address; some native routines take it as it is, others take the view
// that DeviceAt makes from it. The entry rows at the end export each hook under the name that the
// dispatchers call.
uint32_t Direct3D_CreateDevice_hook(uint32_t, uint32_t type, uint32_t, uint32_t behaviour,
                                    uint32_t params, MappedPtr out) {
  return n::CreateDevice(type, behaviour, params, out.guest);
}
uint32_t D3DDevice_AddRef_hook(uint32_t device) { return n::AddRefDevice(device); }
uint32_t D3DDevice_Release_hook(uint32_t device) { return n::ReleaseDevice(device); }
void D3DDevice_AcquireThreadOwnership_hook(uint32_t device) { n::AcquireThreadOwnership(device); }
void D3DDevice_ReleaseThreadOwnership_hook(uint32_t device) { n::ReleaseThreadOwnership(device); }
void D3DDevice_GetDeviceCaps_hook(uint32_t, uint32_t dest) { n::GetDeviceCaps(dest); }
void D3DDevice_GetDisplayMode_hook(uint32_t device, uint32_t, MappedPtr dest) {
  n::GetDisplayMode(device, dest.guest);
}
void D3DResource_GetDevice_hook(uint32_t, MappedPtr out) { n::GetDevice(out.guest); }
// A constant answer that reads neither registers nor device state.
uint32_t D3D_IsFusion_hook() { return 0; }
void D3D_XenonGpu_Initialize_hook(uint32_t device) { n::XenonGpuInitialize(n::DeviceAt(device)); }
void D3D_InitializeApiState_hook(uint32_t device) { n::InitializeApiState(n::DeviceAt(device)); }
uint32_t D3D_InitializePresentationParameters_hook(uint32_t device, uint32_t params) {
  // The native bool is widened to 1 or 0 because the adapter accepts only void or uint32_t
  // results.
  return n::InitializePresentationParameters(n::DeviceAt(device), params) ? 1u : 0u;
}
void D3D_CDevice_Uninitialize_hook(uint32_t device) {
  const n::Device d = n::DeviceAt(device);
  // Teardown runs only for a device that exists and whose ring write word is non-zero; otherwise
  // the call does nothing.
  if (d && d.W(n::blk::kRingWrite) != 0) n::UnsetAll(d);
}

uint32_t KickOff_hook(uint32_t device) { return n::KickOff(device); }
void KickOffSegment_hook(uint32_t device) { n::KickOffSegment(device); }
uint32_t BeginRingBig_hook(uint32_t device, uint32_t dwords) { return n::BeginRingBig(device, dwords); }
// Reports the current ring write word without reserving space or moving it, unlike BeginRingBig,
// which takes a size. Device 0 answers 0.
uint32_t BeginRingManual_hook(uint32_t device) {
  const n::Device d = n::DeviceAt(device);
  return d ? d.W(n::blk::kRingWrite) : 0;
}
uint32_t RingBufferDeviceAllocate_hook(uint32_t, uint32_t, MappedPtr size, uint32_t alignment) {
  // The byte count comes through a guest pointer, so a zero or unmapped address has to be answered
  // with 0 before Load reads it.
  if (!size) return 0;
  return n::InlineAllocate(size.Load(), alignment);
}
// Counts 32-bit words, where RingBufferDeviceAllocate_hook passes its size on unscaled. 16 dwords
// ask for 64 bytes, and 0x40000001 dwords wrap to 4 bytes.
uint32_t AllocateInlineData_hook(uint32_t, uint32_t dwords, uint32_t alignment) {
  // 32-bit product as the title computes it; a wrapped size that lands
  // under the limit is still served from inside the area.
  return n::InlineAllocate(dwords * 4u, alignment);
}
uint32_t D3DDevice_SetRingBufferParameters_hook() { return 0; }
uint32_t CBlocker_Check_hook() { return 0; }
uint32_t BlockOnFence_hook(uint32_t device, uint32_t fence) { return n::BlockOnFence(device, fence); }
// The guest call carries no device, so the wait is made on the global one. Fence 0 returns at once
// without waiting.
void D3DDevice_BlockOnFence_hook(uint32_t fence) {
  if (fence != 0) n::BlockOnFence(n::GlobalDevice(), fence);
}
uint32_t IsFencePending_hook(uint32_t fence) { return n::IsFencePending(fence); }
void D3DDevice_InsertCallback_hook(uint32_t device, uint32_t, uint32_t fn, uint32_t arg) {
  // A null function leaves before the flush, so such a call has no side effects at all.
  if (fn == 0) return;
  // The order matters: queued deferred vertices are flushed first, then callbacks that are already
  // ready run, and only then is the new one added. Inserting earlier would let the new callback
  // take part in that run.
  FlushQueuedDeferredVertices(device);
  RunReadyCallbacks();
  InsertCallback(fn, arg);
}

void D3DDevice_Swap_hook(uint32_t device, uint32_t front_buffer) { n::Swap(device, front_buffer); }
void D3D_SynchronizeToPresentationInterval_hook(uint32_t device) {
  n::SynchronizeToPresentationInterval(device);
}
void D3DDevice_SetGammaRamp_hook(uint32_t device, uint32_t, uint32_t ramp) {
  // The ramp is 768 big-endian 16-bit values, 1536 bytes. The whole span is translated at once,
  // and an unmapped ramp leaves the gamma unchanged. The bytes are passed on in guest order.
  const uint8_t* p = guest::Memory().Translate(ramp, 1536);
  if (p != nullptr) n::SetGammaRamp(n::DeviceAt(device), p);
}
void D3DDevice_SetPWLGamma_hook(uint32_t device, uint32_t, uint32_t ramp) {
  const uint8_t* p = guest::Memory().Translate(ramp, 1536);
  const n::Device d = n::DeviceAt(device);
  if (p == nullptr || !d) return;
  uint16_t values[768];
  // Unlike SetGammaRamp, the native routine gets host-order values, so each one is swapped here.
  // Value i sits at byte 2 * i, which puts the last at offset 1534, inside the translated span.
  for (int i = 0; i < 768; ++i) values[i] = morvex::util::LoadBE16(p + 2 * i);
  n::SetPWLGamma(d, values);
}

}  // namespace
}  // namespace norvi::gpu

using norvi::gpu::hooks::HostToGuest;
namespace ng = norvi::gpu;
// Each row defines a C function, here morvex_norvi_entry_Direct3D_CreateDevice, whose adapter is
// built from the hook's signature. Changing the order or type of a hook's parameters therefore
// changes which registers are read.
NORVI_ENTRY(Direct3D_CreateDevice, HostToGuest<&ng::Direct3D_CreateDevice_hook>)
NORVI_ENTRY(D3DDevice_AddRef, HostToGuest<&ng::D3DDevice_AddRef_hook>)
NORVI_ENTRY(D3DDevice_Release, HostToGuest<&ng::D3DDevice_Release_hook>)
NORVI_ENTRY(D3DDevice_AcquireThreadOwnership, HostToGuest<&ng::D3DDevice_AcquireThreadOwnership_hook>)
NORVI_ENTRY(D3DDevice_ReleaseThreadOwnership, HostToGuest<&ng::D3DDevice_ReleaseThreadOwnership_hook>)
NORVI_ENTRY(D3DDevice_GetDeviceCaps, HostToGuest<&ng::D3DDevice_GetDeviceCaps_hook>)
NORVI_ENTRY(D3DDevice_GetDisplayMode, HostToGuest<&ng::D3DDevice_GetDisplayMode_hook>)
NORVI_ENTRY(D3DResource_GetDevice, HostToGuest<&ng::D3DResource_GetDevice_hook>)
NORVI_ENTRY(D3D_IsFusion, HostToGuest<&ng::D3D_IsFusion_hook>)
NORVI_ENTRY(D3D_XenonGpu_Initialize, HostToGuest<&ng::D3D_XenonGpu_Initialize_hook>)
NORVI_ENTRY(D3D_InitializeApiState, HostToGuest<&ng::D3D_InitializeApiState_hook>)
NORVI_ENTRY(D3D_InitializePresentationParameters,
            HostToGuest<&ng::D3D_InitializePresentationParameters_hook>)
NORVI_ENTRY(D3D_CDevice_Uninitialize, HostToGuest<&ng::D3D_CDevice_Uninitialize_hook>)
NORVI_ENTRY(D3D_CDevice_KickOff, HostToGuest<&ng::KickOff_hook>)
NORVI_ENTRY(D3D_CDevice_KickOffSegment, HostToGuest<&ng::KickOffSegment_hook>)
NORVI_ENTRY(D3D_CDevice_BeginRingBig, HostToGuest<&ng::BeginRingBig_hook>)
NORVI_ENTRY(D3D_CDevice_BeginRingManual, HostToGuest<&ng::BeginRingManual_hook>)
NORVI_ENTRY(D3D_RingBufferDeviceAllocate, HostToGuest<&ng::RingBufferDeviceAllocate_hook>)
NORVI_ENTRY(D3D_CDevice_AllocateInlineData, HostToGuest<&ng::AllocateInlineData_hook>)
NORVI_ENTRY(D3DDevice_SetRingBufferParameters, HostToGuest<&ng::D3DDevice_SetRingBufferParameters_hook>)
NORVI_ENTRY(D3D_CBlocker_Check, HostToGuest<&ng::CBlocker_Check_hook>)
NORVI_ENTRY(D3D_CDevice_BlockOnFence, HostToGuest<&ng::BlockOnFence_hook>)
NORVI_ENTRY(D3DDevice_BlockOnFence, HostToGuest<&ng::D3DDevice_BlockOnFence_hook>)
NORVI_ENTRY(D3DDevice_IsFencePending, HostToGuest<&ng::IsFencePending_hook>)
NORVI_ENTRY(D3DDevice_InsertCallback, HostToGuest<&ng::D3DDevice_InsertCallback_hook>)
NORVI_ENTRY(D3DDevice_Swap, HostToGuest<&ng::D3DDevice_Swap_hook>)
NORVI_ENTRY(D3D_SynchronizeToPresentationInterval,
            HostToGuest<&ng::D3D_SynchronizeToPresentationInterval_hook>)
NORVI_ENTRY(D3DDevice_SetGammaRamp, HostToGuest<&ng::D3DDevice_SetGammaRamp_hook>)
NORVI_ENTRY(D3DDevice_SetPWLGamma, HostToGuest<&ng::D3DDevice_SetPWLGamma_hook>)
