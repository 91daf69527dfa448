// A recording stand-in for the render queue: every operation the hooks
// hand over is kept (with copies of the bytes) for inspection; callback
// markers count as reached at once and fence completions are written back
// at once once the callbacks before them have run, as a render thread with
// nothing else queued would.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "draw_call.h"
#include "render_queue_ops.h"

namespace norvi::gpu::testing {

struct QueuedDraw {
  uint32_t device = 0;
  DrawCall draw;
  bool deferred = false;
  std::vector<uint8_t> vertices, indices;
  uint32_t vertex_bytes = 0, index_bytes = 0;
};
struct QueuedClear {
  uint32_t device = 0, flags = 0, stencil = 0;
  bool has_rect = false;
  ClearRect rect;
  float color[4] = {};
  bool has_color = false;
  float depth = 0;
  // Resolve fields.
  uint32_t dest = 0, x = 0, y = 0, level = 0, slice = 0;
};
struct QueuedFence {
  uint32_t address = 0, value = 0;
  uint64_t marker = 0;
};

class RecordingQueue {
 public:
  // Installs itself as the render queue; the gate starts open.
  RecordingQueue();
  ~RecordingQueue();

  bool gate_open = true;
  bool write_fences = true;  // write completions back at once
  uint32_t presented_device = 0;

  std::vector<QueuedDraw> draws;
  std::vector<QueuedClear> clears, resolves;
  std::vector<QueuedFence> fences;
  // Callback markers: reached at once; fences that wait for callbacks not
  // yet reported run are held until callbacks_run covers them.
  std::vector<uint64_t> markers, runs_reported;
  uint64_t reached = 0, callbacks_run = 0;
  std::vector<QueuedFence> held_fences;
  std::vector<std::pair<uint32_t, uint64_t>> frames;
  std::vector<uint32_t> flushes;
  std::vector<uint32_t> released_surfaces, released_textures;
  std::vector<std::vector<ClearRect>> tile_lists;
  uint32_t kick_flushes = 0, fence_queries = 0, waits = 0, set_device_calls = 0;
  uint32_t guest_device = 0;
  const uint8_t* last_gamma = nullptr;

  static RecordingQueue* current;
};

}  // namespace norvi::gpu::testing
