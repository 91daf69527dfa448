// Hook dispatchers: strong definitions of the replaced generated functions.
// Linked as objects so they win over the generated weak definitions.
//
// Two sources of addresses: the hook table (the functions whose addresses
// in the title's Direct3D library are known) and the dispatch list that the
// title's generated folder supplies for the other hooked functions. A
// hooked function in neither gets no dispatcher and is reached only through
// its exported entry.
#include <cstdint>

#include "kit_seam.h"
#include "latch.h"

#define NORVI_DISPATCH_ROW(hex, name)                                      \
  extern "C" void morvex_norvi_entry_##name(PPCContext&, uint8_t*);        \
  NORVI_DISPATCH(sub_##hex, morvex_norvi_entry_##name)

#define NORVI_HOOK_ADDRESS(hex, name) NORVI_DISPATCH_ROW(hex, name)
#include "guest_addresses.inc"
#undef NORVI_HOOK_ADDRESS

// The title's list: only its dispatch rows; the rest are in the hook table.
#define TITLE_D3D_FUNCTION(hex, name)
#define TITLE_D3D_DISPATCH(hex, name) NORVI_DISPATCH_ROW(hex, name)
#include "d3d_functions.inc"
#undef TITLE_D3D_DISPATCH
#undef TITLE_D3D_FUNCTION

// D3D_SetSurfaceClip: nothing to do while the renderer is active.
extern "C" void __imp__sub_82096B28(PPCContext& ctx, uint8_t* base);
extern "C" void sub_82096B28(PPCContext& ctx, uint8_t* base) {
  const int8_t latch = ::quelm::norvi_gpu::detail::g_active.load(std::memory_order_acquire);
  if (latch > 0 || (latch == 0 && ::quelm::norvi_gpu::detail::LatchActive())) return;
  __imp__sub_82096B28(ctx, base);
}
