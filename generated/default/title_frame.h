// Test title: the frame the program shows, drawn over the scenario's clears
// before its front-buffer resolve (the scenario's frame calls the function
// in kScenarioFrameDraws when it is set). In pixels of the 1280 x 720
// target, half-open:
//   x 128-256,  y 128-256: triangle strip, the checker texture 1:1
//   x 320-448,  y 128-256: indexed triangle list (16-bit, endian 1), red
//   x 512-640,  y 128-256: triangle fan, green
//   x 704-832,  y 128-256: quad list, cyan
//   x 896-1024, y 128-256: DrawVerticesUP, white
//   x 1088-1216, y 128-256: Begin/End vertices, magenta
//   x 128-384,  y 320-448: depth 0.25, depth test less and written, red
//   x 256-512,  y 384-512: depth 0.75 after it, green where it is not hidden
//   x 640-768,  y 320-448: red, then yellow added (one + one): yellow
//   x 896-1024, y 320-448: triangle strip, the DXT1 texture 1:1
// Rows that are not textured sample the white texture.
#pragma once

#include "default/title_addresses.h"
#include "rex/ppc/context.h"

PPC_EXTERN_FUNC(sub_82110E00);  // kTitleFrameSetUpFn
PPC_EXTERN_FUNC(sub_82110F00);  // kTitleFrameDrawsFn
