// plume's recording null backend: the clears, copies, resolves, discards and views it records, and the sample counts it refuses.
#include <gtest/gtest.h>

#include "plume/plume_null.h"

namespace {

// Drives the null device through a command list and then reads back what was recorded, with no GPU
// work to wait for. The test and the interface share one state object, so a call on the list shows
// up in state->commands or state->layouts right after it is made. Objects such as framebuffers and
// views are inspected through helper functions that take the plain pointer. A second test checks
// which sample counts createTexture accepts.
TEST(PlumeNull, RecordsEachCommandWithWhatItNamed) {
  auto state = std::make_shared<plume::null::NullState>();
  auto iface = plume::null::CreateNullInterface(state);
  auto device = iface->createDevice();
  auto queue = device->createCommandQueue(plume::RenderCommandListType::DIRECT);
  auto list = queue->createCommandList();
  auto a = device->createTexture(plume::RenderTextureDesc::Texture2D(64, 32, 1, plume::RenderFormat::R8G8B8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET));
  auto b = device->createTexture(plume::RenderTextureDesc::Texture2DArray(16, 16, 4, 2, plume::RenderFormat::R8G8B8A8_UNORM));
  const plume::RenderTexture* colors[] = {a.get()};
  auto fb = device->createFramebuffer({colors, 1, nullptr});
  ASSERT_EQ(std::vector<const plume::RenderTexture*>{a.get()}, plume::null::FramebufferColors(fb.get()));
  EXPECT_EQ(64u, fb->getWidth());
  list->begin();
  list->setFramebuffer(fb.get());
  const float c[4] = {0.5f, 0.25f, 1.0f, 0.0f};
  const plume::RenderRect rects[] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  list->clearColor(0, c, rects, 2);
  list->clearDepthStencil(false, true, 0.5f, 7, nullptr, 0);
  const plume::RenderBox box{1, 2, 0, 9, 10, 1};
  // A subresource index is level + layer * level count. b has 4 layers of 2 levels, so level 1 of
  // layer 3 is 1 + 3 * 2 = 7, the value checked below.
  list->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(b.get(), 1 + 3 * 2), plume::RenderTextureCopyLocation::Subresource(a.get()), 4, 5, 0,
                          &box);
  const plume::RenderRect r{0, 0, 8, 8};
  list->resolveTextureRegion(plume::RenderTextureCopyLocation::Subresource(b.get(), 2), 3, 1, plume::RenderTextureCopyLocation::Subresource(a.get()), &r);
  list->discardTexture(a.get());
  list->barriers(plume::RenderBarrierStage::COPY, {b.get(), plume::RenderTextureLayout::RESOLVE_DEST});

  // Two clears, a copy, a resolve and a discard make five. Binding the framebuffer and the barrier
  // add no command; the barrier is looked up in state->layouts instead.
  ASSERT_EQ(5u, state->commands.size());
  const plume::null::NullCommand& clear = state->commands[0];
  EXPECT_EQ("clear color", clear.op);
  EXPECT_EQ(fb.get(), clear.framebuffer);
  ASSERT_EQ(2u, clear.rects.size());
  EXPECT_EQ(7, clear.rects[1].right);
  EXPECT_EQ(0.25f, clear.colour[1]);
  EXPECT_EQ("clear depth-stencil", state->commands[1].op);
  EXPECT_FALSE(state->commands[1].clear_depth);
  EXPECT_TRUE(state->commands[1].clear_stencil);
  EXPECT_EQ(7u, state->commands[1].stencil);
  const plume::null::NullCommand& copy = state->commands[2];
  EXPECT_EQ("copy texture", copy.op);
  EXPECT_EQ(b.get(), copy.dst);
  EXPECT_EQ(7u, copy.dst_subresource);
  EXPECT_EQ(5u, copy.dst_y);
  EXPECT_EQ(10, copy.box.bottom);
  EXPECT_EQ("resolve", state->commands[3].op);
  EXPECT_EQ(3u, state->commands[3].dst_x);
  // The resolve's source rectangle is recorded in the same box field a copy uses, so right is 8
  // here.
  EXPECT_EQ(8, state->commands[3].box.right);
  EXPECT_EQ("discard", state->commands[4].op);
  EXPECT_EQ(a.get(), state->commands[4].dst);
  // Must stop the test when it fails, since back() on an empty vector is undefined.
  ASSERT_FALSE(state->layouts.empty());
  EXPECT_EQ(plume::RenderTextureLayout::RESOLVE_DEST, state->layouts.back().second);

  plume::RenderTextureViewDesc v = plume::RenderTextureViewDesc::Texture2D(plume::RenderFormat::R8G8B8A8_UNORM);
  v.arrayIndex = 3;
  v.componentMapping.r = plume::RenderSwizzle::B;
  auto view = b->createTextureView(v);
  ASSERT_NE(nullptr, plume::null::ViewDesc(view.get()));
  EXPECT_EQ(3u, plume::null::ViewDesc(view.get())->arrayIndex);
  EXPECT_EQ(plume::RenderSwizzle::B, plume::null::ViewDesc(view.get())->componentMapping.r);
}

TEST(PlumeNull, RefusesSampleCountsTheDriversLack) {
  auto state = std::make_shared<plume::null::NullState>();
  auto iface = plume::null::CreateNullInterface(state);
  auto device = iface->createDevice();
  for (uint32_t samples : {1u, 2u, 3u, 4u, 8u}) {
    auto d = plume::RenderTextureDesc::Texture2D(8, 8, 1, plume::RenderFormat::R8G8B8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET);
    d.multisampling.sampleCount = samples;
    // Of the five counts just 1 and 4 give a texture; 2, 3 and 8 must come back as a null pointer.
    EXPECT_EQ(samples == 1 || samples == 4, device->createTexture(d) != nullptr) << samples;
  }
}

}  // namespace
