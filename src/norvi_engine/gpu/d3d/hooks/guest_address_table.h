// The hook table as data: every replaced function whose guest address the
// hooks know, for checks.
#pragma once

#include <cstdint>

namespace norvi::gpu::hooks {

struct HookAddress {
  uint32_t address;
  const char* name;
};

inline constexpr HookAddress kHookAddresses[] = {
#define NORVI_HOOK_ADDRESS(hex, name) {0x##hex##u, #name},
#include "guest_addresses.inc"
#undef NORVI_HOOK_ADDRESS
    {0x82096B28u, "D3D_SetSurfaceClip"},
};

}  // namespace norvi::gpu::hooks
