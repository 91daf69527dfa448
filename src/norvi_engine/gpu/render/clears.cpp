// Guest clears: the clear rectangle narrowed by the viewport and the targets, scaled, and recorded on the host surfaces and their aliases.
#include "gpu/render/clears.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "util/byte_order.h"

namespace norvi::gpu {
namespace {

plume::RenderRect Scaled(const plume::RenderRect& r, RenderScale scale) {
  return {ScaleCoord(r.left, scale), ScaleCoord(r.top, scale), ScaleCoord(r.right, scale), ScaleCoord(r.bottom, scale)};
}

bool Empty(const plume::RenderRect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Truncation toward zero, saturated to the 32-bit range (the viewport is
// the title's float).
int32_t Truncate(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

void ClearTargets(const Targets& t, uint32_t flags, const plume::RenderRect& rect, const float* colour, float depth, uint32_t stencil) {
  if (Empty(rect)) return;
  plume::RenderCommandList* list = Video::CommandListLocked();
  if (list == nullptr) return;
  const bool depth_stencil = (flags & (kClearDepth | kClearStencil)) != 0;
  if (t.depth && (flags & kClearStencil)) t.depth->stencil_written = true;
  if (!BindTargets(t, false)) return;
  const plume::RenderRect scaled = Scaled(rect, t.scale);
  // A framebuffer may hold fewer attachments than targets: only those clear.
  const uint32_t attachments = std::min(t.count, BoundColorAttachments());
  static std::vector<HostSurface*> extra;
  extra.clear();
  std::vector<HostSurface*> aliases;
  for (uint32_t j = 0; j < attachments; ++j) {
    if ((flags & (1u << j)) == 0) continue;
    ++t.colour[j]->write_count;
    list->clearColor(j, colour, &scaled, 1);
    ColorAliasesLocked(t.colour[j], aliases);
    for (HostSurface* a : aliases) {
      if (std::find(extra.begin(), extra.end(), a) != extra.end() || std::find(t.colour, t.colour + t.count, a) != t.colour + t.count) continue;
      extra.push_back(a);
    }
  }
  if (depth_stencil && t.depth) {
    ++t.depth->write_count;
    list->clearDepthStencil((flags & kClearDepth) != 0, (flags & kClearStencil) != 0, depth, stencil & 0xFF, &scaled, 1);
  }
  for (HostSurface* s : extra) {
    Targets one;
    one.colour[0] = s;
    one.count = 1;
    one.width = static_cast<uint32_t>(s->width);
    one.height = static_cast<uint32_t>(s->height);
    one.scale = s->scale;
    GuestSize(*s, one.guest_width, one.guest_height);
    plume::RenderRect r = rect;
    r.right = std::min(r.right, s->width);
    r.bottom = std::min(r.bottom, s->height);
    if (Empty(r) || !BindTargets(one, false)) continue;
    const plume::RenderRect rs = Scaled(r, s->scale);
    ++s->write_count;
    list->clearColor(0, colour, &rs, 1);
  }
}

void ClearStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, const float* colour, float depth, uint32_t stencil) {
  if (!Video::EnsureCommandListLocked()) return;
  SyncBound();
  if (image == nullptr) return;
  Targets t;
  if (!GatherTargets(image, t)) return;
  const int32_t w = static_cast<int32_t>(t.width), h = static_cast<int32_t>(t.height);
  // The title's rectangle words are unsigned, but a negative start is
  // clamped: they are read as signed.
  plume::RenderRect r = rect ? plume::RenderRect{static_cast<int32_t>(rect->x1), static_cast<int32_t>(rect->y1), static_cast<int32_t>(rect->x2),
                                                 static_cast<int32_t>(rect->y2)}
                             : plume::RenderRect{0, 0, w, h};
  const float vx = morvex::util::LoadBEF32(image + kImageViewport), vy = morvex::util::LoadBEF32(image + kImageViewport + 4);
  const float vw = morvex::util::LoadBEF32(image + kImageViewport + 8), vh = morvex::util::LoadBEF32(image + kImageViewport + 12);
  if (vw > 0.0f && vh > 0.0f) {
    const int32_t x0 = Truncate(vx), y0 = Truncate(vy), x1 = Truncate(vx + vw), y1 = Truncate(vy + vh);
    r.left = std::max(r.left, x0);
    r.top = std::max(r.top, y0);
    // Where the surface object is smaller than its host surface (the tiling
    // extent grew it) and ends inside the viewport, its size bounds instead.
    const bool by_w = static_cast<int32_t>(t.guest_width) < w && static_cast<int32_t>(t.guest_width) <= x1;
    const bool by_h = static_cast<int32_t>(t.guest_height) < h && static_cast<int32_t>(t.guest_height) <= y1;
    r.right = std::min(r.right, by_w ? w : x1);
    r.bottom = std::min(r.bottom, by_h ? h : y1);
  }
  r.left = std::clamp(r.left, 0, w);
  r.top = std::clamp(r.top, 0, h);
  r.right = std::clamp(r.right, r.left, std::max(r.left, w));
  r.bottom = std::clamp(r.bottom, r.top, std::max(r.top, h));
  if (r.right > r.left && r.bottom > r.top) ClearTargets(t, flags, r, colour, depth, stencil);
}

}  // namespace norvi::gpu
