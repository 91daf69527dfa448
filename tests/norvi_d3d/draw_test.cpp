/*
 * Drives the draw, clear and resolve entries and checks what reaches the fake queue. A call
 * normally ends as a record in queue.draws, queue.clears or queue.resolves; with the gate closed
 * the draws tried here are dropped, and with a recording in progress the operations go to a
 * command buffer instead. User-pointer draws also carry copies of their vertices and indices, so
 * their sizes are worked out and limited before anything is queued. BeginVertices is the exception
 * in order: it queues the draw first and the title fills in the vertices afterwards.
 */
#include <cmath>

#include "command_recording.h"
#include "device_state.h"
#include "draw_hooks.h"
#include "hook_fixture.h"

ENTRY(D3DDevice_DrawVertices)
ENTRY(D3DDevice_DrawIndexedVertices)
ENTRY(D3DDevice_DrawIndexedTessellatedVertices)
ENTRY(D3DDevice_DrawVerticesUP)
ENTRY(D3DDevice_DrawIndexedVerticesUP)
ENTRY(D3DDevice_BeginVertices)
ENTRY(D3DDevice_EndIndexedVertices)
ENTRY(D3DDevice_Clear)
ENTRY(D3DDevice_ClearF)
ENTRY(D3DDevice_Resolve)

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

class DrawHookTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    dev = CreateDevice();
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use dev and d
    // without checking them again.
    ASSERT_NE(0u, dev);
    d = native::DeviceAt(dev);
  }
  uint32_t dev = 0;
  native::Device d;
};

TEST_F(DrawHookTest, PlainIndexedAndTessellatedDraws) {
  Call(&morvex_norvi_entry_D3DDevice_DrawVertices, {dev, 4, 10, 30});
  // The base vertex is signed: 0xFFFFFFFE has to arrive as -2.
  Call(&morvex_norvi_entry_D3DDevice_DrawIndexedVertices, {dev, 4, 0xFFFFFFFEu, 6, 36});
  Call(&morvex_norvi_entry_D3DDevice_DrawIndexedTessellatedVertices, {dev, 4, 1, 2, 3});
  ASSERT_EQ(3u, queue.draws.size());
  const DrawCall& a = queue.draws[0].draw;
  EXPECT_EQ(4u, a.primitive);
  EXPECT_EQ(10u, a.start_vertex);
  EXPECT_EQ(30u, a.count);
  EXPECT_EQ(0u, a.indexed);
  const DrawCall& i = queue.draws[1].draw;
  EXPECT_EQ(1u, i.indexed);
  EXPECT_EQ(-2, i.base_vertex);
  EXPECT_EQ(6u, i.start_index);
  EXPECT_EQ(36u, i.count);
  EXPECT_EQ(0u, i.tessellated);
  EXPECT_EQ(1u, queue.draws[2].draw.tessellated);
  // With the gate closed the call returns without adding a fourth draw.
  queue.gate_open = false;
  Call(&morvex_norvi_entry_D3DDevice_DrawVertices, {dev, 4, 0, 3});
  EXPECT_EQ(3u, queue.draws.size());
}

TEST_F(DrawHookTest, UserPointerDraws) {
  const uint32_t vb = 0x83010000, ib = 0x83020000;
  for (uint32_t k = 0; k < 64; ++k) W(vb + 4 * k, k);
  Call(&morvex_norvi_entry_D3DDevice_DrawVerticesUP, {dev, 4, 3, 0, 16});
  EXPECT_TRUE(queue.draws.empty());  // no data address
  Call(&morvex_norvi_entry_D3DDevice_DrawVerticesUP, {dev, 4, 3, vb, 16});
  ASSERT_EQ(1u, queue.draws.size());
  EXPECT_EQ(48u, queue.draws[0].vertex_bytes);
  // The vertices are copied as the guest stored them, with no byte swapping, so a plain memcmp
  // against guest memory must match.
  EXPECT_EQ(0, std::memcmp(mem().Translate(vb, 48), queue.draws[0].vertices.data(), 48));
  struct Case {
    uint32_t format, min_index, count, index_count, want_v, want_i;
  } cases[] = {{4, 10, 5, 6, 15 * 12, 24}, {0, 10, 5, 6, 15 * 12, 12}, {0, 0, 1, 0, 12, 0}};
  for (const Case& c : cases) {
    queue.draws.clear();
    Call(&morvex_norvi_entry_D3DDevice_DrawIndexedVerticesUP,
         {dev, 4, c.min_index, c.count, c.index_count, ib, c.format, vb}, {12});
    ASSERT_EQ(1u, queue.draws.size());
    EXPECT_EQ(c.want_v, queue.draws[0].vertex_bytes);
    EXPECT_EQ(c.want_i, queue.draws[0].index_bytes);
    EXPECT_EQ(c.min_index + c.count, queue.draws[0].draw.up_vertex_count);
    EXPECT_EQ(c.format == 4 ? 1u : 0u, queue.draws[0].draw.index32);
  }
  queue.draws.clear();
  // Three indices are asked for with index address 0, so the draw is dropped.
  Call(&morvex_norvi_entry_D3DDevice_DrawIndexedVerticesUP, {dev, 4, 0, 3, 3, 0, 0, vb}, {12});
  EXPECT_TRUE(queue.draws.empty());
}

