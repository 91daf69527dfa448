// Guest command-buffer recording (first form, without replay): while a device records a
// guest command buffer, draws, clears and resolves are kept as operations
// of a host command buffer instead of going to the render queue. Replay is
// not built yet; a run of a recorded buffer is queued as nothing.
//
// Threads: any guest thread; one mutex guards the buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "draw_call.h"

namespace norvi::gpu {

bool IsRecordingCommandBuffer(uint32_t device);
void BeginRecording(uint32_t device, uint32_t command_buffer);
void RecordRun(uint32_t device, uint32_t command_buffer);
void QueueRunCommandBuffer(uint32_t device, uint32_t command_buffer);
void RecordDraw(uint32_t device, const DrawCall& draw, uint32_t vertex_bytes, uint32_t index_bytes);
void RecordDeferredDraw(uint32_t device, const DrawCall& draw, const uint8_t* vertices,
                        uint32_t bytes);
void RecordClear(uint32_t device, uint32_t flags, const ClearRect* rect, const float* color,
                 float depth, uint32_t stencil);
void RecordResolve(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest,
                   uint32_t x, uint32_t y, uint32_t level, uint32_t slice, const float* color,
                   float depth, uint32_t stencil);
void FlushRecordedVertices(uint32_t device);
void ReleaseCommandBuffer(uint32_t command_buffer);

// What a recorded operation holds, for inspection.
struct RecordedOp {
  enum Kind : uint8_t { kDraw, kDeferredDraw, kClear, kResolve, kRun } kind = kDraw;
  DrawCall draw;
  std::vector<uint8_t> vertices, indices;
  uint32_t flags = 0;
  bool has_rect = false;
  ClearRect rect;
  float color[4] = {};
  uint32_t target = 0;  // resolve destination or run's command buffer
};
// Copy of the operations recorded for a guest command buffer.
std::vector<RecordedOp> RecordedOps(uint32_t command_buffer);

}  // namespace norvi::gpu
