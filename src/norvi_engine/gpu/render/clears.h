// Clears of the guest's render targets on their host surfaces, at the
// render scale, and of the colour surfaces aliasing them in EDRAM.
//
// Render thread, renderer state mutex held.
#pragma once

#include <cstdint>

#include "gpu/render/draw_targets.h"

namespace norvi::gpu {

// Clear flags: bits 0-3 colour targets 0-3, 16 depth, 32 stencil.
inline constexpr uint32_t kClearDepth = 16;
inline constexpr uint32_t kClearStencil = 32;

// `rect` in guest pixels of the targets, unscaled; colour is four floats.
void ClearTargets(const Targets& targets, uint32_t flags, const plume::RenderRect& rect, const float* colour, float depth, uint32_t stencil);

}  // namespace norvi::gpu
