// The test title's Direct3D functions in generated form: a weak `sub_`
// forwarding to its `__imp__` body. The bodies only count that the title's
// own code ran; the hook dispatchers replace the `sub_` names.
#include "test_title.h"

#include <rex/ppc/context.h>

namespace norvi::gpu::testing {
int g_title_calls = 0;
uint32_t g_last_title_address = 0;
}  // namespace norvi::gpu::testing

#define TITLE_D3D_FUNCTION(hex, name)                         \
  PPC_FUNC_IMPL(__imp__sub_##hex) {                           \
    (void)ctx;                                                \
    (void)base;                                               \
    ++norvi::gpu::testing::g_title_calls;                     \
    norvi::gpu::testing::g_last_title_address = 0x##hex##u;   \
  }                                                           \
  PPC_WEAK_FUNC(sub_##hex) { __imp__sub_##hex(ctx, base); }
#define TITLE_D3D_DISPATCH(hex, name) TITLE_D3D_FUNCTION(hex, name)
#include "default/d3d_functions.inc"
#undef TITLE_D3D_DISPATCH
#undef TITLE_D3D_FUNCTION
