// Kick flush and the command recording proxy.
#include "gpu/record_proxy.h"

#include <atomic>

#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"
#include "gpu/render/draw_translation.h"
#include "gpu/tuning.h"

REX_FLAG_BOOL(quelm_norvi_record_worker, true, "Quelm/Enhancements",
              "Route command lists through a recording worker (through the enhancement gate)")
REX_FLAG_INT32(quelm_norvi_record_worker_core, 0, "Quelm", "Processor core of the recording worker (-1: not pinned; no effect)",
               ::rex::cvar::FlagRegistrar::range(-1, 2))

namespace quelm::norvi_gpu {

namespace checks {
void QueueKickFlush() {
  // One queued item keeps the three calls together, with both kinds of deferred fill flushed
  // before the kick. The lambda captures nothing, so it may run after the caller has returned.
  norvi::gpu::render_thread::Queue([] {
    norvi::gpu::FlushVertexFillsLocked();
    norvi::gpu::FlushTextureFillsLocked();
    norvi::gpu::Video::KickLocked();
  });
}
}  // namespace checks

namespace record {
namespace {
std::atomic<uint64_t> g_proxied{0};
std::atomic<uint64_t> g_direct{0};
}  // namespace

// A null list comes back as null and is not counted.
plume::RenderCommandList* Wrap(plume::RenderCommandList* list) {
  if (list == nullptr) return nullptr;
  // The proxy needs quelm_norvi_record_worker past the gate, which is closed.
  g_direct.fetch_add(1, std::memory_order_relaxed);
  return list;
}
// BindPipeline asks this before each new pipeline; with false it calls BeforePipelineBind itself.
bool IsProxy(const plume::RenderCommandList*) { return false; }
bool SetBlendConstants(plume::RenderCommandList*, float, float, float, float) { return false; }
void Drain() {}
void Shutdown() {}
// Starts both counts again from 0, whatever the argument.
void Report(int) {
  g_proxied.exchange(0, std::memory_order_relaxed);
  g_direct.exchange(0, std::memory_order_relaxed);
}
// Reads without resetting. Both pointers must be valid, and the two loads are separate, so a list
// wrapped meanwhile may show.
void Counters(uint64_t* proxied, uint64_t* direct) {
  *proxied = g_proxied.load(std::memory_order_relaxed);
  *direct = g_direct.load(std::memory_order_relaxed);
}
}  // namespace record

}  // namespace quelm::norvi_gpu
