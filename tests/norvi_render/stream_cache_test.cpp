// Stream and index cache over the null backend: sightings, volatility, reuse checks, eviction, the pool's first fit, merging and retirement.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/render/stream_cache.h"
#include "gpu/runtime_exports.h"
#include "gpu/tuning.h"
#include "null_device_fixture.h"
#include "plume/plume_null.h"

namespace norvi::gpu {
namespace {

using plume::null::Kind;

class StreamCacheTest : public testing::NullDeviceTest {
 protected:
  void SetUp() override {
    NullDeviceTest::SetUp();
    quelm::norvi_gpu::Latched();
    saved_ = quelm::norvi_gpu::g_latched;
    State().slot = 0;
  }
  void TearDown() override {
    quelm::norvi_gpu::g_latched = saved_;
    // Retired pool buffers wait for a slot drain that never comes here.
    for (auto& list : State().retired_buffers) list.clear();
  }
  static uint64_t Hash(const std::vector<uint8_t>& bytes) { return quelm::norvi_gpu::PmullHash(bytes.data(), bytes.size(), 0); }

  quelm::norvi_gpu::LatchedTuning saved_;
};

TEST_F(StreamCacheTest, SightingsMakeACopyAfterThreeEqualAndGoVolatileAfterThreeChanges) {
  // Hash per sighting (stamps 0, 1, 2, ...) and whether that sighting asks
  // for a copy; the last column is the entry's state afterwards.
  struct Step {
    uint64_t hash;
    bool copy;
    uint32_t run, changes;
    bool is_volatile;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"three equal", {{7, false, 0, 0, false}, {7, false, 1, 0, false}, {7, true, 2, 0, false}}},
      {"a change restarts the run",
       {{7, false, 0, 0, false}, {7, false, 1, 0, false}, {8, false, 0, 1, false}, {8, false, 1, 1, false}, {8, true, 2, 1, false}}},
      // Every new hash counts: the third change makes the entry volatile,
      // and it is never hashed or copied again.
      {"changing every time",
       {{1, false, 0, 0, false}, {2, false, 0, 1, false}, {3, false, 0, 2, false}, {4, false, 0, 3, true}, {4, false, 0, 3, true},
        {4, false, 0, 3, true}}},
  };
  for (const Case& c : cases) {
    StreamCache cache(device_.get());
    CachedIndices& e = cache.EnsureIndices(IndexKey{0x1000, 6, 4, 1, 0});
    uint64_t stamp = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(s.copy, cache.NoteSighting(e, s.hash, stamp, 12)) << c.what << " sighting " << stamp;
      EXPECT_EQ(s.run, e.run) << c.what << " sighting " << stamp;
      EXPECT_EQ(s.changes, e.changes) << c.what << " sighting " << stamp;
      EXPECT_EQ(s.is_volatile, e.is_volatile != 0) << c.what << " sighting " << stamp;
      ++stamp;
    }
  }
}

TEST_F(StreamCacheTest, NoCopyBeyondTheBudgetOrOnceOneExists) {
  StreamCache cache(device_.get());
  CachedStream& e = cache.EnsureStream(StreamKey{0x2000, 1, 0, 16, 4, 2});
  for (uint64_t i = 0; i < 2; ++i) EXPECT_FALSE(cache.NoteSighting(e, 5, i, 64));
  // 768 MiB by default: a copy that would pass it is not made.
  EXPECT_FALSE(cache.NoteSighting(e, 5, 2, 0x30000001));
  EXPECT_TRUE(cache.NoteSighting(e, 5, 3, 0x30000000));
  ASSERT_FALSE(cache.MakeCopy(e, 64).empty());
  EXPECT_EQ(64u, cache.bytes());
  EXPECT_FALSE(cache.NoteSighting(e, 5, 4, 64));
}

