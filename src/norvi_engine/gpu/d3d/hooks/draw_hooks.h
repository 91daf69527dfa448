// Shared routines of the draw unit, used by the tiling and present hooks.
#pragma once

#include <cstdint>

#include "draw_call.h"

namespace norvi::gpu {

// User-pointer draws larger than this are dropped: their byte counts are
// computed in 64 bits and must fit the 32-bit counts the queue takes.
constexpr uint64_t kMaxUserPointerBytes = 0xFFFFFFFFull;

bool UserPointerBytes(uint32_t stride, uint32_t count, uint32_t* bytes);
bool UserPointerBytes64(uint64_t a, uint64_t b, uint32_t* bytes);
// ARGB word to four floats (red, green, blue, alpha), each b/255 within one
// unit in the last place.
void ArgbToColor(uint32_t argb, float* rgba);

// Queues (or records) a clear, then applies it to the device block.
// `whole_target` drops the rectangle from the queued clear only.
void ClearShared(uint32_t device, uint32_t flags, const ClearRect* rect, const float* color,
                 float depth, uint32_t stencil, bool whole_target);
void ResolveShared(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest,
                   uint32_t x, uint32_t y, uint32_t level, uint32_t slice, uint32_t color_addr,
                   float depth, uint32_t stencil, uint32_t params);

// Forgets every device's scratch block (tests reset guest memory).
void ResetVerticesScratchForTesting();

}  // namespace norvi::gpu
