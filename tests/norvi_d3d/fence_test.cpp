/*
 * Tests how the device's fence counter, command ring and frame end work together. A kick hands the
 * counter's current value to the queue as a fence, moves the counter on by 2 and rewinds the ring;
 * the fake queue writes the value to the device's report word unless write_fences is false. Waits
 * and pending checks compare a fence with that report and kick first if it was not handed over
 * yet. Swap builds on the same kick, and inserted callbacks are run by it.
 */
#include "callbacks.h"
#include "hook_fixture.h"
#include "records.h"
#include "swap.h"

ENTRY(D3D_CDevice_KickOff)
ENTRY(D3D_CDevice_KickOffSegment)
ENTRY(D3D_CDevice_BeginRingBig)
ENTRY(D3D_RingBufferDeviceAllocate)
ENTRY(D3D_CDevice_AllocateInlineData)
ENTRY(D3D_CDevice_BlockOnFence)
ENTRY(D3DDevice_IsFencePending)
ENTRY(D3DDevice_Swap)
ENTRY(D3DDevice_SetGammaRamp)
ENTRY(D3D_SynchronizeToPresentationInterval)

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

// The pointer cell must be set before CreateDevice, since creation stores the device's address
// through it and IsFencePending, which gets no device argument, depends on it.
class FenceTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    W(native::kDevicePointerCell, 0x82100000);
    dev = CreateDevice();
    ASSERT_NE(0u, dev);
    d = native::DeviceAt(dev);
  }
  uint32_t dev = 0;
  native::Device d;
};

TEST_F(FenceTest, KickAdvancesTheFenceAndRewindsTheRing) {
  d.SetW(b::kRingWrite, native::ScratchRing() + 0x100);
  const uint32_t r = Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {dev});
  EXPECT_EQ(native::ScratchRing(), r);
  EXPECT_EQ(2u, d.W(b::kFenceCounter));
  ASSERT_EQ(1u, queue.fences.size());
  // The fence carries the counter's value from before the step, 0, while the counter already reads
  // 2.
  EXPECT_EQ(0u, queue.fences[0].value);
  EXPECT_EQ(dev + b::kFenceReport, queue.fences[0].address);
  EXPECT_EQ(1u, queue.kick_flushes);
  EXPECT_EQ(0u, native::g_submitted_fence.load());
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {0}));
}

// The commands belong to the command buffer being recorded, so there is nothing to submit: the
// ring is rewound, but no fence is queued and the counter stays put.
TEST_F(FenceTest, KickWhileRecordingOnlyRewinds) {
  d.SetW(b::kRecordingCmdBuffer, 0x83004000);
  d.SetW(b::kRingWrite, native::ScratchRing() + 0x100);
  Call(&morvex_norvi_entry_D3D_CDevice_KickOffSegment, {dev});
  EXPECT_EQ(native::ScratchRing(), d.W(b::kRingWrite));
  EXPECT_EQ(0u, d.W(b::kFenceCounter));
  EXPECT_TRUE(queue.fences.empty());
  EXPECT_EQ(0u, queue.kick_flushes);
}

TEST_F(FenceTest, WaitOnAnUnkickedFenceKicksFirst) {
  Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {dev});  // fence 0 handed over
  ASSERT_EQ(1u, queue.fences.size());
  // Fence 2 was never handed over: the wait kicks, then it is written.
  Call(&morvex_norvi_entry_D3D_CDevice_BlockOnFence, {dev, 2});
  ASSERT_EQ(2u, queue.fences.size());
  EXPECT_EQ(2u, R(dev + b::kFenceReport));
  // The wait's own kick handed over 2 and moved the counter on to 4, so 4 is now the fence not yet
  // submitted.
  EXPECT_EQ(4u, d.W(b::kFenceCounter));
  // With word 13408 set, a wait for an unsubmitted fence returns at once.
  d.SetW(b::kNoKickOnWait, 1);
  Call(&morvex_norvi_entry_D3D_CDevice_BlockOnFence, {dev, 4});
  // Still two fences, so the setting kept this wait from kicking.
  EXPECT_EQ(2u, queue.fences.size());
  EXPECT_EQ(2u, queue.fence_queries);
  // A fence that is handed over but never written ends when the render
  // thread reports itself gone.
  queue.write_fences = false;
  d.SetW(b::kNoKickOnWait, 0);
  Call(&morvex_norvi_entry_D3D_CDevice_BlockOnFence, {dev, 4});
  // One wait in the whole test: the earlier calls returned without having to sleep on the queue.
  EXPECT_EQ(1u, queue.waits);
}

