// Deferred texture fills: the queue and its flush.
#include "gpu/render/texture_fills.h"

#include <vector>

#include "gpu/render/draw_translation.h"

namespace norvi::gpu {

namespace {
std::vector<PendingFill> g_fills;
}  // namespace

// The fill is copied, so the caller's object may go, but the destination must stay writable until
// the flush or drop.
void QueueTextureFillLocked(const PendingFill& fill) { g_fills.push_back(fill); }
size_t PendingTextureFillsLocked() { return g_fills.size(); }
void DropTextureFillsLocked() { g_fills.clear(); }

// Runs in queue order, so a later fill wins where destinations overlap.
void FlushTextureFillsLocked() {
  for (const PendingFill& f : g_fills) {
    ReadLevel(f.info, f.fetch, f.source, f.blocks_across, f.block_rows, f.depth, f.destination, f.row_pitch, f.slice_pitch);
  }
  g_fills.clear();
}

}  // namespace norvi::gpu
