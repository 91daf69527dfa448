// The present sequence over plume's recording null backend: bars and clears, the overlay hook, a minimised window.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>

#include "../support/log_lines.h"
#include "../support/null_renderer.h"
#include "gpu/backend/present.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "plume/plume_null.h"
#include "rex/logging.h"

namespace norvi::gpu::testing {
namespace {

// Runs the real present code on a null renderer with a 640 x 360 output and reads back the ops it
// recorded. The fixture owns the one image a test may show and returns its slot, view and texture
// before the renderer stops.
class PresentNullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<LogLines>(rex::LogGpu(), 128);
    null_ = UseNullRenderer(640, 360);
    ASSERT_TRUE(Video::CreateHostDevice());
  }
  void TearDown() override {
    log_.reset();
    {
      std::lock_guard<std::mutex> lock(State().mutex);
      // Tests that never call Image still hold the marker value and have no slot to give back.
      if (slot_ != 0xFFFFFFFFu) Video::FreeTextureSlotLocked(slot_);
      Video::RetireLocked(std::move(view_));
      Video::RetireLocked(std::move(texture_));
    }
    // A test's hook captures that test's locals by reference, so it must not outlive the test and
    // be called by a later present.
    Video::SetOverlayHook({});
    StopNullRenderer();
  }
  // Takes the state mutex itself, so the caller must not hold it. The returned image only points
  // at the fixture's texture, and the fixture has room for one, so call this once per test.
  PresentImage Image(uint32_t w, uint32_t h) {
    std::lock_guard<std::mutex> lock(State().mutex);
    texture_ = State().device->createTexture(plume::RenderTextureDesc::Texture2D(w, h, 1, plume::RenderFormat::R8G8B8A8_UNORM));
    view_ = texture_->createTextureView(plume::RenderTextureViewDesc::Texture2D(plume::RenderFormat::R8G8B8A8_UNORM));
    slot_ = Video::AllocateTextureSlotLocked();
    Video::SetTextureSlotLocked(slot_, texture_.get(), view_.get());
    PresentImage image;
    image.texture = texture_.get();
    image.slot = static_cast<int32_t>(slot_);
    image.width = w;
    image.height = h;
    return image;
  }
  // The ops of the last present: from its last barrier to colour-write on.
  std::vector<std::string> Ops() {
    // Copies the whole list under the null backend's lock, so a test that wants the ops of one
    // present calls ClearOps right before it.
    std::lock_guard<std::mutex> lock(null_->mutex);
    return null_->ops;
  }
  void ClearOps() {
    std::lock_guard<std::mutex> lock(null_->mutex);
    null_->ops.clear();
  }
  int Count(const std::vector<std::string>& ops, const std::string& op) { return int(std::count(ops.begin(), ops.end(), op)); }
  bool Logged(const std::string& text) { return log_->Count(text) > 0; }

  std::shared_ptr<plume::null::NullState> null_;
  std::unique_ptr<LogLines> log_;
  std::unique_ptr<plume::RenderTexture> texture_;
  std::unique_ptr<plume::RenderTextureView> view_;
  uint32_t slot_ = 0xFFFFFFFFu;
};

struct BarsCase {
  uint32_t w, h;
  int clears;
};
class PresentBarsTest : public PresentNullTest, public ::testing::WithParamInterface<BarsCase> {};

