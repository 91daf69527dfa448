/*
 * Replaces the render queue operations with ones that store their arguments on the live
 * RecordingQueue, so a test can check what was queued without a renderer running. The constructor
 * installs the operations and the destructor takes them out again. Fence values can also be
 * written to guest memory, either at once or after the callbacks they wait for have been reported
 * as run.
 */
#include "recording_queue.h"

#include <algorithm>
#include <cstring>

#include "callbacks.h"
#include "guest_memory.h"

namespace norvi::gpu::testing {

// The operations capture nothing and find their recorder here, so only one queue may live at a
// time: a second would take over the recording, and its destructor would clear the pointer for
// both.
RecordingQueue* RecordingQueue::current = nullptr;

namespace {
RecordingQueue& Q() { return *RecordingQueue::current; }

// The flag tells a call without a rectangle from one whose rectangle is all zeros.
void CopyRect(QueuedClear& c, const ClearRect* rect) {
  c.has_rect = rect != nullptr;
  if (rect) c.rect = *rect;
}
}  // namespace

RecordingQueue::RecordingQueue() {
  current = this;
  // Callbacks of earlier tests are long done.
  reached = callbacks_run = LastCallback();
  RenderQueueOps ops;
  // Read on each call, so a test can open or close the gate midway.
  ops.gate = [] { return Q().gate_open; };
  ops.queue_draw = [](uint32_t device, const DrawCall& draw, uint32_t vb, uint32_t ib) {
    QueuedDraw q;
    q.device = device;
    q.draw = draw;
    q.vertex_bytes = vb;
    q.index_bytes = ib;
    // The bytes are copied so that a test can still compare them after the caller has reused its
    // buffer.
    if (draw.up_vertices) q.vertices.assign(draw.up_vertices, draw.up_vertices + vb);
    if (draw.up_indices) q.indices.assign(draw.up_indices, draw.up_indices + ib);
    Q().draws.push_back(std::move(q));
  };
  // Only the size of the deferred vertices is kept; their pointer is ignored and `vertices` stays
  // empty.
  ops.queue_deferred_draw = [](uint32_t device, const DrawCall& draw, const uint8_t*, uint32_t bytes) {
    QueuedDraw q;
    q.device = device;
    q.draw = draw;
    q.deferred = true;
    q.vertex_bytes = bytes;
    Q().draws.push_back(std::move(q));
  };
  ops.flush_deferred_vertices = [](uint32_t device) { Q().flushes.push_back(device); };
  ops.queue_clear = [](uint32_t device, uint32_t flags, const ClearRect* rect, const float* color,
                       float depth, uint32_t stencil) {
    QueuedClear c;
    c.device = device;
    c.flags = flags;
    CopyRect(c, rect);
    c.has_color = color != nullptr;
    if (color) std::memcpy(c.color, color, sizeof(c.color));
    c.depth = depth;
    c.stencil = stencil;
    Q().clears.push_back(c);
  };
  ops.queue_resolve = [](uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest,
                         uint32_t x, uint32_t y, uint32_t level, uint32_t slice, const float* color,
                         float depth, uint32_t stencil) {
    // Resolves share the clear's record type but go to a list of their own.
    QueuedClear c;
    c.device = device;
    c.flags = flags;
    CopyRect(c, rect);
    c.dest = dest;
    c.x = x;
    c.y = y;
    c.level = level;
    c.slice = slice;
    c.has_color = color != nullptr;
    if (color) std::memcpy(c.color, color, sizeof(c.color));
    c.depth = depth;
    c.stencil = stencil;
    Q().resolves.push_back(c);
  };
  ops.queue_kick_flush = [] { ++Q().kick_flushes; };
  ops.queue_fence_completion = [](uint32_t address, uint32_t value, uint64_t marker) {
    Q().fences.push_back({address, value, marker});
    if (!Q().write_fences) return;
    // A fence also waits when others are already held, which keeps writes in queue order. With
    // callbacks run up to 3, a fence with marker 5 is held, and a later one with marker 2 lines up
    // behind it.
    if (Q().held_fences.empty() && marker <= Q().callbacks_run) {
      guest::Memory().Store32(address, value);
    } else {
      Q().held_fences.push_back({address, value, marker});
    }
  };
  ops.queue_callback_marker = [](uint64_t marker) {
    Q().markers.push_back(marker);
    // The maximum keeps progress from going back: marker 5 followed by 3 leaves 5.
    Q().reached = std::max(Q().reached, marker);
  };
  ops.callbacks_reached = [] { return Q().reached; };
  ops.callbacks_run = [](uint64_t marker) {
    RecordingQueue& q = Q();
    q.runs_reported.push_back(marker);
    q.callbacks_run = std::max(q.callbacks_run, marker);
    // Releases from the front and stops at the first fence still waiting: with markers 5, 2, 7
    // held, a run of 5 writes the first two and keeps 7.
    size_t n = 0;
    while (n < q.held_fences.size() && q.held_fences[n].marker <= q.callbacks_run) {
      guest::Memory().Store32(q.held_fences[n].address, q.held_fences[n].value);
      ++n;
    }
    q.held_fences.erase(q.held_fences.begin(), q.held_fences.begin() + static_cast<long>(n));
  };
  ops.wait_for_fence_progress = [](uint32_t) {
    ++Q().waits;
    return false;  // nothing else will write a fence: report the thread gone
  };
  ops.queue_frame = [](uint32_t fb, uint64_t n) { Q().frames.emplace_back(fb, n); };
  ops.set_guest_device = [](uint32_t d) {
    Q().guest_device = d;
    ++Q().set_device_calls;
  };
  // Answers a separate field, so set_guest_device does not change what this returns.
  ops.guest_device = [] { return Q().presented_device; };
  ops.note_game_gamma = [](const uint8_t* ramp) { Q().last_gamma = ramp; };
  ops.count_fence_query = [] { ++Q().fence_queries; };
  ops.release_host_surface_locked = [](uint32_t a) { Q().released_surfaces.push_back(a); };
  ops.release_host_texture_locked = [](uint32_t a) { Q().released_textures.push_back(a); };
  ops.queue_tiles = [](const ClearRect* rects, uint32_t count, uint32_t, uint32_t) {
    Q().tile_lists.emplace_back(rects, rects + count);
  };
  SetRenderQueueOps(ops);
}

RecordingQueue::~RecordingQueue() {
  // The operations go first, since one called after the pointer is cleared would dereference null.
  SetRenderQueueOps(RenderQueueOps{});
  current = nullptr;
}

}  // namespace norvi::gpu::testing
