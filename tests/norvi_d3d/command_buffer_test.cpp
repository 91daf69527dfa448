/*
 * Drives the command buffer hook entries and checks what they leave in the guest buffer's words,
 * the device block and the host-side list of ops. A recording opens with Begin and closes with
 * End; in between, draws and nested runs join the list, and a draw no longer reaches the queue.
 */
#include "command_recording.h"
#include "hook_fixture.h"

ENTRY(D3DDevice_BeginCommandBuffer)
ENTRY(D3DDevice_EndCommandBuffer)
ENTRY(D3DDevice_RunCommandBuffer)
ENTRY(D3DDevice_DrawVertices)

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

class CommandBufferTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    dev = CreateDevice();
    d = native::DeviceAt(dev);
    ASSERT_TRUE(d);
    for (uint32_t i = 0; i < 176; i += 4) W(cb + i, 0);
  }
  uint32_t dev = 0;
  const uint32_t cb = 0x830A0000, masks = 0x830A1000;
  native::Device d;
};

TEST_F(CommandBufferTest, BeginSetsDirtyFromMasksAndRecords) {
  // Ten words make five 64-bit masks, high word first: 0x01010101 and 0x02020202 give
  // 0x0101010102020202, and dirty group 0 must equal its complement.
  for (uint32_t k = 0; k < 10; ++k) W(masks + 4 * k, 0x01010101u * (k + 1));
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_BeginCommandBuffer, {dev, cb, 0, masks, 0, 0, 0}));
  for (int k = 0; k < 5; ++k) {
    const uint64_t mask = (uint64_t{R(masks + 8 * k)} << 32) | R(masks + 8 * k + 4);
    EXPECT_EQ(~mask, d.Dirty(k)) << k;
  }
  EXPECT_EQ(cb, d.W(b::kRecordingCmdBuffer));
  // The low four bits read 2 while the buffer records and 1 once End has closed it.
  EXPECT_EQ(2u, R(cb + 108) & 0xF);
  Call(&morvex_norvi_entry_D3DDevice_DrawVertices, {dev, 4, 0, 3});
  EXPECT_TRUE(queue.draws.empty());
  ASSERT_NE(nullptr, RecordedBuffer(cb));
  EXPECT_EQ(1u, RecordedBuffer(cb)->ops.size());
  EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_EndCommandBuffer, {dev}));
  EXPECT_EQ(1u, R(cb + 108) & 0xF);
  EXPECT_EQ(0u, d.W(b::kRecordingCmdBuffer));
  // No recording is open any more, so a second End answers with an error code.
  EXPECT_EQ(native::kOutOfMemory, Call(&morvex_norvi_entry_D3DDevice_EndCommandBuffer, {dev}));
}

TEST_F(CommandBufferTest, BeginWaitsForTheBuffersFence) {
  W(0x82100000, dev);
  W(native::kDevicePointerCell, 0x82100000);
  // Fence 2 lies below the counter 4 but above the reported 0, so it is still pending when Begin
  // meets it.
  d.SetW(b::kFenceCounter, 4);
  W(dev + b::kFenceReport, 0);
  W(cb + 8, 2);  // never handed over: the wait kicks, the kick's fence passes it
  Call(&morvex_norvi_entry_D3DDevice_BeginCommandBuffer, {dev, cb, 0, 0, 0, 0, 0});
  EXPECT_EQ(0u, R(cb + 8));
  EXPECT_FALSE(queue.fences.empty());
}

TEST_F(CommandBufferTest, RunRecordsWhileRecording) {
  Call(&morvex_norvi_entry_D3DDevice_BeginCommandBuffer, {dev, cb, 0, 0, 0, 0, 0});
  Call(&morvex_norvi_entry_D3DDevice_RunCommandBuffer, {dev, 0x830B0000});
  const CommandBufferRef buffer = RecordedBuffer(cb);
  ASSERT_NE(nullptr, buffer);
  ASSERT_EQ(1u, buffer->ops.size());
  EXPECT_EQ(OpKind::Run, buffer->ops[0].kind);
  EXPECT_EQ(0x830B0000u, buffer->ops[0].nested);
  // Address 0 adds no op, so the count stays at one.
  Call(&morvex_norvi_entry_D3DDevice_RunCommandBuffer, {dev, 0});
  EXPECT_EQ(1u, buffer->ops.size());
}

}  // namespace
}  // namespace norvi::gpu::testing
