// The render-queue side of the hooks: the operations of the render thread,
// its queue and the draw capture that the hooks call, as one table. The
// renderer installs its functions at start; tests install a recording
// fake. A missing entry is a no-op (a missing gate fails), so hooks run
// safely before the renderer exists.
//
// A table rather than a link-time seam: the hooks are reached before the
// renderer has started (and in a run with the renderer off, it never
// does), so the renderer's side must be absent until it installs itself;
// and the hook tests run the hooks without the renderer linked at all.
//
// Threads: installed once before the title runs; called from guest threads.
#pragma once

#include <cstdint>
#include <memory>

#include "draw_call.h"

namespace norvi::gpu {

struct ReplayRun;

struct RenderQueueOps {
  // VideoState ready and not shutting down.
  bool (*gate)() = nullptr;
  // Copy `vertex_bytes` from up_vertices and `index_bytes` from up_indices
  // before returning, then queue the draw with a capture of the block.
  void (*queue_draw)(uint32_t device, const DrawCall& draw, uint32_t vertex_bytes,
                     uint32_t index_bytes) = nullptr;
  // The vertex bytes are read at the device's next flush.
  void (*queue_deferred_draw)(uint32_t device, const DrawCall& draw, const uint8_t* vertices,
                              uint32_t bytes) = nullptr;
  void (*flush_deferred_vertices)(uint32_t device) = nullptr;
  void (*queue_clear)(uint32_t device, uint32_t flags, const ClearRect* rect, const float* color,
                      float depth, uint32_t stencil) = nullptr;
  void (*queue_resolve)(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest,
                        uint32_t x, uint32_t y, uint32_t level, uint32_t slice,
                        const float* color, float depth, uint32_t stencil) = nullptr;
  void (*queue_kick_flush)() = nullptr;
  // The render thread writes `value` big-endian at `report_address` once
  // everything queued before has run and callbacks up to the marker ran.
  void (*queue_fence_completion)(uint32_t report_address, uint32_t value,
                                 uint64_t callback_marker) = nullptr;
  // Guest callback markers (see callbacks.h): the render thread records
  // `marker` as reached once everything queued before it has run;
  // callbacks_run reports the callbacks up to a marker as run and writes
  // the fences that waited for them.
  void (*queue_callback_marker)(uint64_t marker) = nullptr;
  uint64_t (*callbacks_reached)() = nullptr;
  void (*callbacks_run)(uint64_t marker) = nullptr;
  // Queues the replay of a captured run of `command_buffer` (the task
  // keeps the run until it has run).
  void (*queue_replay)(std::shared_ptr<ReplayRun> run, uint32_t command_buffer) = nullptr;
  // The next queued draw captures the whole device block.
  void (*forget_snapshot_deltas)() = nullptr;
  // quelm_norvi_cpu_memos as latched (missing: on, its default).
  bool (*cpu_memos)() = nullptr;
  // Waits up to `ms` for a fence completion; false when the render thread
  // is gone.
  bool (*wait_for_fence_progress)(uint32_t ms) = nullptr;
  // Queues the present of a frame; blocks while more than one queued frame
  // is unfinished.
  void (*queue_frame)(uint32_t front_buffer, uint64_t swap_number) = nullptr;
  void (*set_guest_device)(uint32_t device) = nullptr;
  uint32_t (*guest_device)() = nullptr;
  void (*note_game_gamma)(const uint8_t* ramp_be) = nullptr;
  void (*snapshot_deltas_new_frame)() = nullptr;
  void (*on_game_frame)() = nullptr;
  void (*count_fence_query)() = nullptr;
  void (*on_game_thread_wait)(double ms) = nullptr;
  uint64_t (*note_guest_swap)() = nullptr;  // answers the guest swap number
  // Runs fn(arg) on the render thread behind everything queued before it,
  // under the renderer state mutex when `locked`.
  void (*queue_task)(void (*fn)(uint32_t), uint32_t arg, bool locked) = nullptr;
  // Host objects the renderer keeps per guest address (run by tasks).
  void (*release_host_surface_locked)(uint32_t address) = nullptr;
  void (*release_host_texture_locked)(uint32_t address) = nullptr;
  // The texture's guest data may have changed (its host copy is refreshed).
  void (*note_texture_unlocked)(uint32_t resource) = nullptr;
  // Queues the renderer's tile list and tiling extent (count 0: tiling
  // off); the rectangles are copied before it returns.
  void (*queue_tiles)(const ClearRect* rects, uint32_t count, uint32_t width, uint32_t height) = nullptr;
};

// Queues fn(arg) on the render thread; without a queue it runs at once.
void QueueTask(void (*fn)(uint32_t), uint32_t arg, bool locked);

void SetRenderQueueOps(const RenderQueueOps& ops);
const RenderQueueOps& QueueOps();

// Convenience wrappers that tolerate missing entries.
bool RendererGate();
void FlushQueuedDeferredVertices(uint32_t device);

}  // namespace norvi::gpu
