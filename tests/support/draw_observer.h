// What the draw translation's test double hands on: tests observe the device images the render side
// rebuilt and the order in which the render thread reaches the frame upkeep and release services.
#pragma once

#include <functional>

#include "gpu/draw_types.h"

namespace norvi::gpu {

// The kick flush, upkeep and release services the placeholder and the
// test doubles report.
enum class ServiceCall : char {
  kFlushVertexFills = 'K',
  kFrontBufferImage = 'F',
  kTextureFrame = 'T',
  kLatchResolutionScale = 'L',
  kSyncPipelineList = 'P',
  kReleaseHostSurface = 's',
  kReleaseHostTexture = 't',
};

struct DrawObserver {
  std::function<void(const uint8_t* image, const DrawCall& call, const ReplayConstants* constants)> draw;
  std::function<void(const uint8_t* image, uint32_t flags, const ClearRect* rect, const float* colour, float depth, uint32_t stencil)>
      clear;
  // `fetch`: the destination's fetch constant (24 bytes) or null; `colour`
  // null when none.
  std::function<void(const uint8_t* image, uint32_t flags, const ClearRect* rect, uint32_t dest, const uint8_t* fetch, int32_t x, int32_t y,
                     uint32_t level, uint32_t slice, const float* colour, float depth, uint32_t stencil)>
      resolve;
  // The guest address for the front buffer and the releases, else 0.
  std::function<void(ServiceCall call, uint32_t guest_address)> service;
};

// Runs on the render thread under the state mutex. Set before queueing.
void SetDrawObserverForTesting(DrawObserver observer);
// Hands a service call to the observer: for doubles of services that are
// no longer placeholders (tests/support).
void ObserveServiceForTesting(ServiceCall call, uint32_t guest_address);
// The observer set last, for the test doubles of the translation's built
// services (clears, resolves, front buffer, upkeep and releases).
const DrawObserver& DrawObserverForTesting();

}  // namespace norvi::gpu
