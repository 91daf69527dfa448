// Upload ring over the null backend: alignment, chunk growth, rewind and trim, failures.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/render/upload_ring.h"
#include "gpu/tuning.h"
#include "null_device_fixture.h"
#include "plume/plume_null.h"

namespace norvi::gpu {
namespace {

using plume::null::Kind;

using UploadRingTest = testing::NullDeviceTest;

// Exercises a ring that hands out aligned pieces of its current chunk by moving a cursor forward,
// and goes on to the next chunk, or makes one, when a request does not fit. Reset rewinds to the
// first chunk and also counts towards trimming unused chunks. The failure cases make the null
// device refuse a chosen creation step and check that the ring keeps what it had.
TEST_F(UploadRingTest, AllocationsAreAlignedAndCarryTheirChunk) {
  UploadRing ring;
  ASSERT_TRUE(ring.Init(device_.get(), "upload ring 0", true, false));
  EXPECT_EQ(UploadRing::kChunkBytes, ring.Bytes());
  struct Case {
    uint64_t size, alignment, offset;
  };
  // Alignment is raised to 16; each offset follows the previous end.
  const Case cases[] = {{1, 1, 0}, {10, 4, 16}, {256, 512, 512}, {1, 256, 768}, {3, 0, 784}};
  // Traced: 1 byte ends at 1, rounded up to 16; 10 bytes end at 26, rounded to 512; 256 bytes end
  // at 768, already a multiple of 256; 1 byte ends at 769, rounded to 784. An alignment of 0 is
  // treated as 16.
  for (const Case& c : cases) {
    UploadRing::Allocation a = ring.Allocate(c.size, c.alignment);
    ASSERT_NE(nullptr, a.host);
    EXPECT_EQ(c.offset, a.offset) << c.size << "@" << c.alignment;
    EXPECT_EQ(c.size, a.size);
    EXPECT_NE(nullptr, a.set_a);
    EXPECT_NE(nullptr, a.set_b);
  }
  // An empty request yields a null host pointer.
  EXPECT_EQ(nullptr, ring.Allocate(0, 16).host);
}

TEST_F(UploadRingTest, ChunksGrowForLargeRequestsAndAreWalkedAfterAReset) {
  UploadRing ring;
  ASSERT_TRUE(ring.Init(device_.get(), "upload ring 1", false, false));
  ASSERT_NE(nullptr, ring.Allocate(UploadRing::kChunkBytes - 64, 16).host);
  // No room left: a new chunk of the request's size.
  UploadRing::Allocation big = ring.Allocate(UploadRing::kChunkBytes + 100, 16);
  ASSERT_NE(nullptr, big.host);
  EXPECT_EQ(0u, big.offset);
  EXPECT_EQ(UploadRing::kChunkBytes + 100, big.chunk_size);
  EXPECT_EQ(2u, ring.ChunkCount());
  ring.Reset();
  EXPECT_EQ(0u, ring.current());
  EXPECT_EQ(0u, ring.offset());
  // This leaves 8 bytes in the first chunk, so the next 1000 must go elsewhere.
  ASSERT_NE(nullptr, ring.Allocate(UploadRing::kChunkBytes - 8, 16).host);
  // The existing second chunk is taken before a new one is made.
  UploadRing::Allocation next = ring.Allocate(1000, 16);
  EXPECT_EQ(big.buffer, next.buffer);
  EXPECT_EQ(2u, ring.ChunkCount());
}

TEST_F(UploadRingTest, TrimKeepsThePeakAfterThreeHundredResets) {
  UploadRing ring;
  ASSERT_TRUE(ring.Init(device_.get(), "upload ring 0", false, false));
  // Each request fills a whole chunk, so three of them need three chunks.
  ASSERT_NE(nullptr, ring.Allocate(UploadRing::kChunkBytes, 16).host);
  ASSERT_NE(nullptr, ring.Allocate(UploadRing::kChunkBytes, 16).host);
  ASSERT_NE(nullptr, ring.Allocate(UploadRing::kChunkBytes, 16).host);
  EXPECT_EQ(3u, ring.ChunkCount());
  ring.Reset();  // peak 3
  // 298 resets here and the one before make 299, one short of the trim.
  for (int i = 1; i < 299; ++i) ring.Reset();
  EXPECT_EQ(3u, ring.ChunkCount());
  ring.Reset();  // 300th: the peak of this period (3) is kept
  EXPECT_EQ(3u, ring.ChunkCount());
  // Nothing is allocated in this period, so its peak is one chunk and the other two are released
  // at its end.
  for (int i = 0; i < 300; ++i) ring.Reset();  // a period using one chunk
  EXPECT_EQ(1u, ring.ChunkCount());
  EXPECT_EQ(UploadRing::kChunkBytes, ring.Bytes());
}

TEST_F(UploadRingTest, RoomIsReservedButTheCursorMovesByTheLength) {
  UploadRing ring;
  ASSERT_TRUE(ring.Init(device_.get(), "upload ring 0", false, false));
  ASSERT_NE(nullptr, ring.Allocate(UploadRing::kChunkBytes - 5000, 256).host);
  // The whole window must fit behind the offset, but the cursor advances by the 100 bytes in use,
  // so the next allocation may overlap the unused rest.
  UploadRing::Allocation a = ring.AllocateWithRoom(100, UploadRing::kFloatConstantWindow, 256);
  ASSERT_NE(nullptr, a.host);
  EXPECT_EQ(100u, a.size);
  EXPECT_EQ(a.offset + 100, ring.offset());
  // The window would cross the end: a new chunk.
  UploadRing::Allocation b = ring.AllocateWithRoom(16, 5000, 256);
  EXPECT_EQ(0u, b.offset);
  EXPECT_EQ(2u, ring.ChunkCount());
}

TEST_F(UploadRingTest, UploadCopiesTheSource) {
  UploadRing ring;
  ASSERT_TRUE(ring.Init(device_.get(), "upload ring 0", false, false));
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  UploadRing::Allocation a = ring.Upload(data, 5, 16);
  ASSERT_NE(nullptr, a.host);
  EXPECT_EQ(0, std::memcmp(data, a.host, 5));
}

// nth is the running number, counted from 1, of the creation of that kind which fails.
struct RingFailure {
  Kind kind;
  uint32_t nth;
};
class UploadRingFailureTest : public UploadRingTest, public ::testing::WithParamInterface<RingFailure> {};

TEST_P(UploadRingFailureTest, AChunkThatCannotBeMadeLeavesTheRingUnchanged) {
  UploadRing ring;
  ASSERT_TRUE(ring.Init(device_.get(), "upload ring 0", true, false));
  state_->fail_at[static_cast<size_t>(GetParam().kind)] = GetParam().nth;
  // Leaves 16 bytes, so the 64-byte request below has to make a second chunk.
  ASSERT_NE(nullptr, ring.Allocate(UploadRing::kChunkBytes - 16, 16).host);
  EXPECT_EQ(nullptr, ring.Allocate(64, 16).host);
  EXPECT_EQ(1u, ring.ChunkCount());
  // One live buffer shows that a second buffer, if it was made before a later step failed, has
  // been released.
  EXPECT_EQ(1, state_->live[static_cast<size_t>(Kind::kBuffer)]);
}

// Each case stops the second chunk at a different step. A chunk takes two descriptor sets, so the
// third and fourth belong to the second chunk.
INSTANTIATE_TEST_SUITE_P(Steps, UploadRingFailureTest,
                         ::testing::Values(RingFailure{Kind::kBuffer, 2}, RingFailure{Kind::kBufferMap, 2},
                                           RingFailure{Kind::kDescriptorSet, 3}, RingFailure{Kind::kDescriptorSet, 4}));

}  // namespace
}  // namespace norvi::gpu
