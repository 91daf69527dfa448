// Stream and index cache: converted copies of guest vertex streams and
// index lists that stay the same across frames, kept in long-lived pool
// buffers, proven unchanged on reuse and dropped when they change or idle.
//
// Render thread, renderer state mutex held, except the two content
// verifier threads, which share only their own queues (under their own
// mutex) and read guest memory without a lock. Pointers to entries stay
// valid until the entry is evicted (at a frame that is a multiple of 60,
// when the memos are cleared too).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gpu/render/draw_translation.h"

namespace plume {
class RenderBuffer;
class RenderDevice;
}  // namespace plume

namespace norvi::gpu {

inline constexpr uint64_t kNever = ~0ull;

// A range of a pool buffer holding one copy.
struct PoolSpan {
  plume::RenderBuffer* buffer = nullptr;
  uint8_t* host = nullptr;
  uint32_t index = 0;
  uint64_t offset = 0;
  uint32_t bytes = 0;
  bool empty() const { return buffer == nullptr; }
};

// Long-lived upload buffers handed out first-fit in 256-byte steps.
class CopyPool {
 public:
  static constexpr uint64_t kBufferBytes = 0x4000000;  // 64 MiB
  // Null: the renderer's device.
  explicit CopyPool(plume::RenderDevice* device = nullptr) : device_(device) {}
  ~CopyPool();
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  // Empty on failure (buffer creation or mapping).
  PoolSpan Allocate(uint32_t bytes);
  // First fit in buffer `index`; empty when no free range holds `bytes`.
  PoolSpan Take(uint32_t index, uint64_t bytes);
  // Returns a span's range, merging it with its free neighbours; a buffer
  // other than buffer 0 that becomes wholly free is retired. Only for spans
  // the GPU can no longer read (their slot has drained).
  void Free(const PoolSpan& span);
  // Every buffer to the open slot's retire list; the pool is empty after.
  void RetireAll();
  // Sum of the sizes of all pool buffers.
  uint64_t Bytes() const;

  size_t BufferCount() const { return buffers_.size(); }
  uint64_t BufferSize(uint32_t index) const { return buffers_[index].size; }
  // Free ranges of one buffer (offset -> length).
  const std::map<uint64_t, uint64_t>& FreeRanges(uint32_t index) const { return buffers_[index].free; }

 private:
  struct Buffer {
    std::unique_ptr<plume::RenderBuffer> buffer;
    uint8_t* mapped = nullptr;
    uint64_t size = 0;
    std::map<uint64_t, uint64_t> free;
  };
  plume::RenderDevice* device_;
  std::vector<Buffer> buffers_;
};

// Key of a converted vertex stream.
struct StreamKey {
  uint64_t pointer = 0;  // host address of the first converted vertex; 0 without data
  uint64_t layout_hash = 0;
  uint32_t slot = 0;
  uint32_t stride = 0;
  uint32_t count = 0;
  uint32_t endian = 0;
  bool operator==(const StreamKey& o) const {
    return pointer == o.pointer && layout_hash == o.layout_hash && slot == o.slot && stride == o.stride && count == o.count && endian == o.endian;
  }
};
uint64_t StreamKeyHash(const StreamKey& k);

// Key of a converted guest index list.
struct IndexKey {
  uint64_t pointer = 0;  // host address of the first index used
  uint32_t count = 0;
  uint32_t primitive = 0;
  uint32_t endian = 0;
  uint8_t is32 = 0;
  bool operator==(const IndexKey& o) const {
    return pointer == o.pointer && count == o.count && primitive == o.primitive && endian == o.endian && is32 == o.is32;
  }
};
uint64_t IndexKeyHash(const IndexKey& k);

struct CacheEntry {
  uint64_t hash = 0;
  uint32_t run = 0;      // consecutive sightings with an unchanged hash
  uint32_t changes = 0;  // times the hash or a copy was found changed
  uint8_t is_volatile = 0;
  PoolSpan copy;
  uint32_t copy_bytes = 0;
  uint64_t last_used = 0;
  uint64_t last_verify = kNever;
  uint64_t cards_interval = kNever;
  uint64_t last_exact = kNever;
  // The frame (indices) or flush (streams) of the last sighting hash.
  uint64_t last_hashed = kNever;
};
struct CachedStream : CacheEntry {};
struct CachedIndices : CacheEntry {
  uint32_t index_count = 0;
  int32_t min_index = 0;
  uint32_t span = 0;
  uint8_t is32 = 0;
};

// Entries that change this often are never hashed or copied again.
inline constexpr uint32_t kVolatileChanges = 3;
// Sightings with the same content before a copy is made.
inline constexpr uint32_t kCopyAfterRun = 2;
inline constexpr uint64_t kStreamCacheBudget = 0x30000000;
inline constexpr uint64_t kStreamCacheIdle = 3600;

class StreamCache {
 public:
  explicit StreamCache(plume::RenderDevice* device = nullptr);
  ~StreamCache();

