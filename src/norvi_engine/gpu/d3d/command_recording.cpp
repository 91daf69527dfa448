#include "command_recording.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "callbacks.h"
#include "device_block.h"
#include "guest_memory.h"
#include "render_queue_ops.h"
#include "util/byte_order.h"

namespace norvi::gpu {

namespace {

// Spare buffers kept for reuse: at most 256, none whose byte stream holds
// more than 8 MiB, 64 MiB in all.
constexpr size_t kPoolMaxBuffers = 256;
constexpr uint64_t kPoolMaxStreamBytes = uint64_t{8} << 20;
constexpr uint64_t kPoolMaxBytes = uint64_t{64} << 20;
// Nested runs are followed to depth 7.
constexpr uint32_t kMaxDepth = 7;

uint64_t Capacity(const HostCommandBuffer& b) { return b.ops.capacity() * sizeof(Op) + b.bytes.capacity(); }

struct Pool {
  std::mutex mutex;
  // Guarded by `mutex`.
  std::vector<HostCommandBuffer*> spare;
  uint64_t bytes = 0;
  std::atomic<uint64_t> in_use{0};
};
Pool& ThePool() {
  static Pool* p = new Pool();  // a replay may drop a buffer at exit
  return *p;
}

// The deleter of every buffer reference; may run on the render thread.
void ReturnToPool(HostCommandBuffer* b) {
  Pool& p = ThePool();
  p.in_use.fetch_sub(1, std::memory_order_relaxed);
  const uint64_t capacity = Capacity(*b);
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.spare.size() < kPoolMaxBuffers && b->bytes.capacity() <= kPoolMaxStreamBytes && p.bytes + capacity <= kPoolMaxBytes) {
      p.spare.push_back(b);
      p.bytes += capacity;
      return;
    }
  }
  delete b;
}

CommandBufferRef NewBuffer() {
  Pool& p = ThePool();
  HostCommandBuffer* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.spare.empty()) {
      b = p.spare.back();
      p.spare.pop_back();
      p.bytes -= Capacity(*b);
    }
  }
  if (b != nullptr) {
    b->ops.clear();
    b->bytes.clear();
  } else {
    b = new HostCommandBuffer();
  }
  p.in_use.fetch_add(1, std::memory_order_relaxed);
  return CommandBufferRef(b, &ReturnToPool);
}

// Owned by the thread that records on the device; lives for the run.
struct DeviceRecording {
  uint64_t written_vs = 0, written_ps = 0;
  uint8_t snapshot[kRecordImageBytes] = {};  // only the 56 chunks are used
};

struct PendingVertices {
  uint32_t device = 0;
  uint32_t command_buffer = 0;
  uint64_t offset = 0;
  const uint8_t* source = nullptr;  // guest memory the title fills
  uint32_t size = 0;
};

struct Recorder {
  std::mutex mutex;
  // Guarded by `mutex`.
  std::unordered_map<uint32_t, CommandBufferRef> buffers;
  std::unordered_map<uint32_t, std::unique_ptr<DeviceRecording>> recordings;
  std::vector<PendingVertices> pending;
  // Published after every change of the pending list (release).
  std::atomic<uint64_t> pending_count{0};
  std::atomic<uint64_t> generation{0};
};
Recorder& R() {
  static Recorder* r = new Recorder();
  return *r;
}

// The memo of the last buffer this thread recorded into. It holds no
// reference: the fast path takes one before it writes and then checks the
// generation again, so a buffer released or re-begun meanwhile by another
// thread is never written after it was freed or emptied.
struct RecordCache {
  uint32_t device = 0;
  uint32_t command_buffer = 0;
  uint64_t generation = 0;
  std::weak_ptr<HostCommandBuffer> buffer;
  DeviceRecording* recording = nullptr;
};
thread_local RecordCache t_record_cache;

bool CacheOn() {
  const auto& ops = QueueOps();
  return ops.cpu_memos == nullptr || ops.cpu_memos();
}