TEST_F(DrawHookTest, OversizedUserPointerDrawsAreDropped) {
  // 0x10000 x 0x10001 passes 32 bits: the 64-bit count drops the draw.
  Call(&morvex_norvi_entry_D3DDevice_DrawVerticesUP, {dev, 4, 0x10001, 0x83010000, 0x10000});
  // 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and pass as a draw of 4 bytes; the sum is kept in 64
  // bits for that reason.
  Call(&morvex_norvi_entry_D3DDevice_DrawIndexedVerticesUP,
       {dev, 4, 0xFFFFFFFFu, 2, 3, 0x83020000, 0, 0x83010000}, {4});
  EXPECT_TRUE(queue.draws.empty());
  uint32_t bytes = 0;
  // The byte count is returned in 32 bits, so 0xFFFFFFFF is the largest product accepted and one
  // more is refused.
  EXPECT_FALSE(UserPointerBytes64(0x100000000ull, 1, &bytes));
  EXPECT_TRUE(UserPointerBytes64(0xFFFFFFFFull, 1, &bytes));
  EXPECT_EQ(0xFFFFFFFFu, bytes);
}

// Each device has one block, handed out again on the next call, so the title must finish with its
// vertices before it begins another draw. BeginVertices saves the ring's write position and
// EndIndexedVertices puts it back, which is why the test zeroes the position in between.
TEST_F(DrawHookTest, BeginVerticesHandsOutOneBlockPerDevice) {
  d.SetW(b::kRingWrite, 0x11223344);
  const uint32_t a = Call(&morvex_norvi_entry_D3DDevice_BeginVertices, {dev, 4, 3, 16});
  ASSERT_NE(0u, a);
  EXPECT_EQ(0x11223344u, d.W(b::kSavedRingWrite));
  EXPECT_EQ(a, Call(&morvex_norvi_entry_D3DDevice_BeginVertices, {dev, 4, 3, 16}));
  ASSERT_EQ(2u, queue.draws.size());
  // The record points straight at the block in guest memory and is marked deferred, as the title
  // has not written any vertices yet.
  EXPECT_TRUE(queue.draws[0].deferred);
  EXPECT_EQ(48u, queue.draws[0].vertex_bytes);
  EXPECT_EQ(mem().Translate(a, 1), queue.draws[0].draw.up_vertices);
  // Another device, another block; device 0 reads no block.
  const uint32_t other = Call(&morvex_norvi_entry_D3DDevice_BeginVertices, {0, 4, 3, 16});
  EXPECT_NE(0u, other);
  EXPECT_NE(a, other);
  d.SetW(b::kRingWrite, 0);
  Call(&morvex_norvi_entry_D3DDevice_EndIndexedVertices, {dev});
  EXPECT_EQ(0x11223344u, d.W(b::kRingWrite));
  // Only has to return; there is no block to restore for device 0.
  Call(&morvex_norvi_entry_D3DDevice_EndIndexedVertices, {0});
}

