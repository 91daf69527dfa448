// Hook dispatchers: strong definitions of the replaced generated functions.
// Linked as objects so they win over the generated weak definitions.
#include <cstdint>

#include "kit_seam.h"
#include "latch.h"

#define NORVI_HOOK_ADDRESS(hex, name, known)                                        \
  extern "C" void morvex_norvi_entry_##name(PPCContext&, uint8_t*);
#include "guest_addresses.inc"
#undef NORVI_HOOK_ADDRESS

#define NORVI_DISPATCH_ROW(hex, name) NORVI_DISPATCH(sub_##hex, morvex_norvi_entry_##name)
#define NORVI_HOOK_ADDRESS(hex, name, known) NORVI_DISPATCH_ROW(hex, name)
#include "guest_addresses.inc"
#undef NORVI_HOOK_ADDRESS

// D3D_SetSurfaceClip: nothing to do while the renderer is active.
extern "C" void __imp__sub_82096B28(PPCContext& ctx, uint8_t* base);
extern "C" void sub_82096B28(PPCContext& ctx, uint8_t* base) {
  const int8_t latch = ::quelm::norvi_gpu::detail::g_active.load(std::memory_order_acquire);
  if (latch > 0 || (latch == 0 && ::quelm::norvi_gpu::detail::LatchActive())) return;
  __imp__sub_82096B28(ctx, base);
}
