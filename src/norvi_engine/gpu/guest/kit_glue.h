// Binds the renderer's guest side to the kit's runtime: guest memory and
// the services of the vertical-blank thread (video mode, per-swap mode and
// the interrupt dispatch). The hooks call the kit directly (kit_seam.h).
//
// Call once after the runtime has set up its memory and before the title's
// first hooked call (the application's post-setup step).
#pragma once

namespace norvi::gpu::kit {
// False when the kit has no kernel state or memory yet.
bool InstallKitGlue();
}  // namespace norvi::gpu::kit
