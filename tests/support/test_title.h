#pragma once

#include <cstdint>

#include <rex/ppc/context.h>

namespace norvi::gpu::testing {
extern int g_title_calls;
extern uint32_t g_last_title_address;
}  // namespace norvi::gpu::testing

// The test title's replaced Direct3D functions, at its own addresses.
#define TITLE_D3D_FUNCTION(hex, name) PPC_FUNC(sub_##hex);
#define TITLE_D3D_DISPATCH(hex, name) PPC_FUNC(sub_##hex);
#include "default/d3d_functions.inc"
#undef TITLE_D3D_DISPATCH
#undef TITLE_D3D_FUNCTION
