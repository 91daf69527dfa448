// Upload ring: a per-frame-slot linear allocator over persistently mapped upload buffers.
//
// Owned by the renderer state, one per frame slot; every operation runs with
// the renderer state mutex held (the ring has no lock of its own).
// Allocations stay valid until the slot's fence has passed and Reset runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plume/plume_render_interface.h"

namespace norvi::gpu {

class UploadRing {
 public:
  static constexpr uint64_t kChunkBytes = 33554432;  // 32 MiB
  static constexpr uint32_t kFloatConstantWindow = 4112;
  static constexpr uint32_t kSharedConstantWindow = 1360;

  struct Chunk {
    std::unique_ptr<plume::RenderBuffer> buffer;
    uint8_t* mapped = nullptr;
    uint64_t size = 0;
    uint64_t device_address = 0;
    std::unique_ptr<plume::RenderDescriptorSet> set_a;
    std::unique_ptr<plume::RenderDescriptorSet> set_b;
    uint64_t used = 0;
    uint64_t published = 0;
    Chunk() = default;
    Chunk(Chunk&&) = default;
    Chunk& operator=(Chunk&&) = default;
    // Sets before their buffer.
    ~Chunk() {
      set_b.reset();
      set_a.reset();
      buffer.reset();
    }
  };

  struct Allocation {
    plume::RenderBuffer* buffer = nullptr;
    uint64_t offset = 0;
    uint8_t* host = nullptr;
    uint64_t device_address = 0;
    uint32_t size = 0;
    uint64_t chunk_size = 0;
    plume::RenderDescriptorSet* set_a = nullptr;
    plume::RenderDescriptorSet* set_b = nullptr;
  };

  struct Range {
    plume::RenderBuffer* buffer = nullptr;
    uint64_t begin = 0;
    uint64_t end = 0;
  };

  explicit UploadRing(const char* name = "upload") : name_(name) {}
  UploadRing(const UploadRing&) = delete;
  UploadRing& operator=(const UploadRing&) = delete;
  ~UploadRing() { DestroyChunks(); }

  bool Init(plume::RenderDevice* device, const char* name, bool constant_sets, bool cached);
  bool AddChunk(uint64_t request);
  Allocation Allocate(uint64_t length, uint64_t alignment);
  Allocation AllocateWithRoom(uint64_t length, uint64_t room, uint64_t alignment);
  Allocation Upload(const void* source, uint64_t length, uint64_t alignment);
  void Reset();
  void Publish();
  void HandOff(std::vector<Range>& ranges);
  uint64_t Bytes() const;

  const char* name() const { return name_; }
  size_t ChunkCount() const { return chunks_.size(); }
  uint64_t current() const { return current_; }
  uint64_t offset() const { return offset_; }
  // Counts rewinds (Init and Reset): an allocation is alive while the
  // serial it was made under is current.
  uint64_t serial() const { return serial_; }

 private:
  Allocation Take(uint64_t length, uint64_t need, uint64_t alignment);
  void DestroyChunks();

  plume::RenderDevice* device_ = nullptr;
  const char* name_;
  bool constant_sets_ = false;
  bool cached_ = false;
  std::vector<Chunk> chunks_;
  uint64_t current_ = 0;
  uint64_t offset_ = 0;
  uint64_t peak_ = 0;
  uint32_t resets_ = 0;
  uint64_t serial_ = 0;
};

// Bytes published by cached rings (statistics).
uint64_t UploadRingPublishedBytes();

}  // namespace norvi::gpu
