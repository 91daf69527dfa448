// Upload ring: chunks, bump allocation, rewind and trim.
#include "gpu/render/upload_ring.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "gpu/tuning.h"
#include "rex/logging.h"

namespace norvi::gpu {
namespace {
// One total summed over all rings, which is why it is atomic although each ring runs under the
// renderer mutex. Relaxed order is enough, as the count guards no other data.
std::atomic<uint64_t> g_published{0};

// The set binds `window` bytes from the buffer's start, and the dynamic range type lets each bind
// add its own offset. Null when the device makes no set; AddChunk checks for that.
std::unique_ptr<plume::RenderDescriptorSet> ConstantSet(plume::RenderDevice* device, plume::RenderBuffer* buffer, uint32_t window) {
  plume::RenderDescriptorRange range;
  range.type = plume::RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER;
  range.count = 1;
  range.binding = 0;
  plume::RenderDescriptorSetDesc desc;
  desc.descriptorRanges = &range;
  desc.descriptorRangesCount = 1;
  auto set = device->createDescriptorSet(desc);
  if (set) set->setBuffer(0, buffer, window);
  return set;
}
}  // namespace

uint64_t UploadRingPublishedBytes() { return g_published.load(std::memory_order_relaxed); }

// Pops from the back, so the newest chunk goes first.
void UploadRing::DestroyChunks() {
  while (!chunks_.empty()) chunks_.pop_back();
}

// Chunks of an earlier Init are dropped, and the raised serial marks their allocations as dead.
// `name` is kept as a pointer, so the string has to outlive the ring. False when the first chunk
// cannot be made.
bool UploadRing::Init(plume::RenderDevice* device, const char* name, bool constant_sets, bool cached) {
  device_ = device;
  name_ = name;
  constant_sets_ = constant_sets;
  cached_ = cached;
  DestroyChunks();
  serial_ += 1;
  current_ = 0;
  offset_ = 0;
  return AddChunk(kChunkBytes);
}

bool UploadRing::AddChunk(uint64_t request) {
  // A request above 32 MiB gets a chunk of its own size: 40 MiB makes a 40 MiB chunk, 1 KiB a 32
  // MiB one.
  const uint64_t size = std::max(request, kChunkBytes);
  if (device_ == nullptr) return false;
  uint32_t flags = plume::RenderBufferFlag::VERTEX | plume::RenderBufferFlag::INDEX | plume::RenderBufferFlag::CONSTANT |
                   plume::RenderBufferFlag::DEVICE_ADDRESSABLE;
  if (cached_) flags |= plume::RenderBufferFlag::HOST_CACHED;
  Chunk chunk;
  chunk.buffer = device_->createBuffer(plume::RenderBufferDesc::UploadBuffer(size, flags));
  if (!chunk.buffer) {
    REX_ERROR(rex::LogGpu(), "Upload ring '{}': createBuffer({} bytes) failed", name_, size);
    return false;
  }
  chunk.mapped = static_cast<uint8_t*>(chunk.buffer->map(0));
  if (chunk.mapped == nullptr) {
    REX_ERROR(rex::LogGpu(), "Upload ring '{}': map failed", name_);
    return false;
  }
  chunk.buffer->setName(std::string(name_) + " #" + std::to_string(chunks_.size()));
  chunk.device_address = chunk.buffer->getDeviceAddress();
  chunk.size = size;
  if (constant_sets_) {
    chunk.set_a = ConstantSet(device_, chunk.buffer.get(), kFloatConstantWindow);
    chunk.set_b = ConstantSet(device_, chunk.buffer.get(), kSharedConstantWindow);
    if (!chunk.set_a || !chunk.set_b) {
      REX_ERROR(rex::LogGpu(), "Upload ring '{}': constant descriptor sets failed", name_);
      return false;
    }
  }
  // Only a complete chunk joins the list; on the failures above, the local chunk frees what it
  // holds. Allocations point at the buffer and sets, not at the Chunk, so they survive the
  // vector's growth.
  chunks_.push_back(std::move(chunk));
  return true;
}

// `need` bytes must fit behind the start, but only `length` are consumed. An empty Allocation
// (null host) answers a zero length, a ring without chunks, or a failed AddChunk.
UploadRing::Allocation UploadRing::Take(uint64_t length, uint64_t need, uint64_t alignment) {
  Allocation out;
  if (length == 0 || chunks_.empty()) return out;
  // Alignments are powers of two, at least 16.
  const uint64_t a = std::max<uint64_t>(alignment, 16);
  // Rounds up: offset 100 with alignment 256 gives 355 & ~255 = 256.
  uint64_t start = (offset_ + a - 1) & ~(a - 1);
  if (start + need > chunks_[current_].size) {
    bool found = false;
    // Only later chunks are tried. Those too small are passed over and stay unused until Reset.
    for (uint64_t i = current_ + 1; i < chunks_.size(); ++i) {
      current_ = i;
      offset_ = 0;
      if (chunks_[i].size >= need) {
        found = true;
        break;
      }
    }
    if (!found) {
      if (!AddChunk(need)) return out;
      current_ = chunks_.size() - 1;
      offset_ = 0;
    }
    start = 0;
  }
  Chunk& c = chunks_[current_];
  out.buffer = c.buffer.get();
  out.offset = start;
  out.host = c.mapped + start;
  out.device_address = c.device_address ? c.device_address + start : 0;
  out.size = static_cast<uint32_t>(length);
  out.chunk_size = c.size;
  out.set_a = c.set_a.get();
  out.set_b = c.set_b.get();
  offset_ = start + length;
  // Padding before `start` counts as used, so the published range has no gaps.
  c.used = start + length;
  return out;
}

UploadRing::Allocation UploadRing::Allocate(uint64_t length, uint64_t alignment) { return Take(length, length, alignment); }

UploadRing::Allocation UploadRing::AllocateWithRoom(uint64_t length, uint64_t room, uint64_t alignment) {
  return Take(length, std::max(room, length), alignment);
}

UploadRing::Allocation UploadRing::Upload(const void* source, uint64_t length, uint64_t alignment) {
  Allocation a = Allocate(length, alignment);
  if (a.host != nullptr && source != nullptr) std::memcpy(a.host, source, length);
  return a;
}

void UploadRing::Reset() {
  serial_ += 1;
  // The most chunks reached since the last trim. After enough resets the surplus is dropped: with
  // three chunks and a peak of 1, two go.
  peak_ = std::max(peak_, current_ + 1);
  resets_ += 1;
  const uint32_t n = quelm::norvi_gpu::UploadTrimResets(300, 2);
  if (resets_ >= n) {
    const size_t keep = static_cast<size_t>(std::max<uint64_t>(peak_, 1));
    while (chunks_.size() > keep) chunks_.pop_back();
    peak_ = 1;
    resets_ = 0;
  }
  current_ = 0;
  offset_ = 0;
  for (Chunk& c : chunks_) c.used = c.published = 0;
}

void UploadRing::Publish() {
  if (!cached_) return;
  for (uint64_t i = 0; i <= current_ && i < chunks_.size(); ++i) {
    Chunk& c = chunks_[i];
    // Only new bytes count: used 1000 and published 600 give the range 600 to 1000. A repeated
    // call does nothing.
    if (c.used <= c.published) continue;
    g_published.fetch_add(c.used - c.published, std::memory_order_relaxed);
    c.buffer->unmap(0, c.published, c.used);
    c.published = c.used;
  }
}

// Same walk as Publish, but the ranges are appended for the caller to unmap. They count as
// published at once, so a later Publish skips them.
void UploadRing::HandOff(std::vector<Range>& ranges) {
  if (!cached_) return;
  for (uint64_t i = 0; i <= current_ && i < chunks_.size(); ++i) {
    Chunk& c = chunks_[i];
    if (c.used <= c.published) continue;
    g_published.fetch_add(c.used - c.published, std::memory_order_relaxed);
    ranges.push_back({c.buffer.get(), c.published, c.used});
    c.published = c.used;
  }
}

uint64_t UploadRing::Bytes() const {
  uint64_t sum = 0;
  for (const Chunk& c : chunks_) sum += c.size;
  return sum;
}

}  // namespace norvi::gpu
