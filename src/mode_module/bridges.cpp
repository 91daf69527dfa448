// The 45 hook bridges of one mode module: strong definitions of the bridged
// generated names, which take the place of the generated weak ones. Built
// once per module with MORVEX_MODE_GROUP naming its address group.
#include "mode_module/norvi_core.h"
#include "mode_module/module_table.h"

#ifndef MORVEX_MODE_GROUP
#error "MORVEX_MODE_GROUP must name the module's address group (0 to 3)"
#endif

#define MORVEX_CAT_I(a, b) a##b
#define MORVEX_CAT(a, b) MORVEX_CAT_I(a, b)
#define MORVEX_PICK_0(a0, a1, a2, a3) a0
#define MORVEX_PICK_1(a0, a1, a2, a3) a1
#define MORVEX_PICK_2(a0, a1, a2, a3) a2
#define MORVEX_PICK_3(a0, a1, a2, a3) a3
#define MORVEX_PICK(a0, a1, a2, a3) MORVEX_CAT(MORVEX_PICK_, MORVEX_MODE_GROUP)(a0, a1, a2, a3)

// The module's own free routine: its generated body.
#define MORVEX_DECLARE_FREE_I(addr)       \
  PPC_EXTERN_FUNC(__imp__sub_##addr);     \
  namespace {                             \
  PPCFunc* const kModuleFree = __imp__sub_##addr; \
  }
#define MORVEX_DECLARE_FREE(addr) MORVEX_DECLARE_FREE_I(addr)
#define MORVEX_FREE_ROUTINE(a0, a1, a2, a3) MORVEX_DECLARE_FREE(MORVEX_PICK(a0, a1, a2, a3))
#include "mode_module/module_table.inc"
#undef MORVEX_FREE_ROUTINE

#define MORVEX_BRIDGE_PLAIN(slot, addr)                                     \
  PPC_EXTERN_FUNC(__imp__sub_##addr);                                       \
  PPC_FUNC(sub_##addr) {                                                    \
    ::morvex::norvi_core::BridgePlain(slot, ctx, base, __imp__sub_##addr); \
  }
#define MORVEX_BRIDGE_WITH_FREE(slot, addr)                                                 \
  PPC_EXTERN_FUNC(__imp__sub_##addr);                                                       \
  PPC_FUNC(sub_##addr) {                                                                    \
    ::morvex::norvi_core::BridgeWithFree(slot, ctx, base, __imp__sub_##addr, kModuleFree); \
  }
#define MORVEX_BRIDGE(call, slot, addr) MORVEX_CAT(MORVEX_BRIDGE_, call)(slot, addr)
#define MORVEX_SLOT(slot, fn, call, a0, a1, a2, a3) MORVEX_BRIDGE(call, slot, MORVEX_PICK(a0, a1, a2, a3))
#include "mode_module/module_table.inc"
#undef MORVEX_SLOT