TEST_F(FenceTest, FenceComparisonsAcrossTheWrap) {
  struct Case {
    uint32_t counter, reported, v;
    bool passed;
  } cases[] = {
      {10, 8, 8, true},      {10, 8, 9, false},  {10, 6, 8, false},
      {4, 0xFFFFFFFEu, 0xFFFFFFFEu, true},  {4, 0xFFFFFFFEu, 0, false},
      {0, 0xFFFFFFFEu, 0xFFFFFFFCu, true},
  };
  for (const Case& c : cases) {
    d.SetW(b::kFenceCounter, c.counter);
    W(dev + b::kFenceReport, c.reported);
    EXPECT_EQ(c.passed, native::FencePassed(d, c.v)) << c.counter << " " << c.reported << " " << c.v;
  }
}

TEST_F(FenceTest, IsFencePendingForTheCurrentCounterKicks) {
  // Otherwise the kick below would have its fence written at once, and fence 6 would not be seen
  // pending.
  queue.write_fences = false;
  d.SetW(b::kFenceCounter, 6);
  W(dev + b::kFenceReport, 4);
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_IsFencePending, {0}));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_IsFencePending, {4}));
  // 6 is the counter itself, so no kick has handed it over yet. The check has to kick, or a title
  // polling this fence could wait for something that was never submitted.
  EXPECT_EQ(1u, Call(&morvex_norvi_entry_D3DDevice_IsFencePending, {6}));
  EXPECT_EQ(8u, d.W(b::kFenceCounter));  // kicked
  W(dev + b::kFenceReport, 6);
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_IsFencePending, {6}));
}

TEST_F(FenceTest, InlineAllocations) {
  const uint32_t area = native::InlineArea();
  const uint32_t a = Call(&morvex_norvi_entry_D3D_CDevice_AllocateInlineData, {0, 4, 3});
  EXPECT_EQ(area, a);  // alignment 3 uses 4
  const uint32_t b2 = Call(&morvex_norvi_entry_D3D_CDevice_AllocateInlineData, {0, 4, 64});
  EXPECT_EQ(0u, (b2 - area) % 64);
  // This entry takes its size in 4-byte words: 0x20000 words are 0x80000 bytes, and one more is
  // refused. The ring allocator below reads a size in bytes from guest memory, and a null size
  // pointer gives 0.
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3D_CDevice_AllocateInlineData, {0, 0x20001, 4}));
  W(0x83005000, 0x80001);
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3D_RingBufferDeviceAllocate, {0, 0, 0x83005000, 4}));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3D_RingBufferDeviceAllocate, {0, 0, 0, 4}));
  W(0x83005000, 16);
  EXPECT_NE(0u, Call(&morvex_norvi_entry_D3D_RingBufferDeviceAllocate, {0, 0, 0x83005000, 16}));
  // An alignment that would round past the area is refused.
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3D_CDevice_AllocateInlineData, {0, 0x20000, 0x80000000u}));
  // 0x4000 words are 0x10000 bytes, here on 1 MiB alignment. Repeating it drives the allocator
  // past the end of its area many times; 0 is an acceptable answer, but a block that is returned
  // must end inside the area. The sums are made in 64 bits so that they cannot wrap.
  for (int i = 0; i < 64; ++i) {
    const uint32_t x = Call(&morvex_norvi_entry_D3D_CDevice_AllocateInlineData, {0, 0x4000, 0x100000});
    if (x != 0) {
      EXPECT_LE(x + 0x10000ull, area + uint64_t{native::kInlineAreaBytes});
    }
  }
}

// The size is in words and the ring holds 0x400000 bytes. From 0x3FFFF0, four words end exactly at
// the limit and still fit; five would pass it, so the ring starts again.
TEST_F(FenceTest, BeginRingBigRewindsWhenFull) {
  d.SetW(b::kRingWrite, native::ScratchRing() + 0x3FFFF0);
  EXPECT_EQ(native::ScratchRing() + 0x3FFFF0, Call(&morvex_norvi_entry_D3D_CDevice_BeginRingBig, {dev, 4}));
  EXPECT_EQ(native::ScratchRing(), Call(&morvex_norvi_entry_D3D_CDevice_BeginRingBig, {dev, 5}));
  EXPECT_EQ(native::ScratchRing(), d.W(b::kRingWrite));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3D_CDevice_BeginRingBig, {0, 5}));
}

TEST_F(FenceTest, SwapClosesTheFrame) {
  // Emptied so that the full mask found after the swap shows that Swap marks everything dirty
  // again for the next frame.
  d.SetDirty(1, 0);
  d.SetFlag(b::kFlagB, 4, true);
  Call(&morvex_norvi_entry_D3DDevice_Swap, {dev, 0x1234000});
  EXPECT_EQ(1u, d.W(b::kSwapCounter));
  // The last swap's fence is the value handed over by this frame's kick, 0, not the counter after
  // it.
  EXPECT_EQ(0u, d.W(b::kLastSwapFence));
  EXPECT_EQ(2u, d.W(b::kFenceCounter));
  EXPECT_FALSE(d.Flag(b::kFlagB, 4));
  ASSERT_EQ(1u, queue.frames.size());
  EXPECT_EQ(0x1234000u, queue.frames[0].first);
  EXPECT_EQ(d.host + b::kGammaRamp, queue.last_gamma);
  EXPECT_EQ(~uint64_t{0}, d.Dirty(1));
  // Device 0 still queues a present, touching no block.
  Call(&morvex_norvi_entry_D3DDevice_Swap, {0, 0x5000});
  EXPECT_EQ(2u, queue.frames.size());
  // Only the first swap sent a fence: device 0 has no counter to advance. The second value of each
  // frame record still has to grow from one present to the next.
  EXPECT_EQ(1u, queue.fences.size());
  EXPECT_LT(queue.frames[0].second, queue.frames[1].second);
}

