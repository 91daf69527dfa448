// Binds the hooks' seams to the kit's runtime: guest memory, the calling
// thread's context, the guest kernel exports, the physical heap, the video
// mode and the interrupt dispatch of the vertical-blank thread.
//
// Call once after the runtime has set up its memory and before the title's
// first hooked call (the application's post-setup step).
#pragma once

namespace norvi::gpu::kit {
// False when the kit has no kernel state or memory yet.
bool InstallKitGlue();
}  // namespace norvi::gpu::kit