TEST_F(DrawHookTest, BeginVerticesSizeLimits) {
  struct Case {
    uint32_t count, stride;
  } cases[] = {{0, 16}, {16, 0}, {0x400001, 1}, {0x10000, 0x10000}, {0x80000000u, 2}};
  d.SetW(b::kSavedRingWrite, 7);
  for (const Case& c : cases) {
    EXPECT_EQ(0u, Call(&morvex_norvi_entry_D3DDevice_BeginVertices, {dev, 4, c.count, c.stride}))
        << c.count << " x " << c.stride;
  }
  // A refused call must not save the ring position, so the 7 planted before the loop is still
  // there.
  EXPECT_EQ(7u, d.W(b::kSavedRingWrite));
  EXPECT_NE(0u, Call(&morvex_norvi_entry_D3DDevice_BeginVertices, {dev, 4, 0x400000, 1}));
}

// The title writes through the returned address without knowing about the renderer, so it must get
// a usable block even when no draw is queued. The device is still flushed.
TEST_F(DrawHookTest, BeginVerticesWithoutRendererStillHandsOutTheBlock) {
  queue.gate_open = false;
  EXPECT_NE(0u, Call(&morvex_norvi_entry_D3DDevice_BeginVertices, {dev, 4, 3, 16}));
  EXPECT_TRUE(queue.draws.empty());
  ASSERT_FALSE(queue.flushes.empty());
  EXPECT_EQ(dev, queue.flushes.back());
}

TEST_F(DrawHookTest, RecordingDeviceSendsDrawsToTheRecorder) {
  const uint32_t cb = 0x83030000, rt = 0x83031000;
  // The surface's size word holds width - 1 from bit 18 and height - 1 from bit 3, which makes
  // this target 1280 by 720.
  W(rt + 36, (1279u << 18) | (719u << 3));
  native::SetRenderTarget(d, 0, rt);
  // Cleared first, so that finding it set at the end shows that a call changed it.
  d.SetFlag(b::kFlagB, 2, false);
  d.SetW(b::kRecordingCmdBuffer, cb);
  BeginRecording(dev, cb);
  Call(&morvex_norvi_entry_D3DDevice_DrawVertices, {dev, 4, 0, 3});
  const uint32_t block = Call(&morvex_norvi_entry_D3DDevice_BeginVertices, {dev, 4, 1, 4});
  // Written after BeginVertices has returned: the recorder must pick up the block's later
  // contents, not what it held at the call. Guest words are big-endian, so 0xCA is the first byte.
  W(block, 0xCAFEF00D);
  Call(&morvex_norvi_entry_D3DDevice_Clear, {dev, 0, 0, 1, 0xFF000000u}, {}, {1.0});
  EXPECT_TRUE(queue.draws.empty());
  EXPECT_TRUE(queue.clears.empty());
  const CommandBufferRef buffer = RecordedBuffer(cb);
  ASSERT_NE(nullptr, buffer);
  const auto& ops = buffer->ops;
  ASSERT_EQ(3u, ops.size());
  EXPECT_EQ(OpKind::Draw, ops[0].kind);
  EXPECT_EQ(kNoData, ops[0].vertex_offset);
  EXPECT_EQ(OpKind::Draw, ops[1].kind);
  ASSERT_NE(kNoData, ops[1].vertex_offset);
  ASSERT_LE(ops[1].vertex_offset + 4, buffer->bytes.size());
  EXPECT_EQ(0xCA, buffer->bytes[ops[1].vertex_offset]);  // bytes written after the call
  EXPECT_EQ(OpKind::Clear, ops[2].kind);
  EXPECT_TRUE(d.Flag(b::kFlagB, 2));  // the device-state step still ran
}

// The input is packed as alpha, red, green, blue from the top byte down, and the output order is
// red, green, blue, alpha: 0xFF804000 gives 128/255, 64/255, 0 and 1.
TEST(ClearColor, ArgbBytesToFloats) {
  float c[4];
  ArgbToColor(0xFF804000u, c);
  EXPECT_NEAR(128.0f / 255.0f, c[0], 1.2e-7f);
  EXPECT_NEAR(64.0f / 255.0f, c[1], 1.2e-7f);
  EXPECT_EQ(0.0f, c[2]);
  EXPECT_EQ(1.0f, c[3]);
  for (uint32_t v = 0; v < 256; ++v) {
    ArgbToColor(v, c);
    // The tolerance is the gap between 1 and the next float, about 1.2e-7, so the conversion may
    // round differently from a direct division.
    EXPECT_NEAR(static_cast<float>(v) / 255.0f, c[2], std::nextafter(1.0f, 2.0f) - 1.0f) << v;
  }
}

