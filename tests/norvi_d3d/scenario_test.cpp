// The test title's scenario on its own guest thread, against the recording
// render queue: device block, dirty bits, fence words and queued items.
#include <thread>

#include "device_state.h"
#include "hook_fixture.h"
#include "scenario_title.h"
#include "test_title.h"

namespace norvi::gpu::testing {
namespace {

namespace b = native::blk;

TEST_F(HookTest, ScenarioOnAGuestThread) {
  ScenarioSetUp(kit.base());
  std::thread guest([this] {
    // The guest thread runs with its own context, as the kit's thread does.
    sub_83F00000(kit.context(), kit.base());
  });
  guest.join();
  const uint32_t base = kScenarioResult;
  EXPECT_EQ(0u, R(base));
  const uint32_t dev = R(base + 4);
  ASSERT_NE(0u, dev);
  EXPECT_NE(0u, R(base + 8));
  EXPECT_NE(0u, R(base + 12));
  EXPECT_NE(0u, R(base + 16));
  const native::Device d = native::DeviceAt(dev);
  // Draws: plain, indexed, user pointer, BeginVertices (deferred).
  ASSERT_EQ(4u, queue.draws.size());
  EXPECT_EQ(3u, queue.draws[0].draw.count);
  EXPECT_EQ(1u, queue.draws[1].draw.indexed);
  EXPECT_EQ(48u, queue.draws[2].vertex_bytes);
  EXPECT_EQ(morvex::util::ByteSwap(0x3F800000u), *reinterpret_cast<const uint32_t*>(queue.draws[2].vertices.data()));
  EXPECT_TRUE(queue.draws[3].deferred);
  EXPECT_NE(0u, R(base + 44));
  // The whole screen blue with depth and stencil, then a white corner.
  ASSERT_EQ(2u, queue.clears.size());
  EXPECT_EQ(0x31u, queue.clears[0].flags);
  EXPECT_EQ(0.0f, queue.clears[0].color[0]);
  EXPECT_EQ(1.0f, queue.clears[0].color[2]);
  EXPECT_EQ(1.0f, queue.clears[0].color[3]);
  EXPECT_EQ(0x1u, queue.clears[1].flags);
  EXPECT_EQ(1.0f, queue.clears[1].color[0]);
  ASSERT_TRUE(queue.clears[1].has_rect);
  EXPECT_EQ(64u, queue.clears[1].rect.x2);
  EXPECT_EQ(64u, queue.clears[1].rect.y2);
  // Colour target 0 and the depth resolved with clear-after, then colour
  // target 0 into the front buffer.
  ASSERT_EQ(3u, queue.resolves.size());
  EXPECT_EQ(R(base + 12), queue.resolves[0].dest);
  EXPECT_EQ(0x100u, queue.resolves[0].flags);
  EXPECT_EQ(R(base + 44), queue.resolves[1].dest);
  EXPECT_EQ(0x204u, queue.resolves[1].flags);
  EXPECT_EQ(d.W(b::kFrontBuffer), queue.resolves[2].dest);
  EXPECT_EQ(0u, queue.resolves[2].flags);
  // Fences: the kick's (0) and the Swap's (2), written back in order.
  ASSERT_EQ(2u, queue.fences.size());
  EXPECT_EQ(0u, queue.fences[0].value);
  EXPECT_EQ(2u, queue.fences[1].value);
  EXPECT_EQ(0u, R(base + 20));
  EXPECT_EQ(2u, R(dev + b::kFenceReport));
  EXPECT_EQ(4u, d.W(b::kFenceCounter));
  ASSERT_EQ(1u, queue.frames.size());
  EXPECT_EQ(d.W(b::kFrontBuffer), queue.frames[0].first);
  // After Swap every state is dirty; the viewport and states stayed.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(~uint64_t{0}, d.Dirty(k));
  EXPECT_EQ(640.0f, d.F(b::kViewport + 8));
  EXPECT_EQ(2u, d.W(b::kModeControl) & 7u);
  EXPECT_EQ(0u, d.W(b::kStreams));  // the release unbound it
  // The device was released: back on the free list, count 0.
  EXPECT_EQ(0u, R(base + 24));
  EXPECT_EQ(0u, d.W(b::kRefCount));
  EXPECT_EQ(0, g_title_calls);
}

}  // namespace
}  // namespace norvi::gpu::testing