TEST_P(PresentBarsTest, ClearsOnlyWhenBarsShowAndDrawsTheOverlayHookOnTop) {
  const BarsCase& c = GetParam();
  PresentImage image = Image(c.w, c.h);
  uint32_t hook_w = 0, hook_h = 0;
  Video::SetOverlayHook([&](plume::RenderCommandList*, plume::RenderFramebuffer* fb, uint32_t w, uint32_t h) {
    EXPECT_NE(nullptr, fb);
    hook_w = w, hook_h = h;
    // Leaves a mark in the same list as the backend's ops, so that the hook's place among them can
    // be compared.
    null_->Op("overlay hook");
  });
  presentation::PresentFrame(&image);  // the first present settles the slot's own set-up work
  ClearOps();
  presentation::PresentFrame(&image);
  const std::vector<std::string> ops = Ops();
  EXPECT_EQ(c.clears, Count(ops, "clear"));
  EXPECT_EQ(1, Count(ops, "draw"));
  EXPECT_EQ(640u, hook_w);
  EXPECT_EQ(360u, hook_h);
  // The scan-out before the hook, the hook before the submission.
  const auto draw = std::find(ops.begin(), ops.end(), "draw");
  const auto hook = std::find(ops.begin(), ops.end(), "overlay hook");
  // Matches on the beginning only, as the op's text may go on after "submit".
  const auto submit = std::find_if(ops.begin(), ops.end(), [](const std::string& o) { return o.rfind("submit", 0) == 0; });
  // A draw or hook that is absent would be end() and fail one of these two comparisons.
  EXPECT_LT(draw, hook);
  EXPECT_LT(hook, submit);
}
// 640 x 480 is shown 480 wide, with 80 pixels free on each side; 1280 x 360 is shown 180 high,
// with 90 free above and below.
INSTANTIATE_TEST_SUITE_P(Fits, PresentBarsTest,
                         ::testing::Values(BarsCase{1280, 720, 0},   // covers 640 x 360 exactly
                                           BarsCase{640, 480, 1},    // pillarbox
                                           BarsCase{1280, 360, 1}));  // letterbox

TEST_F(PresentNullTest, NoImageIsBlackWithTheOverlay) {
  presentation::PresentFrame(nullptr);
  ClearOps();
  presentation::PresentFrame(nullptr);
  const std::vector<std::string> ops = Ops();
  EXPECT_EQ(1, Count(ops, "clear"));
  EXPECT_EQ(0, Count(ops, "draw"));
}

TEST_F(PresentNullTest, AMinimisedWindowOnlySubmitsUntilItHasASizeAgain) {
  PresentImage image = Image(1280, 720);
  presentation::PresentFrame(&image);
  const uint64_t count = presentation::PresentCount();
  // A window without a size is imitated by a zero swapchain size; the resize request makes the
  // next present take notice of it.
  null_->swap_width = 0;
  null_->swap_height = 0;
  Video::RequestResize();
  ClearOps();
  presentation::PresentFrame(&image);
  presentation::PresentFrame(&image);
  // Both presents count although nothing was drawn, so the counter tells of calls that got
  // through, not of pictures shown.
  EXPECT_EQ(count + 2, presentation::PresentCount());
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    // The old framebuffers must be gone, and the lines below check that this state is not logged
    // as a failed resize.
    EXPECT_TRUE(State().swap_framebuffers.empty());
  }
  EXPECT_EQ(0, Count(Ops(), "draw"));
  EXPECT_FALSE(Logged("Swapchain resize failed"));
  null_->swap_width = 800;
  null_->swap_height = 600;
  Video::RequestResize();
  ClearOps();
  presentation::PresentFrame(&image);
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    EXPECT_FALSE(State().swap_framebuffers.empty());
    EXPECT_EQ(800u, State().swap_chain->getWidth());
  }
  EXPECT_EQ(1, Count(Ops(), "draw"));
  // The full width of 800 gives a height of 720 x 800 / 1280 = 450, and (600 - 450) / 2 = 75 is
  // the upper bar.
  EXPECT_TRUE(Logged("Output 800x600: the game's 1280x720 image shown at 800x450 from (0, 75) (morvex_fill_crop off)"));
}

TEST_F(PresentNullTest, ShuttingDownPresentsNothing) {
  PresentImage image = Image(64, 64);
  const uint64_t count = presentation::PresentCount();
  State().shutting_down.store(true);
  ClearOps();
  presentation::PresentFrame(&image);
  presentation::PresentOverlayOnly();
  EXPECT_EQ(count, presentation::PresentCount());
  EXPECT_TRUE(Ops().empty());
  // The state outlives this test, so a flag left set would make the presents of later tests do
  // nothing.
  State().shutting_down.store(false);
}

}  // namespace
}  // namespace norvi::gpu::testing
