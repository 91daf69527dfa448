#pragma once

#include <cstdint>

#include <rex/ppc/context.h>

namespace norvi::gpu::testing {
extern int g_title_calls;
extern uint32_t g_last_title_address;
}  // namespace norvi::gpu::testing

#define NORVI_HOOK_ADDRESS(hex, name, known) PPC_FUNC(sub_##hex);
#include "guest_addresses.inc"
NORVI_HOOK_ADDRESS(82096B28, D3D_SetSurfaceClip, 1)
#undef NORVI_HOOK_ADDRESS