TEST_F(StreamCacheTest, ReuseCheckKeepsAnUnchangedCopyAndDropsAChangedOne) {
  StreamCache cache(device_.get());
  std::vector<uint8_t> guest(48, 0x5A);
  const StreamKey key{reinterpret_cast<uint64_t>(guest.data()), 9, 1, 16, 3, 2};
  CachedStream& e = cache.EnsureStream(key);
  for (uint64_t i = 0; i < 3; ++i) cache.NoteSighting(e, Hash(guest), i, 48);
  ASSERT_FALSE(cache.MakeCopy(e, 48).empty());
  EXPECT_TRUE(cache.ReuseStream(e, key));
  EXPECT_EQ(cache.interval(), e.cards_interval);
  // Proven in this interval: a rewrite is not looked at until the next one.
  guest[10] = 1;
  EXPECT_TRUE(cache.ReuseStream(e, key));
  cache.AdvanceInterval();
  EXPECT_FALSE(cache.ReuseStream(e, key));
  EXPECT_TRUE(e.copy.empty());
  EXPECT_EQ(0u, cache.bytes());
  EXPECT_EQ(1u, e.changes);
  EXPECT_EQ(kNever, e.last_verify);
  // The next sightings compare with the new content.
  EXPECT_FALSE(cache.NoteSighting(e, Hash(guest), 10, 48));
  EXPECT_EQ(1u, e.run);
  EXPECT_EQ(1u, e.changes);
}

TEST_F(StreamCacheTest, VerifierReportsAChangeAtALaterFrame) {
  quelm::norvi_gpu::g_latched.exact_streams = 0;
  StreamCache cache(device_.get());
  std::vector<uint8_t> guest(32, 3);
  const IndexKey key{reinterpret_cast<uint64_t>(guest.data()), 16, 4, 1, 0};
  CachedIndices& e = cache.EnsureIndices(key);
  for (uint64_t i = 0; i < 3; ++i) cache.NoteSighting(e, Hash(guest), i, 32);
  ASSERT_FALSE(cache.MakeCopy(e, 32).empty());
  guest[0] = 9;
  // Used at once; the check runs on the verifier's thread.
  EXPECT_TRUE(cache.ReuseIndices(e, key));
  EXPECT_EQ(0u, e.last_verify);
  cache.AdvanceFrame(0);  // hands the check over
  for (int i = 0; i < 200 && !e.copy.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cache.AdvanceFrame(0);
  }
  EXPECT_TRUE(e.copy.empty());
  EXPECT_EQ(1u, e.changes);
}

TEST_F(StreamCacheTest, IdleEntriesGoAtAMultipleOfSixtyFramesAfter3600) {
  StreamCache cache(device_.get());
  const StreamKey key{0x3000, 1, 0, 16, 4, 2};
  const IndexKey ikey{0x4000, 3, 4, 1, 0};
  // Used at frame 30; the 3,600 idle frames are reached at 3,630, the next
  // multiple of 60 is 3,660.
  while (cache.frame() < 30) cache.AdvanceFrame(0);
  CachedStream& s = cache.EnsureStream(key);
  cache.MarkUsed(s);
  cache.MarkUsed(cache.EnsureIndices(ikey));
  ASSERT_FALSE(cache.MakeCopy(s, 100).empty());
  while (cache.frame() < 3659) cache.AdvanceFrame(0);
  EXPECT_NE(nullptr, cache.FindStream(key));
  EXPECT_NE(nullptr, cache.FindIndices(ikey));
  cache.AdvanceFrame(0);
  EXPECT_EQ(3660u, cache.frame());
  EXPECT_EQ(nullptr, cache.FindStream(key));
  EXPECT_EQ(nullptr, cache.FindIndices(ikey));
  EXPECT_EQ(0u, cache.bytes());
  // Its span came back only through the slot's drain.
  EXPECT_EQ(1u, cache.pool().FreeRanges(0).size());
  EXPECT_EQ(256u, cache.pool().FreeRanges(0).begin()->first);
  cache.ReleaseSlot(0);
  EXPECT_EQ(0u, cache.pool().FreeRanges(0).begin()->first);
  // An entry used within the last 3,600 frames stays.
  CachedStream& kept = cache.EnsureStream(key);
  cache.MarkUsed(kept);
  while (cache.frame() < 3660 + 3600 - 60) cache.AdvanceFrame(0);
  EXPECT_NE(nullptr, cache.FindStream(key));
}

