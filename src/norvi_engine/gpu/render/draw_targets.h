// The render targets of a captured device image, what is bound on the open
// command list, and the binding of targets as a framebuffer.
//
// Render thread, renderer state mutex held. Targets hold plain surface
// pointers, valid while the surface epoch is unchanged.
#pragma once

#include <cstdint>

#include "gpu/render/surfaces.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu {

// Device image offsets the targets are read from (big-endian words).
inline constexpr uint32_t kImageColorTargets = 12616;  // 4 words, surface objects
inline constexpr uint32_t kImageDepthTarget = 12632;
inline constexpr uint32_t kImageViewport = 12824;  // x, y, width, height floats

struct Targets {
  HostSurface* colour[4] = {};
  uint32_t count = 0;
  HostSurface* depth = nullptr;
  uint32_t width = 0, height = 0;  // guest pixels of the first target
  RenderScale scale = 0;
  uint32_t guest_width = 0, guest_height = 0;  // the first target's object size
};

// False when the image names no usable colour or depth target.
bool GatherTargets(const uint8_t* image, Targets& out);
bool SameTargets(const Targets& a, const Targets& b);
// The first target's guest object size from its size word.
void GuestSize(const HostSurface& surface, uint32_t& width, uint32_t& height);

// What is bound on the list being recorded; forgotten when another list begins.
struct Bound {
  uint64_t generation = ~0ull;
  const plume::RenderFramebuffer* framebuffer = nullptr;
  const plume::RenderPipeline* pipeline = nullptr;
  bool layout_bound = false;
};
extern Bound g_bound;
void SyncBound();

// Transitions the targets to their write layouts and binds their
// framebuffer; false when there is none. A framebuffer with fewer colour
// attachments than targets is refused for a draw (`for_draw`); a clear may
// use it (it clears the attachments that exist).
bool BindTargets(const Targets& targets, bool for_draw = true);
// Counts a draw call for the traced frame's framebuffer-change lines.
void CountDrawForTraceLocked();
// Colour attachments of the framebuffer BindTargets bound last.
uint32_t BoundColorAttachments();

}  // namespace norvi::gpu