void RaiseGeneration(Recorder& r) {
  r.generation.fetch_add(1, std::memory_order_seq_cst);
  // Pairs with the fence of the fast path: either that thread sees the new
  // generation, or this one sees its reference in the use count.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// With the recordings mutex held.
void CopyPendingLocked(Recorder& r, const PendingVertices& p) {
  auto it = r.buffers.find(p.command_buffer);
  if (it == r.buffers.end() || !it->second) return;
  std::vector<uint8_t>& stream = it->second->bytes;
  if (p.offset > stream.size() || p.size > stream.size() - p.offset) return;
  std::memcpy(stream.data() + p.offset, p.source, p.size);
}

template <typename Match>
void FlushPendingLocked(Recorder& r, Match match, bool copy) {
  for (size_t i = 0; i < r.pending.size();) {
    if (!match(r.pending[i])) {
      ++i;
      continue;
    }
    if (copy) CopyPendingLocked(r, r.pending[i]);
    r.pending[i] = r.pending.back();
    r.pending.pop_back();
  }
  r.pending_count.store(r.pending.size(), std::memory_order_release);
}

uint64_t Pad(std::vector<uint8_t>& stream) {
  stream.resize((stream.size() + 15) & ~size_t{15});
  return stream.size();
}

uint64_t CopyIn(HostCommandBuffer& b, const uint8_t* data, size_t size) {
  const uint64_t offset = Pad(b.bytes);
  b.bytes.insert(b.bytes.end(), data, data + size);
  return offset;
}

// Groups of `mask` (bit 63 - g = group g), adjacent ones copied as one run,
// group 0 first.
void AppendGroups(std::vector<uint8_t>& stream, const uint8_t* block, uint32_t base, uint64_t mask) {
  ForEachGroupRun(mask, [&](uint32_t first, uint32_t count) {
    const uint8_t* from = block + base + 64 * first;
    stream.insert(stream.end(), from, from + 64 * count);
  });
}

struct Slot {
  CommandBufferRef buffer;
  Op* op = nullptr;
  native::Device device;
  uint32_t command_buffer = 0;
};

// Appends an op for the device's recording with the block's changes since
// its previous op; an empty slot when the device records nothing.
Slot NewOp(uint32_t device, OpKind kind) {
  Slot slot;
  const native::Device d = native::DeviceAt(device);
  if (!d) return slot;
  const uint32_t cb = d.W(native::blk::kRecordingCmdBuffer);
  if (cb == 0) return slot;
  Recorder& r = R();
  const bool cache_on = CacheOn();
  DeviceRecording* rec = nullptr;
  RecordCache& c = t_record_cache;
  if (cache_on && c.device == device && c.command_buffer == cb) {
    slot.buffer = c.buffer.lock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (slot.buffer && c.generation == r.generation.load(std::memory_order_acquire) &&
        r.pending_count.load(std::memory_order_acquire) == 0) {
      rec = c.recording;
    } else {
      slot.buffer.reset();
    }
  }
  if (rec == nullptr) {
    std::lock_guard<std::mutex> lock(r.mutex);
    FlushPendingLocked(r, [device](const PendingVertices& p) { return p.device == device; }, true);
    CommandBufferRef& entry = r.buffers[cb];
    if (!entry) {
      entry = NewBuffer();
      RaiseGeneration(r);
    }
    std::unique_ptr<DeviceRecording>& recording = r.recordings[device];
    if (!recording) recording = std::make_unique<DeviceRecording>();
    slot.buffer = entry;
    rec = recording.get();
    if (cache_on) {
      c.device = device;
      c.command_buffer = cb;
      c.generation = r.generation.load(std::memory_order_acquire);
      c.buffer = entry;
      c.recording = rec;
    }
  }
  const uint64_t d0 = morvex::util::LoadBE64(d.host);
  const uint64_t d1 = morvex::util::LoadBE64(d.host + 8);
  rec->written_vs |= d0;
  rec->written_ps |= d1;
  std::memset(d.host, 0, 40);
  if (QueueOps().forget_snapshot_deltas) QueueOps().forget_snapshot_deltas();

  HostCommandBuffer& b = *slot.buffer;
  const bool first = b.ops.empty();
  Op& op = b.ops.emplace_back();
  op.kind = kind;
  op.written_vs = rec->written_vs;
  op.written_ps = rec->written_ps;
  uint64_t changed = 0;
  for (uint32_t n = 0; n < kDeviceChunks; ++n) {
    const uint32_t off = DeviceChunkOffset(n), size = DeviceChunkBytes(n);
    if (std::memcmp(d.host + off, rec->snapshot + off, size) != 0) {
      std::memcpy(rec->snapshot + off, d.host + off, size);
      changed |= uint64_t{1} << n;
    }
  }
  if (!first) {
    op.chunk_mask = changed;
    op.changed_vs = d0;
    op.changed_ps = d1;
  }
  op.data_offset = Pad(b.bytes);
  for (uint32_t n = 0; n < kDeviceChunks; ++n) {
    if ((op.chunk_mask >> n) & 1) {
      const uint8_t* from = d.host + DeviceChunkOffset(n);
      b.bytes.insert(b.bytes.end(), from, from + DeviceChunkBytes(n));
    }
  }
  AppendGroups(b.bytes, d.host, native::blk::kVsConstants, op.changed_vs);
  AppendGroups(b.bytes, d.host, native::blk::kPsConstants, op.changed_ps);
  slot.op = &op;
  slot.device = d;
  slot.command_buffer = cb;
  return slot;
}

void CopyRect(Op& op, const ClearRect* rect) {
  op.has_rect = rect != nullptr;
  if (rect) op.rect = *rect;
}

// With the recordings mutex held: `buffer` and the buffers its runs reach,
// each once, to depth 7.
void CaptureBuffersLocked(Recorder& r, uint32_t buffer, uint32_t depth, CapturedBuffers& map) {
  if (depth > kMaxDepth || map.count(buffer) != 0) return;
  FlushPendingLocked(r, [buffer](const PendingVertices& p) { return p.command_buffer == buffer; }, true);
  auto it = r.buffers.find(buffer);
  if (it == r.buffers.end() || !it->second) return;
  const CommandBufferRef ref = it->second;
  map.emplace(buffer, ref);
  for (const Op& op : ref->ops) {
    if (op.kind == OpKind::Run) CaptureBuffersLocked(r, op.nested, depth + 1, map);
  }
}

}  // namespace

