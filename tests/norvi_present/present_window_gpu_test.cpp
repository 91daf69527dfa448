// The present sequence into the window's swap chain under Xvfb: vertical sync, resize, and the overlay-only gating.
#include <chrono>
#include <thread>

#include "gpu/backend/present.h"
#include "gpu/backend/present_keys.h"
#include "gpu/overlay/overlay_drawer.h"
#include "gpu/renderer_startup.h"
#include "rex/ui/imgui_drawer.h"
#include "rex/ui/windowed_app_context.h"
#include <imgui.h>
#include "../support/log_lines.h"
#include "present_fixture.h"

namespace norvi::gpu::testing {
namespace {

class GpuLog : public LogLines {
 public:
  GpuLog() : LogLines(rex::LogGpu(), 256) {}
};

class PresentWindowTest : public PresentGpuTest {
 protected:
  void SetUp() override {
    PresentGpuTest::SetUp();
    // A vsync change rebuilds the swap chain (and moves the frame slot):
    // only the test about vsync makes one.
    norvi_vsync() = presentation::AppliedVsyncForTesting();
    std::lock_guard<std::mutex> lock(S().mutex);
    std::vector<uint8_t> pixels(64 * 36 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    src_ = MakeImage(64, 36, pixels);
    image_.texture = src_.texture.get();
    image_.layout = &src_.layout;
    image_.slot = static_cast<int32_t>(src_.slot);
    image_.width = 64;
    image_.height = 36;
  }
  void TearDown() override {
    Video::SetGuestDevice(0);
    std::lock_guard<std::mutex> lock(S().mutex);
    if (src_.texture) Release(src_);
  }
  uint32_t Slot() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().slot;
  }
  void ExpectCleanValidation() {
    const std::string log = GpuEnvironment::Get().ValidationLog();
    EXPECT_EQ(std::string::npos, log.find("Validation Error")) << log.substr(0, 2000);
  }
  HostImage src_;
  PresentImage image_;
};

TEST_F(PresentWindowTest, PresentsWithVsyncOffThenOnAndFollowsAResize) {
  GpuLog log;
  norvi_vsync() = false;
  const uint64_t count = presentation::PresentCount();
  presentation::PresentFrame(&image_);
  presentation::PresentFrame(&image_);
  EXPECT_EQ(count + 2, presentation::PresentCount());
  EXPECT_EQ(1, log.Count("Vsync off"));
  EXPECT_FALSE(presentation::AppliedVsyncForTesting());
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    EXPECT_FALSE(S().swap_chain->vsyncEnabled());
    EXPECT_FALSE(S().swap_chain->needsResize());  // rebuilt with the new mode
  }
  EXPECT_EQ(1, log.Count("Output 320x240: the game's 64x36 image shown at 320x180 from (0, 30) (morvex_fill_crop off)"));
  norvi_vsync() = true;
  presentation::PresentFrame(&image_);
  EXPECT_EQ(1, log.Count("Vsync on"));
  EXPECT_TRUE(presentation::AppliedVsyncForTesting());
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    EXPECT_TRUE(S().swap_chain->vsyncEnabled());
    EXPECT_TRUE(S().swap_chain->presentWaitsForRefresh());
  }

  ResizeTestWindow(400, 300);
  Video::RequestResize();
  presentation::PresentFrame(&image_);
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    EXPECT_EQ(400u, S().swap_chain->getWidth());
    EXPECT_EQ(300u, S().swap_chain->getHeight());
    EXPECT_FALSE(S().swap_framebuffers.empty());
    EXPECT_FALSE(S().resize_requested.load());
  }
  EXPECT_EQ(1, log.Count("Output 400x300: the game's 64x36 image shown at 400x225 from (0, 37)"));
  // No image: black with the overlay; the count still rises.
  presentation::PresentFrame(nullptr);
  EXPECT_EQ(count + 5, presentation::PresentCount());
  EXPECT_EQ(0, log.Count("Swapchain resize failed"));
  norvi_vsync() = false;
  ExpectCleanValidation();
}

