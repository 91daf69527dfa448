// Stream and index cache: copy pool, entries and their sightings, reuse checks, verifiers and per-frame upkeep.
#include "gpu/render/stream_cache.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "gpu/backend/video_state.h"
#include "gpu/runtime_exports.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "plume/plume_render_interface.h"
#include "rex/logging.h"

namespace norvi::gpu {

namespace {
// Must be a power of two, as RoundUp masks with it: 1 and 256 give 256, 257 gives 512.
constexpr uint64_t kGranule = 256;
inline uint64_t RoundUp(uint64_t n) { return (n + kGranule - 1) & ~(kGranule - 1); }
// Heap type 2 (upload), buffer flags 3 (vertex and index use).
constexpr uint32_t kPoolBufferFlags = 3;
}  // namespace

// ---- Copy pool -------------------------------------------------------------

CopyPool::~CopyPool() = default;

// Walks the free ranges in offset order and cuts the span from the front of the first that is
// large enough; the rest stays free under its new offset. `bytes` is not rounded here, so callers
// pass a multiple of the granule to keep offsets aligned.
PoolSpan CopyPool::Take(uint32_t index, uint64_t bytes) {
  if (index >= buffers_.size()) return {};
  Buffer& b = buffers_[index];
  for (auto it = b.free.begin(); it != b.free.end(); ++it) {
    if (it->second < bytes) continue;
    const uint64_t offset = it->first, left = it->second - bytes;
    b.free.erase(it);
    if (left != 0) b.free.emplace(offset + bytes, left);
    return PoolSpan{b.buffer.get(), b.mapped + offset, index, offset, static_cast<uint32_t>(bytes)};
  }
  return {};
}

// Tries the existing buffers in order before making a new one. A request for 0 bytes still takes
// one granule, so a successful span is never without a range of its own.
PoolSpan CopyPool::Allocate(uint32_t bytes) {
  const uint64_t n = RoundUp(bytes == 0 ? 1 : bytes);
  for (uint32_t i = 0; i < buffers_.size(); ++i) {
    // Size 0 marks an entry whose buffer was retired.
    if (buffers_[i].size == 0) continue;
    PoolSpan s = Take(i, n);
    if (!s.empty()) return s;
  }
  plume::RenderDevice* device = device_ ? device_ : Video::Device();
  if (device == nullptr) return {};
  // A request above 64 MiB gets a buffer of exactly its rounded size.
  const uint64_t size = n > kBufferBytes ? n : kBufferBytes;
  plume::RenderBufferDesc desc;
  desc.size = size;
  desc.heapType = plume::RenderHeapType::UPLOAD;
  desc.flags = kPoolBufferFlags;
  std::unique_ptr<plume::RenderBuffer> buffer = device->createBuffer(desc);
  if (!buffer) return {};
  uint8_t* mapped = static_cast<uint8_t*>(buffer->map(0));
  if (mapped == nullptr) return {};
  // Reuses a retired entry before growing the list. Entries are not removed one by one, because
  // live spans name their buffer by index.
  uint32_t index = 0;
  while (index < buffers_.size() && buffers_[index].size != 0) ++index;
  if (index == buffers_.size()) buffers_.emplace_back();
  buffer->setName("norvi stream cache #" + std::to_string(index));
  Buffer& b = buffers_[index];
  b.buffer = std::move(buffer);
  b.mapped = mapped;
  b.size = size;
  b.free.clear();
  b.free.emplace(0, size);
  return Take(index, n);
}

// Puts the range back and joins it with the free ranges that touch it. With 0-255 and 768-1023
// free, returning offset 256 with 512 bytes first grows to 0-767 and then to 0-1023.
void CopyPool::Free(const PoolSpan& span) {
  if (span.empty() || span.index >= buffers_.size()) return;
  Buffer& b = buffers_[span.index];
  // The index may have been given to a newer buffer since the span was made; its range means
  // nothing there.
  if (b.buffer.get() != span.buffer) return;
  // Rounds the same way as Allocate, since MakeCopy stores the unrounded size in the span: 1000
  // bytes took 1024 and must give back 1024.
  uint64_t offset = span.offset, length = RoundUp(span.bytes == 0 ? 1 : span.bytes);
  // The first free range at or after the span. It stays valid when the range before it is erased,
  // as map iterators survive the removal of other elements.
  auto next = b.free.lower_bound(offset);
  if (next != b.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      offset = prev->first;
      length += prev->second;
      b.free.erase(prev);
    }
  }
  if (next != b.free.end() && next->first == offset + length) {
    length += next->second;
    b.free.erase(next);
  }
  b.free.emplace(offset, length);
  if (span.index != 0 && offset == 0 && length == b.size) {
    // Wholly free: the entry stays for the next new buffer.
    Video::RetireLocked(std::move(b.buffer));
    b.mapped = nullptr;
    b.size = 0;
    b.free.clear();
  }
}

