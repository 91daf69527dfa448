// Test double of the draw translation's clear and resolve entries: each hands its device image to the observer a test set.
#include "draw_observer.h"

namespace norvi::gpu {

void ClearStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, const float* colour, float depth, uint32_t stencil) {
  const DrawObserver& o = DrawObserverForTesting();
  if (o.clear) o.clear(image, flags, rect, colour, depth, stencil);
}

void ResolveStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, uint32_t dest, const uint8_t* fetch, int32_t x, int32_t y,
                        uint32_t level, uint32_t slice, const float* colour, float depth, uint32_t stencil) {
  const DrawObserver& o = DrawObserverForTesting();
  if (o.resolve) o.resolve(image, flags, rect, dest, fetch, x, y, level, slice, colour, depth, stencil);
}

}  // namespace norvi::gpu
