// The replaced functions' guest addresses as data, for the test title and
// for checks.
#pragma once

#include <cstdint>

namespace norvi::gpu::hooks {

struct HookAddress {
  uint32_t address;
  const char* name;
  bool known;  // false: a placeholder until the title's address is known
};

inline constexpr HookAddress kHookAddresses[] = {
#define NORVI_HOOK_ADDRESS(hex, name, known) {0x##hex##u, #name, known != 0},
#include "guest_addresses.inc"
#undef NORVI_HOOK_ADDRESS
    {0x82096B28u, "D3D_SetSurfaceClip", true},
};

}  // namespace norvi::gpu::hooks