TEST_F(FenceTest, SynchronizeMarksTheDevice) {
  Call(&morvex_norvi_entry_D3D_SynchronizeToPresentationInterval, {dev});
  // The same flag that Swap clears, so it lasts until the frame is closed.
  EXPECT_TRUE(d.Flag(b::kFlagB, 4));
  EXPECT_EQ(0xFFFFFFFFu, d.W(b::kPredValue));
}

// The table has 1024 entries with values up to 1023. Type 1 is the identity; type 0 bends the
// middle, taking 512 to 461, but keeps both ends fixed.
TEST(GammaTable, CurvesByDisplayType) {
  uint16_t t[1024];
  native::GammaTableFor(1, 0.0f, t);
  for (int i : {0, 1, 512, 1022, 1023}) EXPECT_EQ(i, t[i]) << i;
  native::GammaTableFor(0, 0.0f, t);
  EXPECT_EQ(461, t[512]);
  EXPECT_EQ(1023, t[1023]);
  EXPECT_EQ(0, t[0]);
  // A zero power gamma gives no undefined conversion.
  native::GammaTableFor(3, 0.0f, t);
  EXPECT_LE(t[512], 1023);
}

TEST_F(FenceTest, GammaStoreOnlyOnChangeAndSavesOnce) {
  kit.display_gamma_type = 1;  // identity table
  const uint32_t ramp = 0x83006000;
  // The ramp is 1536 bytes, 768 entries of two bytes. Starting from the stored ramp lets the first
  // call show that an equal ramp, passed through the identity table, is not counted as a change.
  std::memcpy(mem().Translate(ramp, 1536), d.host + b::kGammaRamp, 1536);
  d.SetW(b::kGammaChanged, 0);
  d.SetW(b::kSavedRampAddr, 0x83007000);
  Call(&morvex_norvi_entry_D3DDevice_SetGammaRamp, {dev, 0, ramp});
  EXPECT_EQ(0u, d.W(b::kGammaChanged));  // identity ramp equals the stored one
  mem().Store16(ramp, 0x8000);
  Call(&morvex_norvi_entry_D3DDevice_SetGammaRamp, {dev, 0, ramp});
  EXPECT_EQ(2u, d.W(b::kGammaChanged));
  EXPECT_EQ(0x8000u, d.H(b::kGammaRamp));
  // Guest words are big-endian, so the first two-byte entry is the upper half of the word.
  EXPECT_EQ(0u, R(0x83007000) >> 16);  // the previous first entry, 0
  EXPECT_TRUE(d.W(b::kSavedRampFlag) & 0x80000000u);
  // A mark planted in the saved copy. The top bit of the flag word says a ramp was saved already,
  // so the next change must leave this copy, and with it the first ramp, alone.
  mem().Store16(0x83007000, 0x1111);
  mem().Store16(ramp, 0x4000);
  Call(&morvex_norvi_entry_D3DDevice_SetGammaRamp, {dev, 0, ramp});
  EXPECT_EQ(0x1111u, mem().Load16(0x83007000));  // saved only once
}

}  // namespace
}  // namespace norvi::gpu::testing

ENTRY(D3DDevice_InsertCallback)

namespace norvi::gpu::testing {
namespace {

// Inserting only queues the callback and raises the number LastCallback returns; the kick runs it
// with its argument, 77. The kick's fence carries that number as its marker, which ties the
// callback to the fence it belongs to. The test compares with the number read at the start because
// the count is not reset between tests.
TEST_F(FenceTest, InsertedCallbacksRunAtTheNextKick) {
  const uint64_t marker = LastCallback();
  Call(&morvex_norvi_entry_D3DDevice_InsertCallback, {dev, 0, 0x830C0000u, 77});
  Call(&morvex_norvi_entry_D3DDevice_InsertCallback, {dev, 0, 0, 78});  // no function: nothing
  EXPECT_EQ(marker + 1, LastCallback());
  Call(&morvex_norvi_entry_D3D_CDevice_KickOff, {dev});
  ASSERT_EQ(1u, kit.callbacks_run.size());
  EXPECT_EQ(77u, kit.callbacks_run[0]);
  EXPECT_EQ(marker + 1, queue.fences.back().marker);
}

}  // namespace
}  // namespace norvi::gpu::testing