TEST_F(PresentWindowTest, OverlayOnlyPresentsFollowTheGuestDeviceAndTheOverlayFrame) {
  OverlayDrawer::ClearLatest();
  const uint64_t count = presentation::PresentCount();
  // Before the title has a device: presented.
  uint32_t slot = Slot();
  presentation::PresentOverlayOnly();
  EXPECT_NE(slot, Slot());
  EXPECT_EQ(count, presentation::PresentCount());

  // The title presented just now: nothing.
  Video::SetGuestDevice(0x40001000);
  presentation::PresentFrame(&image_);
  slot = Slot();
  presentation::PresentOverlayOnly();
  EXPECT_EQ(slot, Slot());

  // 150 ms later without an overlay frame (stall-present off): nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  presentation::PresentOverlayOnly();
  EXPECT_EQ(slot, Slot());

  // With a recorded overlay frame: presented.
  OverlayDrawer drawer;
  rex::ui::UIDrawContext context{320, 240};
  rex::ui::ImmediateVertex v[3] = {};
  drawer.Begin(context, 320, 240);
  drawer.BeginDrawBatch({v, 3, nullptr, 0});
  rex::ui::ImmediateDraw d;
  d.count = 3;
  drawer.Draw(d);
  drawer.End();
  ASSERT_TRUE(OverlayDrawer::HasLatest());
  presentation::PresentOverlayOnly();
  EXPECT_NE(slot, Slot());

  // The state mutex busy: skipped without waiting.
  slot = Slot();
  std::unique_lock<std::mutex> busy(S().mutex);
  std::thread ui([] { presentation::PresentOverlayOnly(); });
  ui.join();
  busy.unlock();
  EXPECT_EQ(slot, Slot());
  EXPECT_EQ(count + 1, presentation::PresentCount());
  OverlayDrawer::ClearLatest();
  ExpectCleanValidation();
}

class TextDialog : public rex::ui::ImGuiDialog {
 public:
  using rex::ui::ImGuiDialog::ImGuiDialog;
  void OnDraw(ImGuiIO&) override {
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(200, 100));
    ImGui::Begin("norvi dialog");
    ImGui::Text("Hello from the overlay");
    ImGui::End();
  }
};

