// Render targets of a device image, the bound-state record and target binding with its framebuffer memo.
#include "gpu/render/draw_targets.h"

#include <algorithm>
#include <atomic>

#include "gpu/backend/gpu_profile.h"
#include "gpu/backend/video_state.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/render/draw_binding.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "util/byte_order.h"
#include "rex/cvar.h"
#include "rex/logging.h"

// Turns the surface addresses in a captured device image into host surfaces and binds them as a
// framebuffer on the open command list. GatherTargets fills a Targets; BindTargets moves its
// surfaces to write layouts, finds the framebuffer and sets it unless the list already has it. A
// memo keeps the last framebuffer found while the surface and framebuffer epochs stand still, and
// g_bound describes what one command list holds. SyncBound has to run after a new list opens and
// before BindTargets, or g_bound would still describe the old list.
REX_FLAG_BOOL(quelm_norvi_chain_reuse, true, "Quelm/Enhancements",
              "Norvi's renderer (with quelm_norvi_snapshot_deltas): a draw of the delta chain takes the previous draw's pipeline key when nothing "
              "the key is made from changed (the device's render state chunks, the shaders, the declaration, the targets, the primitive) instead "
              "of making it again")
REX_FLAG_BOOL(quelm_norvi_chain_reuse_verify, false, "Quelm/Enhancements",
              "Tests (quelm_norvi_chain_reuse): the key is made anyway and compared with the one taken; a difference is logged and the made one used")

namespace norvi::gpu {

Bound g_bound;

namespace {

// Latched once per run: the keys are read at the first bind.
struct ReuseSwitches {
  bool on = false, verify = false;
};
const ReuseSwitches& Reuse() {
  static const ReuseSwitches r{quelm_norvi_chain_reuse(), quelm_norvi_chain_reuse_verify()};
  return r;
}

// The framebuffer the last targets gave, compared by content and epochs.
struct TargetsMemo {
  // Only the first `count` entries are compared on a lookup; the rest are copied along but carry
  // no meaning.
  HostSurface* colours[4] = {};
  uint32_t count = 0;
  HostSurface* depth = nullptr;
  // Equal pointers alone do not prove equal surfaces, since an address can be used again after a
  // surface is gone; the epochs close that gap.
  uint64_t surface_epoch = 0, framebuffer_epoch = 0;
  plume::RenderFramebuffer* framebuffer = nullptr;
};
TargetsMemo g_memo;
uint32_t g_bound_attachments = 0;
std::atomic<uint32_t> g_scale_warnings{0};
std::atomic<uint32_t> g_verify_warnings{0};

}  // namespace

// Both sizes are stored less one: width from bit 18 up, height in the 15 bits from bit 3. For
// example 0x13FC1678 gives 1279 + 1 = 1280 by 719 + 1 = 720.
void GuestSize(const HostSurface& s, uint32_t& width, uint32_t& height) {
  width = (s.size_word >> 18) + 1;
  height = ((s.size_word >> 3) & 0x7FFF) + 1;
}

// Expects a default-constructed `out`: colours are appended at out.count, and the depth pointer is
// left as it was when no depth surface is found.
bool GatherTargets(const uint8_t* image, Targets& out) {
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t address = morvex::util::LoadBE32(image + kImageColorTargets + 4 * i);
    if (address == 0) break;
    HostSurface* s = GetHostSurfaceLocked(address);
    // A gap or a depth surface in a colour slot ends the list.
    if (s == nullptr || s->depth) break;
    // Because the loop stops at the first slot it cannot use, entry i always comes from colour
    // slot i.
    out.colour[out.count++] = s;
  }
  HostSurface* depth = GetHostSurfaceLocked(morvex::util::LoadBE32(image + kImageDepthTarget));
  if (depth && depth->depth) out.depth = depth;
  // The first colour target decides size and scale for the whole draw; depth does so only when
  // there is no colour.
  const HostSurface* first = out.count > 0 ? out.colour[0] : out.depth;
  if (first == nullptr) return false;
  out.width = static_cast<uint32_t>(first->width);
  out.height = static_cast<uint32_t>(first->height);
  out.scale = first->scale;
  // Differing scales are reported, at most 8 times a run, but the draw goes on with the first
  // target's scale.
  for (uint32_t i = 1; i < out.count; ++i) {
    if (out.colour[i]->scale != out.scale) {
      if (g_scale_warnings.fetch_add(1, std::memory_order_relaxed) < 8) {
        REX_WARN(rex::LogGpu(), "Draw binds color targets of different render scales ({}x{} at {:.3g}x)", out.width, out.height,
                 ScaleFactor(out.scale));
      }
      break;
    }
  }
  GuestSize(*first, out.guest_width, out.guest_height);
  return true;
}

