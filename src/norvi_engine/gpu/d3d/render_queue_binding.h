// The hooks bound to the renderer: fills the render-queue table from the
// renderer's own operations and points the renderer's guest translation at
// the hooks' guest memory view, so both sides read and write one memory.
//
// Threads: call once before the title runs (after the memory view is set).
#pragma once

namespace norvi::gpu {

void BindRenderQueue();

}  // namespace norvi::gpu
