// Renderer choice and the module entry exports.
#include "gpu/renderer_choice.h"

#include <mutex>

#include "rex/cvar.h"
#include "rex/logging.h"

// Decides once per process whether the "norvi" renderer runs, and hands its hook functions to
// other modules as a table of function pointers. The flag and an early fallback compete for one
// atomic latch, and whichever moves it off 0 first settles the matter for the rest of the run. A
// module asks for the table, which settles the latch if nothing has yet, and gets null when the
// renderer is off or the build lacks a hook. It can then call a hook by slot number, lending its
// own free routine for the length of that call.
REX_FLAG_STRING(morvex_renderer, "default", "Morvex", "Renderer: 'default' (the runtime's own GPU path) or 'norvi' (the Direct3D-level renderer)",
                ::rex::cvar::FlagRegistrar::lifecycle(0), ::rex::cvar::FlagRegistrar::allowed({"default", "norvi"}))

// The hook entries are the title interface's adapters; weak, so a build
// without them still links (their slots are then null).
extern "C" {
// These declarations stand in the same order as the table below, so the first is slot 0,
// D3DDevice_Clear is slot 2 and the last is slot 44. Each has the GuestFunction signature, which
// lets its address go into the table without a cast.
__attribute__((weak)) void morvex_norvi_entry_D3DArrayTexture_UnlockRect(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_BeginVertices(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_Clear(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_ClearF(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_CreatePixelShader(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_CreateTexture(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_CreateVertexDeclaration(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_CreateVertexShader(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_DrawVerticesUP(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_EndIndexedVertices(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_Resolve(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_SetPixelShader(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_SetRenderTarget(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_SetScissorRect(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_SetTexture(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_SetVertexDeclaration(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_SetVertexShader(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DDevice_SetViewport(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DLineTexture_LockRect(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DResource_Destroy(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DResource_GetType(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DResource_Release(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DSurface_GetDesc(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DVertexShader_Bind(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3DVolume_GetDesc(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_AlignTextureDimensions(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_BlockSizeOfGpuFormat(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_CBlocker_Check(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_CDevice_AllocateInlineData(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_CDevice_BeginRingBig(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_CDevice_BlockOnFence(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_CDevice_KickOff(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_CDevice_KickOffSegment(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_FindTextureSize(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_GetGpuTextureDimensions(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_GetMaxMipLevels(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_GetMipTailLevelOffsetCoords(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_GetTextureDimensions(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_Lock2DSurface(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_RingBufferDeviceAllocate(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_SetSurfaceClip(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_SetSurfaceInfo(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_D3D_SetViewport(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_XGRegisterPixelShader(PPCContext& ctx, uint8_t* base);
__attribute__((weak)) void morvex_norvi_entry_XGRegisterVertexShader(PPCContext& ctx, uint8_t* base);
}

namespace norvi::gpu {
// Thread-local, so two threads inside hooks at the same time each see the free routine of their
// own caller.
thread_local GuestFunction g_core_xmemfree = nullptr;
}  // namespace norvi::gpu

namespace {
// Slots in ascending byte order of the Direct3D names.
const norvi::gpu::GuestFunction kCoreEntries[norvi::gpu::kCoreEntryCount] = {
    &morvex_norvi_entry_D3DArrayTexture_UnlockRect,
    &morvex_norvi_entry_D3DDevice_BeginVertices,
    &morvex_norvi_entry_D3DDevice_Clear,
    &morvex_norvi_entry_D3DDevice_ClearF,
    &morvex_norvi_entry_D3DDevice_CreatePixelShader,
    &morvex_norvi_entry_D3DDevice_CreateTexture,
    &morvex_norvi_entry_D3DDevice_CreateVertexDeclaration,
    &morvex_norvi_entry_D3DDevice_CreateVertexShader,
    &morvex_norvi_entry_D3DDevice_DrawVerticesUP,
    &morvex_norvi_entry_D3DDevice_EndIndexedVertices,
    &morvex_norvi_entry_D3DDevice_Resolve,
    &morvex_norvi_entry_D3DDevice_SetPixelShader,
    &morvex_norvi_entry_D3DDevice_SetRenderTarget,
    &morvex_norvi_entry_D3DDevice_SetScissorRect,
    &morvex_norvi_entry_D3DDevice_SetTexture,
    &morvex_norvi_entry_D3DDevice_SetVertexDeclaration,
    &morvex_norvi_entry_D3DDevice_SetVertexShader,
    &morvex_norvi_entry_D3DDevice_SetViewport,
    &morvex_norvi_entry_D3DLineTexture_LockRect,
    &morvex_norvi_entry_D3DResource_Destroy,
    &morvex_norvi_entry_D3DResource_GetType,
    &morvex_norvi_entry_D3DResource_Release,
    &morvex_norvi_entry_D3DSurface_GetDesc,
    &morvex_norvi_entry_D3DVertexShader_Bind,
    &morvex_norvi_entry_D3DVolume_GetDesc,
    &morvex_norvi_entry_D3D_AlignTextureDimensions,
    &morvex_norvi_entry_D3D_BlockSizeOfGpuFormat,
    &morvex_norvi_entry_D3D_CBlocker_Check,
    &morvex_norvi_entry_D3D_CDevice_AllocateInlineData,
    &morvex_norvi_entry_D3D_CDevice_BeginRingBig,
    &morvex_norvi_entry_D3D_CDevice_BlockOnFence,
    &morvex_norvi_entry_D3D_CDevice_KickOff,
    &morvex_norvi_entry_D3D_CDevice_KickOffSegment,
    &morvex_norvi_entry_D3D_FindTextureSize,
    &morvex_norvi_entry_D3D_GetGpuTextureDimensions,
    &morvex_norvi_entry_D3D_GetMaxMipLevels,
    &morvex_norvi_entry_D3D_GetMipTailLevelOffsetCoords,
    &morvex_norvi_entry_D3D_GetTextureDimensions,
    &morvex_norvi_entry_D3D_Lock2DSurface,
    &morvex_norvi_entry_D3D_RingBufferDeviceAllocate,
    &morvex_norvi_entry_D3D_SetSurfaceClip,
    &morvex_norvi_entry_D3D_SetSurfaceInfo,
    &morvex_norvi_entry_D3D_SetViewport,
    &morvex_norvi_entry_XGRegisterPixelShader,
    &morvex_norvi_entry_XGRegisterVertexShader,
};
}  // namespace

namespace quelm::norvi_gpu {
namespace detail {
// Leaves 0 only through a compare-exchange that expects 0, here and in FallBackToDefault.
// Whichever succeeds first is final, and nothing moves the value from 1 to -1 or back.
std::atomic<int8_t> g_active{0};
namespace {
// Written at most once, by the one fallback that wins the latch, and empty until then.
std::string g_fallback_reason;
// Guards the reason text and not the latch; LatchActive decides without taking it.
std::mutex g_fallback_mutex;
}  // namespace

// Settles the latch from the flag if it is still undecided, then reports what the latch holds.
// Calling it again is harmless, because the exchange fails once the value is no longer 0.
bool LatchActive() {
  // The flag is read on the first call and kept in a static, so a later change of its text does
  // not alter the answer. The language makes this initialisation run once even when several
  // threads arrive together.
  static const bool active = morvex_renderer() == "norvi";
  // A fallback accepted before this reader keeps the renderer off.
  int8_t expected = 0;
  // The result of the exchange is ignored on purpose: a failure only means that the choice was
  // already made.
  g_active.compare_exchange_strong(expected, active ? 1 : -1, std::memory_order_acq_rel);
  // The latch is read back instead of returning the flag's answer, since the two can differ. With
  // the flag at "norvi" and a fallback accepted earlier, the latch stays at -1 and this returns
  // false.
  return g_active.load(std::memory_order_acquire) > 0;
}
}  // namespace detail

// Competes with LatchActive for the same step away from 0, so it has to be called before anything
// asks whether the renderer is active.
void FallBackToDefault(const std::string& reason) {
  // Held across both the exchange and the assignment of the reason. A thread that sees -1 and then
  // calls FallbackReason waits here until the text is in place.
  std::lock_guard<std::mutex> lock(detail::g_fallback_mutex);
  int8_t expected = 0;
  // Only while undecided; a reader deciding at the same moment wins.
  if (!detail::g_active.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    // A second fallback ends here too, since the latch is already -1; the reason of the first one
    // is kept.
    REX_ERROR(rex::LogCore(), "Renderer: the fallback to the default renderer came after the choice was made ({}); ignored", reason);
    return;
  }
  detail::g_fallback_reason = reason;
}

const std::string& FallbackReason() {
  std::lock_guard<std::mutex> lock(detail::g_fallback_mutex);
  return detail::g_fallback_reason;
}
}  // namespace quelm::norvi_gpu

extern "C" {

// Gives a module the hook table, or null when it should keep to its own code. The table is static,
// so the caller must not free it.
__attribute__((visibility("default"))) const norvi::gpu::GuestFunction* MorvexNorviEntries(int32_t* count) {
  // Written before the choice is looked at, so the caller gets 45 even when the returned table is
  // null. The pointer, not the count, tells whether hooks are available.
  if (count != nullptr) *count = norvi::gpu::kCoreEntryCount;
  int8_t v = quelm::norvi_gpu::detail::g_active.load(std::memory_order_acquire);
  // Asking for the table counts as reading the choice: with the latch at 0 this settles it, and a
  // fallback requested afterwards is refused.
  if (v == 0) v = quelm::norvi_gpu::detail::LatchActive() ? 1 : -1;
  // A build without the hook entries hands out no table: the modules then
  // run their own code instead of calling through a null entry.
  static const bool complete = [] {
    // This also catches a table with too few initialisers, because the array has a fixed size and
    // its remaining slots would be null. One null slot withholds the whole table.
    for (const norvi::gpu::GuestFunction entry : kCoreEntries) {
      if (entry == nullptr) return false;
    }
    return true;
  }();
  // Both conditions are needed: the renderer must be on and all slots must be filled.
  return v > 0 && complete ? kCoreEntries : nullptr;
}

// Runs the hook in the given slot with the caller's free routine in place for this thread. A slot
// of 45 or more, or one whose entry is null, does nothing and leaves the registers in ctx as they
// were.
__attribute__((visibility("default"))) void MorvexNorviCallWithFree(uint32_t slot, PPCContext& ctx, uint8_t* base,
                                                                     norvi::gpu::GuestFunction free_routine) {
  // Kept so that calls can nest: if a hook leads back into this function on the same thread, the
  // outer call finds its own routine again when the inner one returns.
  const norvi::gpu::GuestFunction saved = norvi::gpu::g_core_xmemfree;
  norvi::gpu::g_core_xmemfree = free_routine;
  // An entry missing from this build is null.
  if (slot < norvi::gpu::kCoreEntryCount) {
    // The slot is an index into the same order that MorvexNorviEntries hands out, so slot 10 runs
    // D3DDevice_Resolve. Reordering the table would change what existing slot numbers call.
    if (const norvi::gpu::GuestFunction entry = kCoreEntries[slot]) entry(ctx, base);
  }
  norvi::gpu::g_core_xmemfree = saved;
}

}  // extern "C"
