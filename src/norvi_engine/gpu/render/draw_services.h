// Small services around draws: tiling and replay predication state the
// viewport, clears and resolves read.
//
// Render thread, renderer state mutex held (NextChainSeq: any thread).
#pragma once

#include <cstdint>

#include "gpu/render/draw_translation.h"

namespace norvi::gpu {

// Bumped by every SetTilesLocked: memos of what the tiles gave compare it.
uint64_t TilesSerialLocked();

}  // namespace norvi::gpu