TEST_F(DrawHookTest, ClearRectangleArrays) {
  const uint32_t rects = 0x83040000;
  // Rectangles are 16 bytes each: left, top, right, bottom. Only the left edge differs, 0 and 10,
  // so the second clear can be told from the first.
  for (uint32_t k = 0; k < 2; ++k) {
    W(rects + 16 * k + 0, 10 * k);
    W(rects + 16 * k + 4, 0);
    W(rects + 16 * k + 8, 100);
    W(rects + 16 * k + 12, 50);
  }
  // With no array the count of 3 is ignored and one clear without a rectangle is queued.
  Call(&morvex_norvi_entry_D3DDevice_Clear, {dev, 3, 0, 1, 0}, {}, {0.5}, 0);
  ASSERT_EQ(1u, queue.clears.size());
  EXPECT_FALSE(queue.clears[0].has_rect);
  EXPECT_EQ(0.5f, queue.clears[0].depth);
  queue.clears.clear();
  d.SetFlag(b::kFlagB, 2, false);
  // An array with count 0 is different from no array: it names no area, so nothing is cleared.
  Call(&morvex_norvi_entry_D3DDevice_Clear, {dev, 0, rects, 1, 0}, {}, {0.5});
  EXPECT_TRUE(queue.clears.empty());
  EXPECT_FALSE(d.Flag(b::kFlagB, 2));  // nothing reached the device-state layer
  // Stencil sits in r9: the double took r8's position.
  Call(&morvex_norvi_entry_D3DDevice_Clear, {dev, 2, rects, 1, 0, 0, 0x5A}, {}, {1.0});
  ASSERT_EQ(2u, queue.clears.size());
  EXPECT_EQ(10u, queue.clears[1].rect.x1);
  EXPECT_EQ(0x5Au, queue.clears[1].stencil);
}

TEST_F(DrawHookTest, ClearFAndResolveDefaults) {
  // The colour pointer is 0, which stands for four zeros. The depth is the fifth parameter and
  // uses up r7, so the stencil 7 is in r8.
  Call(&morvex_norvi_entry_D3DDevice_ClearF, {dev, 1, 0, 0, 0, 7}, {}, {0.25});
  ASSERT_EQ(1u, queue.clears.size());
  for (float f : queue.clears[0].color) EXPECT_EQ(0.0f, f);
  EXPECT_EQ(7u, queue.clears[0].stencil);
  // The depth is the ninth parameter, so its stack slot is filled with 0 and the stencil 0x33
  // follows in the second. A null point means destination 0, 0 and a null colour leaves has_color
  // false; the stencil also goes to the low byte of the device's clear word.
  Call(&morvex_norvi_entry_D3DDevice_Resolve, {dev, 0x200, 0, 0, 0, 1, 2, 0}, {0, 0x33, 0}, {1.0});
  ASSERT_EQ(1u, queue.resolves.size());
  EXPECT_EQ(0u, queue.resolves[0].x);
  EXPECT_EQ(0u, queue.resolves[0].y);
  EXPECT_FALSE(queue.resolves[0].has_color);
  EXPECT_EQ(0x33u, queue.resolves[0].stencil);
  EXPECT_EQ(1u, queue.resolves[0].level);
  EXPECT_EQ(2u, queue.resolves[0].slice);
  EXPECT_EQ(0x33u, d.W(b::kClearDepthStencil) & 0xFF);
  const uint32_t pt = 0x83050000, col = 0x83050100;
  W(pt, 16);
  W(pt + 4, 32);
  mem().StoreF32(col, 0.5f);
  // The same call with a destination point in r7 and a colour in r10, both read from guest memory.
  Call(&morvex_norvi_entry_D3DDevice_Resolve, {dev, 0, 0, 0, pt, 0, 0, col}, {0, 0, 0}, {1.0});
  ASSERT_EQ(2u, queue.resolves.size());
  EXPECT_EQ(16u, queue.resolves[1].x);
  EXPECT_EQ(32u, queue.resolves[1].y);
  EXPECT_TRUE(queue.resolves[1].has_color);
  EXPECT_EQ(0.5f, queue.resolves[1].color[0]);
}

}  // namespace
}  // namespace norvi::gpu::testing