TEST_F(PresentWindowTest, TheKitsDialogsReachTheOverlayAndThePresent) {
  OverlayDrawer overlay;
  rex::ui::ImGuiDrawer imgui(nullptr, &overlay);
  imgui.SetupFonts();
  DrawerGetter getter = [&imgui]() -> rex::ui::ImGuiDrawer* { return &imgui; };
  // No dialog: the step clears the latest frame and still presents.
  uint32_t slot = Slot();
  detail::PumpDrawStep(getter);
  EXPECT_FALSE(OverlayDrawer::HasLatest());
  EXPECT_NE(slot, Slot());
  auto* dialog = new TextDialog(&imgui);
  imgui.AddDialog(dialog);
  const uint64_t frames = OverlayDrawer::FramesRecorded();
  slot = Slot();
  detail::PumpDrawStep(getter);
  EXPECT_EQ(frames + 1, OverlayDrawer::FramesRecorded());
  ASSERT_TRUE(OverlayDrawer::HasLatest());
  EXPECT_NE(slot, Slot());
  // The recorded dialog drawn into a target of the window's size shows pixels.
  std::lock_guard<std::mutex> lock(S().mutex);
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  const uint32_t W = S().swap_chain->getWidth(), H = S().swap_chain->getHeight();
  auto target = S().device->createTexture(
      plume::RenderTextureDesc::Texture2D(W, H, 1, plume::RenderFormat::B8G8R8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET));
  const plume::RenderTexture* color = target.get();
  plume::RenderFramebufferDesc fd;
  fd.colorAttachments = &color;
  fd.colorAttachmentsCount = 1;
  auto fb = S().device->createFramebuffer(fd);
  auto readback = S().device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(uint64_t{W} * H * 4));
  plume::RenderCommandList* list = S().list;
  list->barriers(plume::RenderBarrierStage::GRAPHICS, {target.get(), plume::RenderTextureLayout::COLOR_WRITE});
  list->setFramebuffer(fb.get());
  const float black[4] = {0, 0, 0, 1};
  list->clearColor(0, black);
  OverlayDrawer::DrawLatestLocked(list, fb.get(), W, H);
  list->setFramebuffer(nullptr);
  list->barriers(plume::RenderBarrierStage::COPY, {target.get(), plume::RenderTextureLayout::COPY_SOURCE});
  list->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(readback.get(), plume::RenderFormat::B8G8R8A8_UNORM, W, H, 1, W, 0),
                          plume::RenderTextureCopyLocation::Subresource(target.get()));
  detail::SubmitAndWaitLocked(S());
  const uint8_t* px = static_cast<const uint8_t*>(readback->map());
  ASSERT_NE(nullptr, px);
  uint32_t inside = 0, outside = 0;
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const uint8_t* p = px + (uint64_t{y} * W + x) * 4;
      const bool lit = p[0] | p[1] | p[2];
      if (x >= 10 && x < 210 && y >= 10 && y < 110) inside += lit;
      else outside += lit;
    }
  }
  // The dialog's window fills its rectangle; nothing is drawn elsewhere.
  EXPECT_GT(inside, 200u * 100u * 9 / 10);
  EXPECT_EQ(0u, outside);
  Video::RetireLocked(std::move(readback));
  Video::RetireLocked(std::move(fb));
  Video::RetireLocked(std::move(target));
  OverlayDrawer::ClearLatest();
}

// Last in the file: the shutdown ends presenting for the rest of the process.
TEST_F(PresentWindowTest, StartUpRunsOnePumpThatPresentsOnTheUiThreadAndShutdownStopsIt) {
  GpuLog log;
  rex::ui::WindowedAppContext context;
  int asked = 0;
  DrawerGetter getter = [&asked]() -> rex::ui::ImGuiDrawer* {
    ++asked;
    return nullptr;
  };
  ASSERT_TRUE(StartRenderer(context, getter));
  ASSERT_TRUE(StartRenderer(context, getter));  // the first pump is joined
  EXPECT_TRUE(detail::PumpRunning());
  EXPECT_EQ(2, log.Count("Renderer: presenting"));
  EXPECT_EQ(2, log.Count("Overlay input unavailable: no game window"));
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    EXPECT_TRUE(static_cast<bool>(S().overlay_hook));
  }
  // Without a title device every step presents the overlay alone.
  const uint32_t opened = [&] {
    std::lock_guard<std::mutex> lock(S().mutex);
    return static_cast<uint32_t>(S().lists_opened);
  }();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(10);
  while (asked < 4 && std::chrono::steady_clock::now() < deadline) {
    context.ExecutePendingFunctionsFromUIThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(asked, 4);
  // One pending step at a time, one post every 16 ms at most.
  EXPECT_LE(asked, elapsed_ms / 16 + 2);
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Each step presented; the first used the list SetUp left open.
    EXPECT_GE(S().lists_opened, opened + asked - 1);
  }
  ShutdownRenderer();
  EXPECT_FALSE(detail::PumpRunning());
  const int after = asked;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  context.ExecutePendingFunctionsFromUIThread();
  // At most the step posted before the stop still runs.
  EXPECT_LE(asked, after + 1);
  EXPECT_TRUE(S().shutting_down.load());
  const uint64_t count = presentation::PresentCount();
  presentation::PresentFrame(&image_);
  EXPECT_EQ(count, presentation::PresentCount());
}

}  // namespace
}  // namespace norvi::gpu::testing
