// Delta-chain reuse records of the draw state.
#include "gpu/render/chain_reuse.h"

#include "gpu/render/draw_services.h"
#include "rex/logging.h"

namespace norvi::gpu {

namespace {

// The viewport of the last draw made with reuse on, beside the inputs that must still match before
// it is handed out again.
struct ViewportRecord {
  uint64_t sequence = 0;
  ViewportTargets targets;
  uint32_t predication = 0;
  uint64_t tiles_serial = 0;
  ViewportResult result;
};
ViewportRecord g_viewport_reuse;
uint32_t g_viewport_warnings = 0;

bool SameTargets(const ViewportTargets& a, const ViewportTargets& b) {
  return a.width == b.width && a.height == b.height && a.guest_width == b.guest_width && a.guest_height == b.guest_height &&
         a.scale_num == b.scale_num && a.scale_den == b.scale_den;
}

}  // namespace

ViewportResult ChainViewport(const uint8_t* image, const ViewportTargets& targets, const ChainHint& hint, const ReuseSwitches& sw) {
  ViewportRecord& r = g_viewport_reuse;
  // Window offset and scissor, viewport scales and offsets, enables, pixel
  // centre, tile predication.
  const bool chunks_same = !ChunkChanged(hint, 35) && !ChunkChanged(hint, 36) && !ChunkChanged(hint, 37) && !ChunkChanged(hint, 39) &&
                           !ChunkChanged(hint, 73);
  ViewportResult result;
  // The record must be exactly one draw behind, because the chunk bits only tell what changed
  // since the previous draw: a record of draw 41 serves draw 42, but not 43.
  if (FollowsRecord(sw, hint, r.sequence) && chunks_same && SameTargets(r.targets, targets) && r.tiles_serial == TilesSerialLocked() &&
      r.predication == ReplayPredicationLocked()) {
    result = r.result;
    if (sw.verify) {
      const ViewportResult computed = ComputeViewport(image, targets);
      if (!(computed == result)) {
        // At most eight warnings per run; later differences are still corrected, silently.
        if (g_viewport_warnings < 8) {
          g_viewport_warnings += 1;
          REX_WARN(rex::LogGpu(), "quelm_norvi_chain_reuse_verify: the reused viewport differs from the one computed");
        }
        result = computed;
      }
    }
  } else {
    result = ComputeViewport(image, targets);
  }
  // Stored after a reuse as well, which moves the sequence on so that a run of unchanged draws
  // keeps reusing: 41, 42, 43. A value corrected by verification is the one stored.
  if (sw.on) {
    r.sequence = hint.sequence;
    r.targets = targets;
    r.tiles_serial = TilesSerialLocked();
    r.predication = ReplayPredicationLocked();
    r.result = result;
  }
  return result;
}

}  // namespace norvi::gpu