// Spans handed out earlier are not tracked; a later Free of one fails the index or buffer test and
// does nothing.
void CopyPool::RetireAll() {
  for (Buffer& b : buffers_) {
    if (b.buffer) Video::RetireLocked(std::move(b.buffer));
  }
  buffers_.clear();
}

uint64_t CopyPool::Bytes() const {
  uint64_t n = 0;
  for (const Buffer& b : buffers_) n += b.size;
  return n;
}

// ---- Keys ------------------------------------------------------------------

uint64_t StreamKeyHash(const StreamKey& k) {
  // Spreads the fields for the maps and memos. Lookups compare whole keys as well, so a collision
  // costs time, not correctness.
  const uint64_t p = k.pointer, L = k.layout_hash;
  uint64_t h = p * 0x9E3779B97F4A7C15ull;
  h ^= (L + 0x632BE59BD9B4E019ull) + p * 0x8DDE6E5FD29F0540ull + (h >> 2);
  h ^= (h >> 2) + (h << 6) + (uint64_t{k.endian} << 40 | uint64_t{k.slot} << 48 | k.stride);
  h ^= uint64_t{k.count} * 0xFF51AFD7ED558CCDull + (h << 6) + (h >> 2);
  return h;
}

uint64_t IndexKeyHash(const IndexKey& k) {
  const uint64_t p = k.pointer;
  uint64_t h = p * 0x9E3779B97F4A7C15ull;
  const uint64_t mix = uint64_t{k.primitive} << 3 | uint64_t{k.count} << 16 | uint64_t{k.endian} << 1 | k.is32;
  h ^= mix + (h >> 2) + p * 0x8DDE6E5FD29F0540ull + 0x632BE59BD9B4E019ull;
  return h;
}

// ---- Content verifier --------------------------------------------------------

// Hashes copies' guest bytes away from the render thread; reports the ones
// that changed. The render thread queues and takes under `mutex`.
class StreamCache::Verifier {
 public:
  // Carries the key and not a pointer to the entry, because the entry may be evicted before the
  // result is collected.
  struct Check {
    StreamKey stream;
    IndexKey index;
    const uint8_t* pointer;
    uint64_t length;
    uint64_t hash;
  };
  // `stop_` is set under the mutex so that the wait cannot miss it. A batch already being hashed
  // is finished before the join returns.
  ~Verifier() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Render thread.
  void Queue(const Check& c) { queued_.push_back(c); }
  // Called once per frame from AdvanceFrame. It passes on the checks queued since the last call
  // and returns whatever earlier batches found, without waiting for the new ones.
  std::vector<Check> HandOverAndTake() {
    std::vector<Check> changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queued_.empty()) {
        // The thread starts with the first batch. It blocks on the mutex, held here, until the
        // checks are in place.
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        pending_.insert(pending_.end(), queued_.begin(), queued_.end());
        queued_.clear();
      }
      changed.swap(changed_);
    }
    cv_.notify_one();
    return changed;
  }

 private:
  void Run() {
    quelm::norvi_gpu::OnBackgroundThreadStart("content verifier");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      std::vector<Check> work;
      // The batch is taken out so the hashing runs unlocked; otherwise the render thread would
      // wait for it in HandOverAndTake.
      work.swap(pending_);
      lock.unlock();
      std::vector<Check> found;
      for (const Check& c : work) {
        if (quelm::norvi_gpu::PmullHash(c.pointer, c.length, 0) != c.hash) found.push_back(c);
      }
      lock.lock();
      changed_.insert(changed_.end(), found.begin(), found.end());
    }
  }
  std::vector<Check> queued_;  // render thread only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Check> pending_, changed_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- Cache -------------------------------------------------------------------

