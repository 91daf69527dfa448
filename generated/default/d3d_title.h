// Test title: the Direct3D library's functions of the default module (see
// d3d_title.cpp), declared for the function-mapping table.
#pragma once

#include "rex/ppc/context.h"

// Replaced functions outside the hooks' address table.
#define TEST_TITLE_EXTRA_D3D_FUNCTIONS NORVI_HOOK_ADDRESS(82096B28, D3D_SetSurfaceClip, 1)

#define NORVI_HOOK_ADDRESS(hex, name, known) PPC_EXTERN_FUNC(sub_##hex);
#include "gpu/d3d/hooks/guest_addresses.inc"
TEST_TITLE_EXTRA_D3D_FUNCTIONS
#undef NORVI_HOOK_ADDRESS

PPC_EXTERN_FUNC(sub_8208DA10);  // kCurrentThreadRoutine
PPC_EXTERN_FUNC(sub_820A4C08);  // kVblankHandler
