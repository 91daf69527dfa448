#include "command_recording.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "device_block.h"

namespace norvi::gpu {

namespace {

struct HostCommandBuffer {
  std::vector<RecordedOp> ops;
  // Deferred draws whose bytes the guest writes after the call.
  struct Pending {
    size_t op;
    const uint8_t* vertices;
    uint32_t bytes;
  };
  std::vector<Pending> pending;
};

std::mutex g_mutex;
std::unordered_map<uint32_t, HostCommandBuffer> g_buffers;  // by guest command buffer

uint32_t RecordingOf(uint32_t device) {
  const native::Device d = native::DeviceAt(device);
  return d ? d.W(native::blk::kRecordingCmdBuffer) : 0;
}

void CopyPendingLocked(HostCommandBuffer& cb) {
  for (const auto& p : cb.pending) {
    auto& op = cb.ops[p.op];
    op.vertices.assign(p.vertices, p.vertices + p.bytes);
    op.draw.up_vertices = nullptr;
  }
  cb.pending.clear();
}

HostCommandBuffer* BufferOfLocked(uint32_t device) {
  const uint32_t cb = RecordingOf(device);
  if (cb == 0) return nullptr;
  HostCommandBuffer& buf = g_buffers[cb];
  CopyPendingLocked(buf);
  return &buf;
}

void Append(uint32_t device, RecordedOp op) {
  std::lock_guard lock(g_mutex);
  if (HostCommandBuffer* cb = BufferOfLocked(device)) cb->ops.push_back(std::move(op));
}

}  // namespace

bool IsRecordingCommandBuffer(uint32_t device) { return device != 0 && RecordingOf(device) != 0; }

void BeginRecording(uint32_t device, uint32_t command_buffer) {
  (void)device;
  std::lock_guard lock(g_mutex);
  g_buffers[command_buffer] = HostCommandBuffer{};
}

void RecordRun(uint32_t device, uint32_t command_buffer) {
  RecordedOp op;
  op.kind = RecordedOp::kRun;
  op.target = command_buffer;
  Append(device, std::move(op));
}

void QueueRunCommandBuffer(uint32_t device, uint32_t command_buffer) {
  // Replay comes with the records work; the run is dropped.
  (void)device;
  (void)command_buffer;
}

void RecordDraw(uint32_t device, const DrawCall& draw, uint32_t vertex_bytes, uint32_t index_bytes) {
  RecordedOp op;
  op.kind = RecordedOp::kDraw;
  op.draw = draw;
  if (draw.up_vertices) op.vertices.assign(draw.up_vertices, draw.up_vertices + vertex_bytes);
  if (draw.up_indices) op.indices.assign(draw.up_indices, draw.up_indices + index_bytes);
  op.draw.up_vertices = nullptr;
  op.draw.up_indices = nullptr;
  Append(device, std::move(op));
}

void RecordDeferredDraw(uint32_t device, const DrawCall& draw, const uint8_t* vertices,
                        uint32_t bytes) {
  std::lock_guard lock(g_mutex);
  HostCommandBuffer* cb = BufferOfLocked(device);
  if (cb == nullptr) return;
  RecordedOp op;
  op.kind = RecordedOp::kDeferredDraw;
  op.draw = draw;
  cb->ops.push_back(std::move(op));
  cb->pending.push_back({cb->ops.size() - 1, vertices, bytes});
}

void RecordClear(uint32_t device, uint32_t flags, const ClearRect* rect, const float* color,
                 float depth, uint32_t stencil) {
  RecordedOp op;
  op.kind = RecordedOp::kClear;
  op.flags = flags;
  op.has_rect = rect != nullptr;
  if (rect) op.rect = *rect;
  if (color) std::memcpy(op.color, color, sizeof(op.color));
  (void)depth;
  (void)stencil;
  Append(device, std::move(op));
}

void RecordResolve(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest,
                   uint32_t x, uint32_t y, uint32_t level, uint32_t slice, const float* color,
                   float depth, uint32_t stencil) {
  RecordedOp op;
  op.kind = RecordedOp::kResolve;
  op.flags = flags;
  op.has_rect = rect != nullptr;
  if (rect) op.rect = *rect;
  if (color) std::memcpy(op.color, color, sizeof(op.color));
  op.target = dest;
  Append(device, std::move(op));
}

void FlushRecordedVertices(uint32_t device) {
  std::lock_guard lock(g_mutex);
  BufferOfLocked(device);
}

void ReleaseCommandBuffer(uint32_t command_buffer) {
  std::lock_guard lock(g_mutex);
  g_buffers.erase(command_buffer);
}

std::vector<RecordedOp> RecordedOps(uint32_t command_buffer) {
  std::lock_guard lock(g_mutex);
  auto it = g_buffers.find(command_buffer);
  if (it == g_buffers.end()) return {};
  CopyPendingLocked(it->second);
  return it->second.ops;
}

}  // namespace norvi::gpu
