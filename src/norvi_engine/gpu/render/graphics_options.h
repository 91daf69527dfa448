// The player's picture options besides the render resolution: the
// anisotropic filtering key and its latch, and the per-surface answers the
// host surface code asks.
//
// The key may change at any time (settings overlay, key file); only the
// latch reads it, so a change takes effect at the next latch.
#pragma once

#include <cstdint>

#include "plume/plume_render_interface.h"

namespace norvi::gpu {

// Reads `norvi_anisotropic_filtering`: n = the decimal number its text
// begins with (0 for "Game"); stores max(1, n) as the minimum anisotropy
// and returns n. Render thread, renderer state mutex held; called by the
// render-scale latch.
int LatchGraphicsOptionsLocked();
// The latched minimum anisotropy (1 before the first latch): samplers that
// allow anisotropic filtering are raised to it; 1 keeps the game's own.
uint32_t MinAnisotropy();
// Width in guest pixels of the title's screen.
uint32_t GuestScreenWidth();
// Every surface renders at the scale it is given.
uint32_t SurfaceRenderScale(const uint8_t* surface_description, uint32_t render_scale);
// Host colour format of a guest surface: ColorTargetFormat of bits 16-19 of
// the description's second big-endian word. `surface_description` points
// at the description in guest memory (byte 24 of the guest surface object),
// at least 8 bytes.
plume::RenderFormat SurfaceColorFormat(const uint8_t* surface_description);

}  // namespace norvi::gpu
