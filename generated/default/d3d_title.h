// Test title: the Direct3D library's functions of the default module (see
// d3d_title.cpp), declared for the function-mapping table.
#pragma once

#include "rex/ppc/context.h"

#define TITLE_D3D_FUNCTION(hex, name) PPC_EXTERN_FUNC(sub_##hex);
#define TITLE_D3D_DISPATCH(hex, name) PPC_EXTERN_FUNC(sub_##hex);
#include "default/d3d_functions.inc"
#undef TITLE_D3D_DISPATCH
#undef TITLE_D3D_FUNCTION

PPC_EXTERN_FUNC(sub_8208DA10);  // kCurrentThreadRoutine
PPC_EXTERN_FUNC(sub_820A4C08);  // kVblankHandler