bool IsRecordingCommandBuffer(uint32_t device) {
  if (device == 0) return false;
  const native::Device d = native::DeviceAt(device);
  return d && d.W(native::blk::kRecordingCmdBuffer) != 0;
}

void BeginRecording(uint32_t device, uint32_t command_buffer) {
  Recorder& r = R();
  std::lock_guard<std::mutex> lock(r.mutex);
  FlushPendingLocked(r, [command_buffer](const PendingVertices& p) { return p.command_buffer == command_buffer; }, true);
  CommandBufferRef& entry = r.buffers[command_buffer];
  RaiseGeneration(r);
  // Always a buffer of its own: the old one goes back to the pool (keeping
  // its capacity) when its last holder drops it, a replay or a recorder on
  // another thread, whose writes its reference count orders before the
  // reuse. Emptying it in place when the count reads 1 would race with
  // such a writer's last writes.
  CommandBufferRef old = std::move(entry);
  entry = NewBuffer();
  const native::Device d = native::DeviceAt(device);
  std::unique_ptr<DeviceRecording>& recording = r.recordings[device];
  if (!recording) recording = std::make_unique<DeviceRecording>();
  recording->written_vs = d ? morvex::util::LoadBE64(d.host) : 0;
  recording->written_ps = d ? morvex::util::LoadBE64(d.host + 8) : 0;
}

void RecordDraw(uint32_t device, const DrawCall& draw, uint32_t vertex_bytes, uint32_t index_bytes) {
  Slot s = NewOp(device, OpKind::Draw);
  if (s.op == nullptr) return;
  s.op->draw = draw;
  s.op->draw.up_vertices = nullptr;
  s.op->draw.up_indices = nullptr;
  if (draw.up_vertices) s.op->vertex_offset = CopyIn(*s.buffer, draw.up_vertices, vertex_bytes);
  if (draw.up_indices) s.op->index_offset = CopyIn(*s.buffer, draw.up_indices, index_bytes);
}

void RecordDeferredDraw(uint32_t device, const DrawCall& draw, const uint8_t* vertices, uint32_t bytes) {
  Slot s = NewOp(device, OpKind::Draw);
  if (s.op == nullptr) return;
  s.op->draw = draw;
  s.op->draw.up_vertices = nullptr;
  s.op->draw.up_indices = nullptr;  // never kept: it would outlive the call
  std::vector<uint8_t>& stream = s.buffer->bytes;
  const uint64_t offset = Pad(stream);
  stream.resize(stream.size() + bytes);
  s.op->vertex_offset = offset;
  if (vertices == nullptr) return;
  Recorder& r = R();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.pending.push_back({device, s.command_buffer, offset, vertices, bytes});
  r.pending_count.store(r.pending.size(), std::memory_order_release);
}

