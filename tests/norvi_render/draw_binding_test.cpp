// Bind memos over the null backend: repeated binds are skipped and made again on a new command list; viewport counts; the zero stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../norvi_engine/null_fixture.h"
#include "gpu/backend/video_state.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/draw_translation.h"

namespace norvi::gpu {
namespace {

using testing::NullRendererTest;

// Drives the bind helpers against a null backend that records commands as strings, and checks
// which binds reach it and which are skipped as repeats. The memos behind the skipping are global
// and belong to one command list: SyncBindMemos keeps them while lists_opened stays the same and
// drops them once it has moved on, so the tests call it before binding. A test takes OpCount() as
// a mark, binds, and compares OpsSince(mark) with the strings it expects. Test bodies hold the
// video state's mutex throughout; the recorded ops have a separate mutex in the null renderer.
class DrawBindingTest : public NullRendererTest {
 protected:
  void SetUp() override {
    NullRendererTest::SetUp();
    ASSERT_TRUE(Video::CreateHostDevice());
    // Released when SetUp returns: the test bodies lock this same non-recursive mutex, so it must
    // not be held any longer.
    std::lock_guard<std::mutex> lock(State().mutex);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
  }
  // The ops recorded since `from`, without the frame's own.
  std::vector<std::string> OpsSince(size_t from) {
    std::lock_guard<std::mutex> lock(null_->mutex);
    // `from` must be an earlier OpCount(): an index past the end would form an invalid range.
    return std::vector<std::string>(null_->ops.begin() + static_cast<long>(from), null_->ops.end());
  }
  size_t OpCount() {
    std::lock_guard<std::mutex> lock(null_->mutex);
    return null_->ops.size();
  }
  // A draw's worth of binds: viewport, constant sets, index and vertex buffers.
  void BindAll(plume::RenderCommandList* list, plume::RenderBuffer* buffer, uint32_t targets) {
    SetViewport(list, plume::RenderViewport{0, 0, 1280, 720, 0, 1}, plume::RenderRect{0, 0, 1280, 720}, targets);
    BindConstantSet(list, 5, sets_[0], 256);
    BindConstantSet(list, 6, sets_[1], 512);
    SetIndexBuffer(list, plume::RenderIndexBufferView{buffer, 64, 12, plume::RenderFormat::R16_UINT});
    BindHashed(list, plume::RenderVertexBufferView{buffer, 128, 48}, plume::RenderInputSlot{2, 16, plume::RenderInputSlotClassification::PER_VERTEX_DATA});
  }
  // Made-up addresses with no set behind them: they may be compared and passed on, but not
  // dereferenced.
  plume::RenderDescriptorSet* sets_[2] = {reinterpret_cast<plume::RenderDescriptorSet*>(0x1000),
                                          reinterpret_cast<plume::RenderDescriptorSet*>(0x2000)};
};

TEST_F(DrawBindingTest, RepeatedBindsAreSkippedUntilANewCommandList) {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  plume::RenderCommandList* list = Video::CommandListLocked();
  ASSERT_NE(nullptr, list);
  // The ranges bound below lie inside these 256 bytes: vertices from 128 to 176, indices from 64.
  auto buffer = s.device->createBuffer(plume::RenderBufferDesc::UploadBuffer(256, plume::RenderBufferFlag::VERTEX));
  // In the order of BindAll's calls; the viewport call gives two ops, so five calls make six
  // strings.
  const std::vector<std::string> all = {"viewports 1",
                                        "scissors 1",
                                        "set 5 offsets 256",
                                        "set 6 offsets 512",
                                        "index buffer 64 16",
                                        "vertex buffers 2 (128 48 stride 16)"};
  SyncBindMemos(s.lists_opened);
  size_t from = OpCount();
  BindAll(list, buffer.get(), 1);
  EXPECT_EQ(all, OpsSince(from));
  from = OpCount();
  // The list is still the same one, so this must keep the memos; if it dropped them, all six ops
  // would be recorded again.
  SyncBindMemos(s.lists_opened);
  BindAll(list, buffer.get(), 1);
  BindPipeline(list, s.present_pipeline.get());
  BindPipeline(list, s.present_pipeline.get());
  EXPECT_EQ(std::vector<std::string>{"pipeline"}, OpsSince(from));
  // One value changed: only that bind again.
  from = OpCount();
  BindConstantSet(list, 6, sets_[1], 768);
  // Same buffer and range as before with stride 16 changed to 0, so the memo has to compare the
  // stride too.
  BindHashed(list, plume::RenderVertexBufferView{buffer.get(), 128, 48},
             plume::RenderInputSlot{2, 0, plume::RenderInputSlotClassification::PER_VERTEX_DATA});
  EXPECT_EQ((std::vector<std::string>{"set 6 offsets 768", "vertex buffers 2 (128 48 stride 0)"}), OpsSince(from));
  // A new command list has nothing bound: everything is bound again.
  detail::SubmitAndWaitLocked(s);
  list = Video::CommandListLocked();
  SyncBindMemos(s.lists_opened);
  from = OpCount();
  BindAll(list, buffer.get(), 1);
  // The pipeline was bound on the old list as well, so its memo must have gone with the others.
  BindPipeline(list, s.present_pipeline.get());
  std::vector<std::string> again = all;
  again.push_back("pipeline");
  EXPECT_EQ(again, OpsSince(from));
}

TEST_F(DrawBindingTest, ViewportCountGrowsWithTheTargetsAndIsKept) {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  plume::RenderCommandList* list = Video::CommandListLocked();
  SyncBindMemos(s.lists_opened);
  // Only the viewport differs between a and b. The scissor rectangle stays the same, so a scissor
  // op can come only from a changed count.
  const plume::RenderViewport a{0, 0, 64, 64, 0, 1}, b{0, 0, 32, 32, 0, 1};
  const plume::RenderRect r{0, 0, 64, 64};
  struct Step {
    plume::RenderViewport viewport;
    uint32_t targets;
    std::vector<std::string> ops;
  };
  // The steps build on each other: each expects the count and values left by those before it. The
  // count rises from one to four at the 4-target step, then stays there for 1, 0 and even 9
  // targets.
  const Step steps[] = {
      {a, 1, {"viewports 1", "scissors 1"}},
      {a, 1, {}},
      // More targets: every viewport and scissor again, four of each.
      {a, 4, {"viewports 4", "scissors 4"}},
      // Fewer targets keep four, set only when a value changes.
      {a, 1, {}},
      {b, 1, {"viewports 4"}},
      {b, 0, {}},
      {b, 9, {}},
  };
  for (const Step& st : steps) {
    const size_t from = OpCount();
    SetViewport(list, st.viewport, r, st.targets);
    EXPECT_EQ(st.ops, OpsSince(from)) << st.targets << " targets, width " << st.viewport.width;
  }
}

TEST_F(DrawBindingTest, LayoutAndTablesOncePerListForgetPipelineAndConstantSets) {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  plume::RenderCommandList* list = Video::CommandListLocked();
  SyncBindMemos(s.lists_opened);
  BindPipeline(list, s.present_pipeline.get());
  BindConstantSet(list, 7, sets_[0], 0);
  size_t from = OpCount();
  BindLayoutAndSets(list, s.draw_layout.get(), s.texture_set.get(), s.sampler_set.get());
  // Binding the layout and tables adds nothing to the ops expected below, so this flag is what
  // shows that it happened.
  EXPECT_TRUE(g_bind.layout_bound);
  BindLayoutAndSets(list, s.draw_layout.get(), s.texture_set.get(), s.sampler_set.get());
  // The layout unbound them: pipeline and set are bound again.
  BindPipeline(list, s.present_pipeline.get());
  // Same set and offset as before the layout, so only a forgotten memo explains a second op.
  BindConstantSet(list, 7, sets_[0], 0);
  EXPECT_EQ((std::vector<std::string>{"pipeline", "set 7 offsets 0"}), OpsSince(from));
}

TEST_F(DrawBindingTest, TheZeroStreamIsOneBufferOfTheDeviceBoundWithStrideZero) {
  VideoState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  plume::RenderCommandList* list = Video::CommandListLocked();
  SyncBindMemos(s.lists_opened);
  const size_t from = OpCount();
  ASSERT_TRUE(BindZeroStream(list));
  // Slot 16, offset 0, 16 bytes. With stride 0 each vertex reads the same 16 bytes, so no vertex
  // index can run past the end.
  EXPECT_EQ(std::vector<std::string>{"vertex buffers 16 (0 16 stride 0)"}, OpsSince(from));
  plume::RenderBuffer* zero = ZeroStreamLocked();
  ASSERT_NE(nullptr, zero);
  const uint8_t* bytes = static_cast<const uint8_t*>(zero->map());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, bytes[i]) << i;
  // Not an upload-ring range: rewinds and trims of both rings leave it.
  for (int i = 0; i < 700; ++i) s.uploads[0].Reset(), s.uploads[1].Reset();
  EXPECT_EQ(zero, ZeroStreamLocked());
  detail::SubmitAndWaitLocked(s);
  SyncBindMemos(s.lists_opened);
  // The new list needs the bind again, but not a new buffer.
  ASSERT_TRUE(BindZeroStream(Video::CommandListLocked()));
  EXPECT_EQ(zero, ZeroStreamLocked());
}

}  // namespace
}  // namespace norvi::gpu