StreamCache::StreamCache(plume::RenderDevice* device) : pool_(device) {}

// Joins both threads before the rest of the cache is destroyed. Defined here because the header
// only declares Verifier, and destroying it needs the full type.
StreamCache::~StreamCache() {
  stream_verifier_.reset();
  index_verifier_.reset();
}

namespace {
// Memo slot first, then the map; a map hit refreshes the slot.
template <class Entry, class Key, class Map, class Memo>
Entry* FindIn(const Key& key, uint64_t h, int shift, Map& map, Memo& memo) {
  // The shift keeps the top bits of the product: 52 leaves 12 bits for 4,096 slots, 53 leaves 11
  // for 2,048. Shift and vector size must change together. The stored entry pointers survive a
  // rehash, since unordered_map does not move its elements.
  auto& m = memo[(h * 0x9E3779B97F4A7C15ull) >> shift];
  if (m.entry != nullptr && m.hash == h && m.key == key) return m.entry;
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  m = {h, &it->second, key};
  return &it->second;
}
// Inserts a default entry when none is found. Its `last_used` is 0, so a caller that skips
// MarkUsed leaves it looking idle since frame 0.
template <class Entry, class Key, class Map, class Memo>
Entry& EnsureIn(const Key& key, uint64_t h, int shift, Map& map, Memo& memo) {
  if (Entry* e = FindIn<Entry>(key, h, shift, map, memo)) return *e;
  Entry& e = map[key];
  memo[(h * 0x9E3779B97F4A7C15ull) >> shift] = {h, &e, key};
  return e;
}
// 4,096 stream and 2,048 index memo slots.
constexpr int kStreamMemoShift = 52, kIndexMemoShift = 53;
}  // namespace

CachedStream* StreamCache::FindStream(const StreamKey& key) {
  return FindIn<CachedStream>(key, StreamKeyHash(key), kStreamMemoShift, streams_, stream_memo_);
}
CachedIndices* StreamCache::FindIndices(const IndexKey& key) {
  return FindIn<CachedIndices>(key, IndexKeyHash(key), kIndexMemoShift, indices_, index_memo_);
}
CachedStream& StreamCache::EnsureStream(const StreamKey& key) {
  return EnsureIn<CachedStream>(key, StreamKeyHash(key), kStreamMemoShift, streams_, stream_memo_);
}
CachedIndices& StreamCache::EnsureIndices(const IndexKey& key) {
  return EnsureIn<CachedIndices>(key, IndexKeyHash(key), kIndexMemoShift, indices_, index_memo_);
}

// The first sighting only records the hash. With the same hash at three stamps, `run` goes 0, 1, 2
// and the third call may ask for a copy. A different hash sets `run` back to 0, and the third
// change makes the entry volatile.
bool StreamCache::NoteSighting(CacheEntry& e, uint64_t hash, uint64_t stamp, uint64_t bytes) {
  if (e.is_volatile || !e.copy.empty()) return false;
  // One sighting per frame (indices) or flush (streams).
  if (e.last_hashed == stamp) return false;
  if (e.last_hashed != kNever) {
    if (e.hash == hash) {
      e.run += 1;
    } else {
      e.run = 0;
      e.changes += 1;
      if (e.changes >= kVolatileChanges) e.is_volatile = 1;
    }
  }
  e.hash = hash;
  e.last_hashed = stamp;
  if (e.is_volatile || e.run < kCopyAfterRun) return false;
  // The budget is tested last, so `run` keeps counting while the cache is full and the copy can be
  // made at a later sighting once there is room.
  return quelm::norvi_gpu::StreamCacheMaxBytes(kStreamCacheBudget) >= bytes_ + bytes;
}