// Surfaces are compared by pointer, and colour entries past `count` are ignored, so leftovers
// there cannot make two equal sets differ.
bool SameTargets(const Targets& a, const Targets& b) {
  if (a.count != b.count || a.depth != b.depth || a.width != b.width || a.height != b.height || a.scale != b.scale ||
      a.guest_width != b.guest_width || a.guest_height != b.guest_height) {
    return false;
  }
  for (uint32_t i = 0; i < a.count; ++i) {
    if (a.colour[i] != b.colour[i]) return false;
  }
  return true;
}

// A new command list starts with nothing bound. Resetting the record makes the next binds go out
// in full instead of being skipped as already done.
void SyncBound() {
  const uint64_t generation = State().lists_opened;
  if (g_bound.generation == generation) return;
  g_bound = Bound{};
  g_bound.generation = generation;
}

namespace {

uint32_t g_draws_since_trace = 0;

// The traced frame's framebuffer changes, with the draws made before each.
void TraceTargets(const Targets& t) {
  const HostSurface* c0 = t.count > 0 ? t.colour[0] : nullptr;
  const HostSurface* c1 = t.count > 1 ? t.colour[1] : nullptr;
  const HostSurface* d = t.depth;
  REX_INFO(rex::LogGpu(), "[trace] targets: {} draws before; now {} colour {:08X} {:08X} ({}x{} fmt {} samples {}), depth {:08X} ({}x{} samples {})",
           g_draws_since_trace, t.count, c0 ? c0->address : 0u, c1 ? c1->address : 0u, c0 ? c0->width : 0, c0 ? c0->height : 0,
           c0 ? c0->host_format : 0u, c0 ? c0->samples : 0u, d ? d->address : 0u, d ? d->width : 0, d ? d->height : 0,
           d ? d->samples : 0u);
  // The next trace line counts only the draws made after this one.
  g_draws_since_trace = 0;
}

}  // namespace

void CountDrawForTraceLocked() { ++g_draws_since_trace; }

bool BindTargets(const Targets& t, bool for_draw) {
  plume::RenderCommandList* list = Video::CommandListLocked();
  if (list == nullptr) return false;
  // Profiled by targets; split by pixel shader, each draw marks its own.
  if (gpu_profile::g_recording_timed && !quelm::norvi_gpu::Latched().diag_gpu_shaders) gpu_profile::Mark(State(), TargetsProfileLabel(t));
  // Done on a memo hit too: the same surfaces may have been sampled since the last bind and left
  // in a read layout.
  for (uint32_t i = 0; i < t.count; ++i) TransitionSurfaceLocked(t.colour[i], plume::RenderTextureLayout::COLOR_WRITE);
  TransitionSurfaceLocked(t.depth, plume::RenderTextureLayout::DEPTH_WRITE);
  const ReuseSwitches& reuse = Reuse();
  plume::RenderFramebuffer* fb = nullptr;
  const bool memo_hit = reuse.on && g_memo.framebuffer && g_memo.count == t.count && g_memo.depth == t.depth &&
                        g_memo.surface_epoch == SurfaceEpochLocked() && g_memo.framebuffer_epoch == FramebufferEpochLocked() &&
                        std::equal(t.colour, t.colour + t.count, g_memo.colours);
  if (memo_hit) {
    fb = g_memo.framebuffer;
    if (reuse.verify) {
      plume::RenderFramebuffer* looked = GetFramebufferLocked(t.colour, t.count, t.depth);
      if (looked != fb) {
        if (g_verify_warnings.fetch_add(1, std::memory_order_relaxed) < 8) {
          REX_WARN(rex::LogGpu(), "quelm_norvi_chain_reuse_verify: the reused framebuffer differs from the one looked up");
        }
        fb = looked;
      }
    }
  } else {
    fb = GetFramebufferLocked(t.colour, t.count, t.depth);
    if (reuse.on && fb) {
      std::copy(t.colour, t.colour + 4, g_memo.colours);
      g_memo.count = t.count;
      g_memo.depth = t.depth;
      // Read after the lookup, so a change of epoch made by the lookup itself does not spoil the
      // new memo.
      g_memo.surface_epoch = SurfaceEpochLocked();
      g_memo.framebuffer_epoch = FramebufferEpochLocked();
      g_memo.framebuffer = fb;
    }
  }
  if (fb == nullptr) return false;
  const uint32_t attachments = FramebufferColorCountLocked(fb);
  // A draw would write targets the framebuffer does not hold.
  if (for_draw && attachments < t.count) return false;
  // Compared with what this list holds, not with the memo: after SyncBound has reset g_bound, even
  // a memo hit sets the framebuffer again.
  if (fb != g_bound.framebuffer) {
    if (quelm::norvi_gpu::g_trace_frame != 0) TraceTargets(t);
    list->setFramebuffer(fb);
    g_bound.framebuffer = fb;
  }
  g_bound_attachments = attachments;
  return true;
}

uint32_t BoundColorAttachments() { return g_bound_attachments; }

}  // namespace norvi::gpu
