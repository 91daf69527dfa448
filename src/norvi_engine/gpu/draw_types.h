// Shared draw types: replay constants, the chain hint, the present image, and the draw translation's entry points.
//
// DrawCall and ClearRect are the title interface's (gpu/d3d/draw_call.h).
#pragma once

#include <cstdint>

#include "gpu/d3d/draw_call.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu {

// Where a replayed or chained draw's float-constant groups come from, and
// which changed since the previous draw of the same replay or chain. Group g
// is bit 63 - g of a mask.
struct ReplayConstants {
  // The device image where the command buffer was run; groups the recording
  // did not write come from here. None: every group from the draw's image.
  const uint8_t* outer_image = nullptr;
  uint64_t written_vs = ~0ull;  // groups written during the recording
  uint64_t written_ps = ~0ull;
  // Accumulators of the groups changed so far; the constant upload reads
  // and clears them.
  uint64_t* changed_vs = nullptr;
  uint64_t* changed_ps = nullptr;
  uint64_t sequence = 0;  // the replay's (or chain's) number
};

struct ChainHint {
  uint64_t sequence = 0;
  uint64_t chunks[2] = {0, 0};
};
extern ChainHint g_chain_hint;

struct PresentImage {
  plume::RenderTexture* texture = nullptr;
  uint32_t* layout = nullptr;
  int32_t slot = -1;
  uint32_t width = 0, height = 0;
  uint32_t shown_width = 0, shown_height = 0;
  float gamma = 0.0f;
};

// The device image size the capture copies and the translation reads.
inline constexpr uint32_t kDeviceImageBytes = 12888;

// True when the draw was recorded (or left out as a surplus fur shell);
// false when it was dropped. Callers do not act on the answer.
bool DrawStateLocked(const uint8_t* image, const DrawCall& call, const ReplayConstants* constants);
void ClearStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, const float* colour, float depth, uint32_t stencil);
void ResolveStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, uint32_t dest_texture, const uint8_t* fetch_constant,
                        int32_t x, int32_t y, uint32_t level, uint32_t slice, const float* colour, float depth, uint32_t stencil);

}  // namespace norvi::gpu