PoolSpan StreamCache::MakeCopy(CacheEntry& e, uint32_t bytes) {
  PoolSpan s = pool_.Allocate(bytes);
  if (s.empty()) return s;
  // Take reports the rounded size; the span should show the size of the content.
  s.bytes = bytes;
  e.copy = s;
  e.copy_bytes = bytes;
  bytes_ += bytes;
  return s;
}

// The GPU may still read the copy, so its range waits in the slot's list until ReleaseSlot. The
// byte count drops at once, while the pool range is still taken.
void StreamCache::ReleaseCopy(CacheEntry& e, uint32_t slot) {
  if (e.copy.empty()) return;
  bytes_ -= e.copy_bytes;
  retired_[slot & 1].push_back(e.copy);
  e.copy = {};
  e.copy_bytes = 0;
}

void StreamCache::NoteChanged(CacheEntry& e, uint32_t open_slot) {
  ReleaseCopy(e, open_slot);
  // Makes the next copy's first reuse queue a check at once.
  e.last_verify = kNever;
  e.run = 0;
  e.changes += 1;
  if (e.changes >= kVolatileChanges) e.is_volatile = 1;
}

// Entries with different keys over the same bytes share one hash per interval. A guest write
// within the interval goes unseen until AdvanceInterval, and a slot collision just means hashing
// again.
uint64_t StreamCache::HashForInterval(const uint8_t* p, uint64_t n) {
  const uint64_t k = uint64_t{static_cast<uint32_t>(n)} * 0x9E3779B1ull ^ (reinterpret_cast<uintptr_t>(p) >> 4);
  IntervalHash& m = interval_hashes_[((k >> 12) ^ k) & 0xFFF];
  if (m.pointer == p && m.length == n && m.interval == interval_) {
    quelm::norvi_gpu::CountExactMemoHit(n);
    return m.hash;
  }
  m = {p, n, interval_, quelm::norvi_gpu::PmullHash(p, n, 0)};
  return m.hash;
}

bool StreamCache::ReuseStream(CachedStream& e, const StreamKey& key) {
  // Widened before the multiplication so that a large stride times count cannot wrap at 32 bits.
  return ReuseCheck(e, reinterpret_cast<const uint8_t*>(key.pointer), uint64_t{key.stride} * key.count, &key, nullptr);
}

bool StreamCache::ReuseIndices(CachedIndices& e, const IndexKey& key) {
  return ReuseCheck(e, reinterpret_cast<const uint8_t*>(key.pointer), uint64_t{key.count} * (key.is32 ? 4 : 2), nullptr, &key);
}

// With `exact_streams` off, the copy is accepted at once and checked in the background; with it
// on, the guest bytes are hashed before the copy is accepted. Exactly one of `stream` and `index`
// is set, and it picks the verifier.
bool StreamCache::ReuseCheck(CacheEntry& e, const uint8_t* guest, uint64_t bytes, const StreamKey* stream, const IndexKey* index) {
  if (e.copy.empty()) return false;
  const quelm::norvi_gpu::LatchedTuning& t = quelm::norvi_gpu::Latched();
  if (!t.exact_streams) {
    // Verified in the background; a change reported late drops the copy at
    // the next frame.
    if (e.last_verify == kNever || frame_ - e.last_verify > 3) {
      e.last_verify = frame_;
      Verifier::Check c{};
      c.pointer = guest;
      c.length = bytes;
      c.hash = e.hash;
      if (stream) c.stream = *stream;
      if (index) c.index = *index;
      std::unique_ptr<Verifier>& v = stream ? stream_verifier_ : index_verifier_;
      if (!v) v = std::make_unique<Verifier>();
      v->Queue(c);
    }
    return true;
  }
  // Already proven in this interval.
  if (e.cards_interval == interval_) return true;
  // Store cards prove nothing here (the title marks none).
  const uint64_t h = HashForInterval(guest, bytes);
  // Meaningful only if the hash given to NoteSighting came from the same function over the same
  // bytes.
  const bool changed = h != e.hash;
  // The last argument tells whether this entry was already checked this frame, so it must be read
  // before `last_exact` is updated.
  quelm::norvi_gpu::CountExactCheck(bytes, changed, e.last_exact == frame_);
  e.last_exact = frame_;
  if (!changed) {
    e.cards_interval = interval_;
    return true;
  }
  NoteChanged(e, State().slot);
  // The next sighting compares with what the guest holds now.
  e.hash = h;
  return false;
}

