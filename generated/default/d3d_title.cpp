// Test title: its Direct3D library's functions that the system replaces,
// in the recompiler's output form (a weak `sub_` forwarding to its body
// `__imp__sub_`), one for every row of d3d_functions.inc. The bodies
// stand for the title's own Direct3D code: each notes that it ran (a count
// and the last address, in guest memory), so a run can tell whether the
// hooks or the title's own code answered. Beside them the library's
// routines the hooks call back (current thread) and its vertical-blank
// interrupt handler.
#include "default/d3d_title.h"

#include "default/title_addresses.h"
#include "rex/ppc/context.h"

using namespace test_title;

namespace {
inline void NoteOwnCode(uint8_t* base, uint32_t address) {
  PPC_STORE_U32(kOwnD3DCalls, PPC_LOAD_U32(kOwnD3DCalls) + 1);
  PPC_STORE_U32(kOwnD3DLast, address);
}
}  // namespace

#define TITLE_D3D_FUNCTION(hex, name)                         \
  PPC_FUNC_IMPL(__imp__sub_##hex) {                           \
    (void)ctx;                                                \
    NoteOwnCode(base, 0x##hex##u);                            \
  }                                                           \
  PPC_WEAK_FUNC(sub_##hex) { __imp__sub_##hex(ctx, base); }
#define TITLE_D3D_DISPATCH(hex, name) TITLE_D3D_FUNCTION(hex, name)
#include "default/d3d_functions.inc"
#undef TITLE_D3D_DISPATCH
#undef TITLE_D3D_FUNCTION

// The calling thread's identity: its processor control block.
PPC_FUNC_IMPL(__imp__sub_8208DA10) { ctx.r3.u64 = ctx.r13.u32; }
PPC_WEAK_FUNC(sub_8208DA10) { __imp__sub_8208DA10(ctx, base); }

// Vertical-blank interrupt: r3 the device. Counts the interrupts.
PPC_FUNC_IMPL(__imp__sub_820A4C08) {
  if (ctx.r3.u32 != 0) PPC_STORE_U32(kVblankCount, PPC_LOAD_U32(kVblankCount) + 1);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_820A4C08) { __imp__sub_820A4C08(ctx, base); }
