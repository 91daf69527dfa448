// The render-queue table filled from the renderer's operations.
#include "render_queue_binding.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "command_replay.h"
#include "gpu/backend/gpu_profile.h"
#include "gpu/backend/render_thread.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_capture.h"
#include "gpu/draw_types.h"
#include "gpu/record_proxy.h"
#include "gpu/render/draw_translation.h"
#include "gpu/render/surfaces.h"
#include "gpu/render/textures.h"
#include "gpu/stats/frame_stats.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "guest_memory.h"
#include "render_queue_ops.h"
#include "rex/latency.h"
#include "vblank/display_sync.h"
// The hooks' declarations of the renderer's latch and free routine beside
// the renderer's own, so the compiler checks that they agree.
#include "gpu/renderer_choice.h"
#include "latch.h"
#include "resources.h"

namespace norvi::gpu {

namespace {

bool Gate() {
  VideoState& s = State();
  return s.ready.load(std::memory_order_acquire) && !s.shutting_down.load(std::memory_order_acquire);
}

void Clear(uint32_t device, uint32_t flags, const ClearRect* rect, const float* colour, float depth, uint32_t stencil) {
  // The capture copies four floats; a clear without colour hands zeros.
  static constexpr float kNoColour[4] = {};
  QueueClear(device, flags, rect, colour ? colour : kNoColour, depth, stencil);
}

void Resolve(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest, uint32_t x, uint32_t y, uint32_t level,
             uint32_t slice, const float* colour, float depth, uint32_t stencil) {
  QueueResolve(device, flags, rect, dest, static_cast<int32_t>(x), static_cast<int32_t>(y), level, slice, colour, depth, stencil);
}

// The present task: the front buffer's image and the caches' frame upkeep
// under the state mutex, the present without it (the present takes the
// mutex itself), then the pipeline list's sync under it again.
void PresentFrameTask(uint32_t front_buffer, uint64_t swap_number) {
  VideoState& s = State();
  PresentImage image;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    image = FrontBufferImageLocked(front_buffer);
    if (image.texture) s.last_front_buffer = front_buffer;
    AdvanceTextureFrameLocked();
    AdvanceStreamCacheFrameLocked();
    LatchResolutionScaleLocked();
  }
  MaybeReportMemory();
  Video::NotePresentingSwap(swap_number);
  Video::Present(image.texture ? &image : nullptr);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    SyncPipelineListLocked();
  }
  rex::latency::NotePresented();
  quelm::display_sync::NotePresented(swap_number);
}

void Frame(uint32_t front_buffer, uint64_t swap_number) {
  render_thread::QueueFrame([front_buffer, swap_number] { PresentFrameTask(front_buffer, swap_number); });
}

// The kit notes the time only; the number is counted here.
std::atomic<uint64_t> g_guest_swaps{0};
uint64_t NoteGuestSwap() {
  rex::latency::NoteGuestSwap();
  return g_guest_swaps.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Task(void (*fn)(uint32_t), uint32_t arg, bool locked) {
  if (locked) {
    render_thread::Queue([fn, arg] { fn(arg); });
  } else {
    render_thread::QueueUnlocked([fn, arg] { fn(arg); });
  }
}

// The tile list and extent, set on the render thread behind the draws
// queued before; the hook's rectangles are copied now.
void Tiles(const ClearRect* rects, uint32_t count, uint32_t width, uint32_t height) {
  std::vector<ClearRect> copy;
  if (rects != nullptr) copy.assign(rects, rects + count);
  render_thread::Queue([copy = std::move(copy), width, height] {
    SetTilingExtentLocked(width, height);
    SetTilesLocked(copy.empty() ? nullptr : copy.data(), static_cast<uint32_t>(copy.size()));
  });
}

}  // namespace

void BindRenderQueue() {
  RenderQueueOps ops;
  ops.gate = &Gate;
  ops.queue_draw = &QueueDraw;
  ops.queue_deferred_draw = &QueueDeferredDraw;
  ops.flush_deferred_vertices = &FlushDeferredVertices;
  ops.queue_clear = &Clear;
  ops.queue_resolve = &Resolve;
  ops.queue_kick_flush = &quelm::norvi_gpu::checks::QueueKickFlush;
  ops.queue_fence_completion = &render_thread::QueueFenceCompletion;
  ops.queue_callback_marker = &render_thread::QueueCallbackMarker;
  ops.callbacks_reached = &render_thread::CallbacksReached;
  ops.callbacks_run = &render_thread::CallbacksRun;
  ops.queue_replay = &QueueReplay;
  ops.forget_snapshot_deltas = &ForgetSnapshotDeltas;
  ops.cpu_memos = [] { return quelm::norvi_gpu::Latched().cpu_memos != 0; };
  ops.wait_for_fence_progress = &render_thread::WaitForFenceProgress;
  ops.queue_frame = &Frame;
  ops.set_guest_device = &Video::SetGuestDevice;
  ops.guest_device = &Video::GuestDevice;
  ops.note_game_gamma = &Video::NoteGameGamma;
  ops.snapshot_deltas_new_frame = &SnapshotDeltasNewFrame;
  ops.note_guest_swap = &NoteGuestSwap;
  ops.on_game_frame = &frame_stats::OnGameFrame;
  ops.count_fence_query = &quelm::norvi_gpu::CountFenceQuery;
  ops.on_game_thread_wait = &frame_stats::OnGameThreadWait;
  ops.queue_task = &Task;
  // Run by the destroy hook's locked tasks, before the guest shader's
  // release (which the task calls directly).
  ops.release_host_surface_locked = &ReleaseHostSurfaceLocked;
  ops.release_host_texture_locked = &ReleaseHostTextureLocked;
  ops.note_texture_unlocked = &NoteTextureUnlocked;
  ops.queue_tiles = &Tiles;
  SetRenderQueueOps(ops);
}

}  // namespace norvi::gpu