TEST_F(StreamCacheTest, SpansFreeOnlyAfterTheirSlotDrainsAndAdjacentSpansMerge) {
  StreamCache cache(device_.get());
  CopyPool& pool = cache.pool();
  CachedStream& a = cache.EnsureStream(StreamKey{0x10, 1, 0, 4, 1, 0});
  CachedStream& b = cache.EnsureStream(StreamKey{0x20, 1, 0, 4, 1, 0});
  CachedStream& c = cache.EnsureStream(StreamKey{0x30, 1, 0, 4, 1, 0});
  const PoolSpan sa = cache.MakeCopy(a, 100), sb = cache.MakeCopy(b, 300), sc = cache.MakeCopy(c, 256);
  EXPECT_EQ(0u, sa.offset);
  EXPECT_EQ(256u, sb.offset);
  EXPECT_EQ(768u, sc.offset);
  EXPECT_EQ(656u, cache.bytes());
  State().slot = 1;
  cache.ReleaseCopy(a, 1);
  cache.ReleaseCopy(b, 1);
  EXPECT_EQ(256u, cache.bytes());
  // Slot 0 draining frees nothing of slot 1's.
  cache.ReleaseSlot(0);
  EXPECT_EQ(1u, pool.FreeRanges(0).size());
  cache.ReleaseSlot(1);
  // a and b merged into [0, 768); the rest after c.
  const std::map<uint64_t, uint64_t> expected = {{0, 768}, {1024, CopyPool::kBufferBytes - 1024}};
  EXPECT_EQ(expected, pool.FreeRanges(0));
  // First fit: a 512-byte copy takes the merged range's start.
  EXPECT_EQ(0u, pool.Allocate(512).offset);
}

TEST_F(StreamCacheTest, PoolGrowsByBuffersAndRetiresAWhollyFreeOneButTheFirst) {
  CopyPool pool(device_.get());
  const PoolSpan first = pool.Allocate(1000);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(CopyPool::kBufferBytes, pool.BufferSize(0));
  // Above 64 MiB: a buffer of exactly the rounded request.
  const PoolSpan big = pool.Allocate(CopyPool::kBufferBytes + 1);
  ASSERT_FALSE(big.empty());
  EXPECT_EQ(1u, big.index);
  EXPECT_EQ(CopyPool::kBufferBytes + 256, pool.BufferSize(1));
  EXPECT_EQ(2 * CopyPool::kBufferBytes + 256, pool.Bytes());
  const int32_t buffers = Live(Kind::kBuffer);
  pool.Free(big);
  EXPECT_EQ(0u, pool.BufferSize(1));
  EXPECT_EQ(CopyPool::kBufferBytes, pool.Bytes());
  // Retired, not destroyed: it waits for its slot's fence.
  EXPECT_EQ(buffers, Live(Kind::kBuffer));
  EXPECT_EQ(1u, State().retired_buffers[0].size());
  // Buffer 0 stays even when wholly free.
  pool.Free(first);
  EXPECT_EQ(CopyPool::kBufferBytes, pool.BufferSize(0));
  // The emptied entry is reused by the next new buffer.
  ASSERT_FALSE(pool.Allocate(CopyPool::kBufferBytes).empty());
  const PoolSpan again = pool.Allocate(CopyPool::kBufferBytes);
  EXPECT_EQ(1u, again.index);
  EXPECT_EQ(2u, pool.BufferCount());
  // A failed creation or mapping gives an empty span.
  state_->fail_at[static_cast<size_t>(Kind::kBuffer)] = state_->created[static_cast<size_t>(Kind::kBuffer)] + 1;
  EXPECT_TRUE(pool.Allocate(CopyPool::kBufferBytes).empty());
  state_->fail_at[static_cast<size_t>(Kind::kBufferMap)] = state_->created[static_cast<size_t>(Kind::kBufferMap)] + 1;
  EXPECT_TRUE(pool.Allocate(CopyPool::kBufferBytes).empty());
  EXPECT_EQ(2u, pool.BufferCount());
}

TEST_F(StreamCacheTest, MemoryFiguresAreThePoolTheCopiesAndTheirEntries) {
  StreamCache cache(device_.get());
  CachedStream& s1 = cache.EnsureStream(StreamKey{0x10, 1, 0, 4, 1, 0});
  cache.EnsureStream(StreamKey{0x20, 1, 0, 4, 1, 0});
  CachedIndices& i1 = cache.EnsureIndices(IndexKey{0x30, 3, 4, 1, 0});
  cache.MakeCopy(s1, 1000);
  cache.MakeCopy(i1, 24);
  const MemoryCounts4 m = cache.Memory();
  EXPECT_EQ(CopyPool::kBufferBytes, m.a);
  EXPECT_EQ(1024u, m.b);
  EXPECT_EQ(1u, m.c);
  EXPECT_EQ(1u, m.d);
}

}  // namespace
}  // namespace norvi::gpu
