/*
 * Turns the anisotropy setting into a number that sampler creation can load without parsing text,
 * and answers a few questions about guest surfaces. The latch is the one writer of that number, so
 * readers see the value of the last latch.
 */
#include "gpu/render/graphics_options.h"

#include <atomic>
#include <string>

#include "gpu/render/format_tables.h"
#include "rex/cvar.h"
#include "util/byte_order.h"

REX_FLAG_STRING(norvi_anisotropic_filtering, "Game", "Morvex/Norvi",
                "Anisotropic texture filtering: the game's own, or at least 2x, 4x, 8x or 16x.",
                ::rex::cvar::FlagRegistrar::allowed({"Game", "2x", "4x", "8x", "16x"}))

namespace norvi::gpu {

namespace {
// Written by the latch (render thread), read by sampler creation.
std::atomic<uint32_t> g_min_anisotropy{1};
}  // namespace

int LatchGraphicsOptionsLocked() {
  const std::string& text = norvi_anisotropic_filtering();
  int n = 0;
  // "16x" gives 1, then 16, and stops at the x; "Game" stops at once with 0, stored as 1.
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
  }
  g_min_anisotropy.store(n > 1 ? static_cast<uint32_t>(n) : 1u, std::memory_order_relaxed);
  return n;
}

uint32_t MinAnisotropy() { return g_min_anisotropy.load(std::memory_order_relaxed); }

uint32_t GuestScreenWidth() { return 1280; }

uint32_t SurfaceRenderScale(const uint8_t*, uint32_t render_scale) { return render_scale; }

// A second word of 0x00060000 asks for format 6.
plume::RenderFormat SurfaceColorFormat(const uint8_t* surface_description) {
  return ColorTargetFormat((morvex::util::LoadBE32(surface_description + 4) >> 16) & 0xF);
}

}  // namespace norvi::gpu