void RecordClear(uint32_t device, uint32_t flags, const ClearRect* rect, const float* colour, float depth,
                 uint32_t stencil) {
  Slot s = NewOp(device, OpKind::Clear);
  if (s.op == nullptr) return;
  s.op->flags = flags;
  CopyRect(*s.op, rect);
  if (colour) std::memcpy(s.op->colour, colour, sizeof(s.op->colour));
  s.op->depth = depth;
  s.op->stencil = stencil;
}

void RecordResolve(uint32_t device, uint32_t flags, const ClearRect* rect, uint32_t dest, uint32_t x, uint32_t y,
                   uint32_t level, uint32_t slice, const float* colour, float depth, uint32_t stencil) {
  Slot s = NewOp(device, OpKind::Resolve);
  if (s.op == nullptr) return;
  Op& op = *s.op;
  op.flags = flags;
  CopyRect(op, rect);
  op.has_colour = colour != nullptr;
  if (colour) std::memcpy(op.colour, colour, sizeof(op.colour));
  op.depth = depth;
  op.stencil = stencil;
  op.dest = dest;
  op.dest_x = static_cast<int32_t>(x);
  op.dest_y = static_cast<int32_t>(y);
  op.dest_level = level;
  op.dest_slice = slice;
  if (dest != 0) {
    // The texture object's fetch constant, bytes 28 to 51.
    if (const uint8_t* words = guest::Memory().Translate(dest + 28, 24)) {
      std::memcpy(op.dest_words, words, 24);
      op.has_dest_words = 1;
    }
  }
}

void RecordRun(uint32_t device, uint32_t command_buffer) {
  Slot s = NewOp(device, OpKind::Run);
  if (s.op == nullptr) return;
  s.op->nested = command_buffer;
}

void FlushRecordedVertices(uint32_t device) {
  Recorder& r = R();
  if (HookFastPathsOn() && r.pending_count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(r.mutex);
  FlushPendingLocked(r, [device](const PendingVertices& p) { return p.device == device; }, true);
}

void ReleaseCommandBuffer(uint32_t command_buffer) {
  Recorder& r = R();
  CommandBufferRef dropped;  // freed after the unlock
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.buffers.find(command_buffer);
  if (it == r.buffers.end()) return;
  dropped = std::move(it->second);
  r.buffers.erase(it);
  RaiseGeneration(r);
  FlushPendingLocked(r, [command_buffer](const PendingVertices& p) { return p.command_buffer == command_buffer; }, false);
}

void QueueRunCommandBuffer(uint32_t device, uint32_t command_buffer) {
  FlushQueuedDeferredVertices(device);
  if (device == 0) return;
  const uint8_t* block = guest::Memory().Translate(device, kRecordImageBytes);
  if (block == nullptr) return;
  auto run = std::make_shared<ReplayRun>();
  std::memcpy(run->device, block, kRecordImageBytes);
  {
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    CaptureBuffersLocked(r, command_buffer, 0, run->buffers);
  }
  if (QueueOps().queue_replay) QueueOps().queue_replay(std::move(run), command_buffer);
}

CommandBufferUsage CommandBufferMemoryUsage() {
  CommandBufferUsage u;
  {
    Recorder& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [address, buffer] : r.buffers) {
      if (!buffer) continue;
      u.bytes += Capacity(*buffer);
      u.count += 1;
    }
  }
  Pool& p = ThePool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    u.spare_bytes = p.bytes;
    u.spare_count = p.spare.size();
  }
  u.live = p.in_use.load(std::memory_order_relaxed);
  return u;
}

uint64_t RecordingGeneration() { return R().generation.load(std::memory_order_acquire); }

CommandBufferRef RecordedBuffer(uint32_t command_buffer) {
  Recorder& r = R();
  std::lock_guard<std::mutex> lock(r.mutex);
  FlushPendingLocked(r, [command_buffer](const PendingVertices& p) { return p.command_buffer == command_buffer; }, true);
  auto it = r.buffers.find(command_buffer);
  return it == r.buffers.end() ? nullptr : it->second;
}

}  // namespace norvi::gpu