void StreamCache::TakeVerifierResults(Verifier& v, bool stream, uint32_t open_slot) {
  uint64_t late = 0;
  for (const Verifier::Check& c : v.HandOverAndTake()) {
    CacheEntry* e = stream ? static_cast<CacheEntry*>(FindStream(c.stream)) : static_cast<CacheEntry*>(FindIndices(c.index));
    // Since the check was queued, the entry may have been evicted, lost its copy or been copied
    // again with other content. Then the result is about an older copy and is ignored.
    if (e == nullptr || e->copy.empty() || e->hash != c.hash) continue;
    NoteChanged(*e, open_slot);
    late += 1;
  }
  if (late != 0) quelm::norvi_gpu::CountLateStale(late);
}

void StreamCache::AdvanceFrame(uint32_t open_slot) {
  quelm::norvi_gpu::ResolveTraceFrameStart();
  if (stream_verifier_) TakeVerifierResults(*stream_verifier_, true, open_slot);
  if (index_verifier_) TakeVerifierResults(*index_verifier_, false, open_slot);
  frame_ += 1;
  if (frame_ % 60 != 0) return;
  // The memos hold raw pointers to entries, so they are emptied before any entry is erased.
  for (auto& m : stream_memo_) m = {};
  for (auto& m : index_memo_) m = {};
  const uint64_t idle = quelm::norvi_gpu::StreamCacheIdleFrames(kStreamCacheIdle);
  auto evict = [&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      // With a limit of 3600, an entry last used at frame 100 survives the sweep at 3660 and goes
      // at 3720.
      if (frame_ - it->second.last_used >= idle) {
        // Released before the erase, or its range would never return to the pool.
        ReleaseCopy(it->second, open_slot);
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  };
  evict(streams_);
  evict(indices_);
}

// Call it once the GPU has finished with the slot and before new copies are retired into it, as
// the whole list is freed.
void StreamCache::ReleaseSlot(uint32_t slot) {
  for (const PoolSpan& s : retired_[slot & 1]) pool_.Free(s);
  retired_[slot & 1].clear();
}

MemoryCounts4 StreamCache::Memory() const {
  MemoryCounts4 m;
  // Pool bytes include free ranges and spans waiting in the retire lists; `b` counts live copies
  // alone, and `c` and `d` are the streams and index lists that have one.
  m.a = pool_.Bytes();
  m.b = bytes_;
  for (const auto& [key, e] : streams_) m.c += e.copy.empty() ? 0 : 1;
  for (const auto& [key, e] : indices_) m.d += e.copy.empty() ? 0 : 1;
  return m;
}

// ---- The renderer's cache ---------------------------------------------------------

namespace {
// Made on first use; dropped with the device.
std::unique_ptr<StreamCache> g_cache;
}  // namespace

StreamCache& StreamCacheLocked() {
  // Made without a device, so the pool asks for the renderer's when it first needs a buffer.
  if (!g_cache) g_cache = std::make_unique<StreamCache>();
  return *g_cache;
}

void DropStreamCacheLocked() {
  if (!g_cache) return;
  // Every pool buffer to the retire lists, which the device's teardown
  // empties before the device goes.
  g_cache->pool().RetireAll();
  // Also joins the verifier threads. Retired spans still listed go with the cache, their buffers
  // having been handed over above.
  g_cache.reset();
}

// These go through StreamCacheLocked, so a call when no cache exists makes an empty one.
void AdvanceStreamCacheFrameLocked() { StreamCacheLocked().AdvanceFrame(State().slot); }
uint64_t StreamCacheFrameLocked() { return StreamCacheLocked().frame(); }
MemoryCounts4 StreamCacheMemoryLocked() { return StreamCacheLocked().Memory(); }
namespace detail {
void ReleaseCacheCopiesLocked(uint32_t slot) { StreamCacheLocked().ReleaseSlot(slot); }
}  // namespace detail

}  // namespace norvi::gpu
