// Test title: its Direct3D scenario as three guest functions in the
// recompiler's output form. The set-up creates the device (Direct3D_CreateDevice
// with presentation parameters), a surface, two textures and a vertex
// buffer (locked, written, unlocked); a frame resolves colour target 0 and
// the depth buffer with clear-after, clears the screen blue and a 64 x 64
// corner white, sets states, draws (non-indexed, indexed, user pointer,
// Begin/End vertices), resolves colour target 0 into the front buffer,
// kicks, runs the command buffer the set-up recorded (state, constants, a
// clear with depth and stencil, draws and a resolve, all into the
// scenario's own surface, never the frame's colour or depth target),
// inserts a guest GPU callback, kicks, waits on the kick's fence (behind
// the callback) and swaps; the release gives everything back.
// They keep their results at kScenarioResult (title_addresses.h).
//
// The replaced Direct3D functions are called by their `sub_` names, the
// ones only reachable through their exported entries by those (the
// callback and the three command-buffer calls among them); a title
// whose own Direct3D code made no device (renderer off) calls no entry.
#pragma once

#include "default/title_addresses.h"
#include "rex/ppc/context.h"

PPC_EXTERN_FUNC(sub_82110000);  // kScenarioSetUpFn
PPC_EXTERN_FUNC(sub_82110400);  // kScenarioFrameFn
PPC_EXTERN_FUNC(sub_82110800);  // kScenarioReleaseFn
PPC_EXTERN_FUNC(sub_82110A00);  // kScenarioCallbackFn
