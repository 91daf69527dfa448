// Guest command-buffer recording: while a device records a guest command
// buffer, the draw, clear, resolve and run hooks append an op to the host
// command buffer of that guest buffer instead of queueing. Each op carries
// only what changed in the device block since the recording's previous op:
// the changed 64-byte device chunks and the changed 64-byte float-constant
// groups (the buffer's first op carries them all). A run of a recorded
// buffer captures references to every buffer it reaches and queues one
// replay task (command_replay.h) to the render thread.
//
// Threads: recording runs on the guest thread calling the hook. The
// recordings mutex guards the buffer table, the recording table and the
// pending list; the pool mutex is taken inside it or alone (a buffer's last
// reference may drop on the render thread). The per-thread record cache
// lets a thread append without the mutex while nothing changed the table.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "draw_call.h"

namespace norvi::gpu {

enum class OpKind : uint32_t { Draw = 0, Clear = 1, Resolve = 2, Run = 3 };

inline constexpr uint64_t kNoData = ~0ull;
// Device chunk n (0..55) covers the device image's bytes outside the float
// constants: chunks 0-11 at 1152 + 64n (fetch constants), chunks 12-55 at
// 9344 + 64n; chunk 55 is the 24 bytes ending at 12,888. Chunk n is capture
// chunk n + 18 of the render queue's device image.
inline constexpr uint32_t kDeviceChunks = 56;
inline constexpr uint64_t kAllDeviceChunks = (uint64_t{1} << kDeviceChunks) - 1;
constexpr uint32_t DeviceChunkOffset(uint32_t n) { return n < 12 ? 1152 + 64 * n : 9344 + 64 * n; }
constexpr uint32_t DeviceChunkBytes(uint32_t n) { return n == 55 ? 24 : 64; }
// Float constants (native::blk::kVsConstants, kPsConstants): 64 groups of
// four constants (64 bytes) per stage; group g is bit 63 - g of a mask.
inline constexpr uint32_t kRecordImageBytes = 12888;

// Calls fn(first group, group count) for each run of adjacent groups set in
// `mask`, group 0 first: recording copies and replay applies them run by run.
template <typename Fn>
void ForEachGroupRun(uint64_t mask, Fn fn) {
  for (uint32_t g = 0; g < 64;) {
    if (((mask >> (63 - g)) & 1) == 0) {
      ++g;
      continue;
    }
    uint32_t end = g + 1;
    while (end < 64 && ((mask >> (63 - end)) & 1)) ++end;
    fn(g, end - g);
    g = end;
  }
}

// One recorded op. Offsets point into the buffer's byte stream.
struct Op {
  OpKind kind = OpKind::Draw;
  uint64_t data_offset = kNoData;
  uint64_t chunk_mask = kAllDeviceChunks;
  uint64_t written_vs = 0;  // the recording's vertex groups written so far
  uint64_t written_ps = 0;
  uint64_t changed_vs = ~0ull;  // groups in this op's data
  uint64_t changed_ps = ~0ull;
  DrawCall draw;  // host data pointers cleared
  uint64_t vertex_offset = kNoData;
  uint64_t index_offset = kNoData;
  uint32_t flags = 0;
  uint8_t has_rect = 0;
  ClearRect rect;
  uint8_t has_colour = 0;  // resolve ops; a clear always has its colour
  float colour[4] = {};
  float depth = 0.0f;
  uint32_t stencil = 0;
  uint32_t dest = 0;
  uint8_t has_dest_words = 0;
  uint8_t dest_words[24] = {};  // the destination's fetch constant, big-endian
  int32_t dest_x = 0, dest_y = 0;
  uint32_t dest_level = 0, dest_slice = 0;
  uint32_t nested = 0;  // run ops: the command buffer run
};

struct HostCommandBuffer {
  std::vector<Op> ops;
  std::vector<uint8_t> bytes;
};
// Shared: the buffer table holds one reference, every captured run one
// more. The last reference returns the buffer to the pool.
using CommandBufferRef = std::shared_ptr<HostCommandBuffer>;
using CapturedBuffers = std::unordered_map<uint32_t, CommandBufferRef>;

// A run of a recorded command buffer, made on the title's thread and
// handed to the render thread whole.
struct ReplayRun {
  uint8_t device[kRecordImageBytes];  // the device block at the run, big-endian
  CapturedBuffers buffers;
};

bool IsRecordingCommandBuffer(uint32_t device);
void BeginRecording(uint32_t device, uint32_t command_buffer);
void RecordRun(uint32_t device, uint32_t command_buffer);
// Copies `vertex_bytes` from up_vertices and `index_bytes` from up_indices
// (when set); the caller's memory may change once it returns.
void RecordDraw(uint32_t device, const DrawCall& draw, uint32_t vertex_bytes, uint32_t index_bytes);
// The title writes the vertices after the call: they are copied at the
// device's next op or flush.
void RecordDeferredDraw(uint32_t device, const DrawCall& draw, const uint8_t* vertices,
                        uint32_t bytes);
void RecordClear(uint32_t device, uint32_t flags, const ClearRect* rect, const float* colour,
                 float depth, uint32_t stencil);
void RecordResolve(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest,
                   uint32_t x, uint32_t y, uint32_t level, uint32_t slice, const float* colour,
                   float depth, uint32_t stencil);
// Copies the device's pending deferred vertices; with the fast path on and
// nothing pending it returns without a lock.
void FlushRecordedVertices(uint32_t device);
void ReleaseCommandBuffer(uint32_t command_buffer);
// Replays a recorded buffer: flushes the device's deferred vertices, copies
// the device block, captures the buffers it reaches and queues the replay.
void QueueRunCommandBuffer(uint32_t device, uint32_t command_buffer);

struct CommandBufferUsage {
  uint64_t bytes = 0, count = 0, spare_bytes = 0, spare_count = 0, live = 0;
};
// Takes the recordings mutex, then (after releasing it) the pool mutex.
CommandBufferUsage CommandBufferMemoryUsage();

// Raised whenever the buffer table may have changed.
uint64_t RecordingGeneration();
// The host buffer recorded for a guest command buffer (its pending
// vertices copied first), or null.
CommandBufferRef RecordedBuffer(uint32_t command_buffer);

}  // namespace norvi::gpu