  // Memo, then map; null when absent.
  CachedStream* FindStream(const StreamKey& key);
  CachedIndices* FindIndices(const IndexKey& key);
  // Inserted when absent (verify, cards and exact-check frames never).
  CachedStream& EnsureStream(const StreamKey& key);
  CachedIndices& EnsureIndices(const IndexKey& key);
  void MarkUsed(CacheEntry& e) { e.last_used = frame_; }

  // A sighting of the entry's guest content with this hash at `stamp` (the
  // frame for indices, the flush for streams). True when a copy of
  // `bytes` should be made now: three equal sightings, not volatile, no
  // copy yet, and within the budget. A changed hash counts as a change; a
  // second sighting with the same stamp counts for nothing.
  bool NoteSighting(CacheEntry& e, uint64_t hash, uint64_t stamp, uint64_t bytes);
  // A pool span for a new copy (counted in the cache bytes), or empty.
  PoolSpan MakeCopy(CacheEntry& e, uint32_t bytes);

  // Whether the entry's copy still shows the guest bytes its key names
  // (stride x count at the stream's pointer; count indices at the list's).
  // A changed copy is released and the caller converts anew.
  bool ReuseStream(CachedStream& e, const StreamKey& key);
  bool ReuseIndices(CachedIndices& e, const IndexKey& key);
  // Drops the copy: its span waits in `slot`'s retire list.
  void ReleaseCopy(CacheEntry& e, uint32_t slot);

  // Per frame: verifier results, the frame counter, and every 60 frames
  // the memos and the idle entries.
  void AdvanceFrame(uint32_t open_slot);
  // Spans retired while `slot` was open go back to the pool.
  void ReleaseSlot(uint32_t slot);
  // Every flush of the deferred fills.
  void AdvanceInterval() { ++interval_; }

  uint64_t frame() const { return frame_; }
  uint64_t interval() const { return interval_; }
  uint64_t bytes() const { return bytes_; }
  size_t stream_count() const { return streams_.size(); }
  size_t index_count() const { return indices_.size(); }
  CopyPool& pool() { return pool_; }
  MemoryCounts4 Memory() const;

 private:
  struct StreamHash {
    size_t operator()(const StreamKey& k) const { return StreamKeyHash(k); }
  };
  struct IndexHash {
    size_t operator()(const IndexKey& k) const { return IndexKeyHash(k); }
  };
  template <class Key, class Entry>
  struct MemoSlot {
    uint64_t hash = 0;
    Entry* entry = nullptr;
    Key key;
  };
  struct IntervalHash {
    const uint8_t* pointer = nullptr;
    uint64_t length = 0;
    uint64_t interval = kNever;
    uint64_t hash = 0;
  };
  class Verifier;

  uint64_t HashForInterval(const uint8_t* p, uint64_t n);
  bool ReuseCheck(CacheEntry& e, const uint8_t* guest, uint64_t bytes, const StreamKey* stream, const IndexKey* index);
  void TakeVerifierResults(Verifier& v, bool stream, uint32_t open_slot);
  void NoteChanged(CacheEntry& e, uint32_t open_slot);

  CopyPool pool_;
  std::unordered_map<StreamKey, CachedStream, StreamHash> streams_;
  std::unordered_map<IndexKey, CachedIndices, IndexHash> indices_;
  std::vector<MemoSlot<StreamKey, CachedStream>> stream_memo_ = std::vector<MemoSlot<StreamKey, CachedStream>>(4096);
  std::vector<MemoSlot<IndexKey, CachedIndices>> index_memo_ = std::vector<MemoSlot<IndexKey, CachedIndices>>(2048);
  std::vector<IntervalHash> interval_hashes_ = std::vector<IntervalHash>(4096);
  std::vector<PoolSpan> retired_[2];
  std::unique_ptr<Verifier> stream_verifier_, index_verifier_;
  uint64_t bytes_ = 0;
  uint64_t frame_ = 0;
  uint64_t interval_ = 0;
};

// The renderer's cache (made on first use over the renderer's device).
StreamCache& StreamCacheLocked();

}  // namespace norvi::gpu
