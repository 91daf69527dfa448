// What the least-form draw translation hands on: tests observe the device images the render side rebuilt.
#pragma once

#include <functional>

#include "gpu/draw_types.h"

namespace norvi::gpu {

struct DrawObserver {
  std::function<void(const uint8_t* image, const DrawCall& call, const ReplayConstants* constants)> draw;
  std::function<void(const uint8_t* image, uint32_t flags, const ClearRect* rect, const float* colour)> clear;
  std::function<void(const uint8_t* image, uint32_t flags, const ClearRect* rect, uint32_t dest, const uint8_t* fetch)> resolve;
};

// Runs on the render thread under the state mutex. Set before queueing.
void SetDrawObserverForTesting(DrawObserver observer);

}  // namespace norvi::gpu
