// The overlay drawer's render half on the software drivers: a recorded UI pass drawn into a target and read back.
#include <algorithm>
#include <cstring>

#include "gpu/overlay/overlay_drawer.h"
#include "present_fixture.h"

namespace norvi::gpu::testing {
namespace {

uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16 | uint32_t{a} << 24; }

class OverlayGpuTest : public PresentGpuTest {};

TEST_F(OverlayGpuTest, DrawsTheLatestFrameScaledBlendedTexturedAndScissored) {
  OverlayDrawer drawer;
  // UI pass of 32 x 16 units into a 32 x 16 target; drawn into 64 x 32 pixels.
  rex::ui::UIDrawContext context{32, 16};
  // 8 x 8 texels in four blocks of 4 x 4: the probes sit inside blocks,
  // where every filter reads one colour.
  const uint8_t kBlocks[4][4] = {{0, 255, 0, 255}, {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}};
  uint8_t texels[8 * 8 * 4];
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) std::memcpy(&texels[(y * 8 + x) * 4], kBlocks[(y / 4) * 2 + x / 4], 4);
  }
  auto texture = drawer.CreateTexture(8, 8, rex::ui::ImmediateTextureFilter::kNearest, false, texels);
  ASSERT_NE(nullptr, texture);
  auto quad = [](rex::ui::ImmediateVertex* v, float x0, float y0, float x1, float y1, uint32_t color) {
    v[0] = {x0, y0, 0, 0, color};
    v[1] = {x1, y0, 1, 0, color};
    v[2] = {x0, y1, 0, 1, color};
    v[3] = {x1, y1, 1, 1, color};
  };
  rex::ui::ImmediateVertex v[12];
  quad(v, 0, 0, 16, 16, Rgba(255, 0, 0, 255));     // opaque red, untextured
  quad(v + 4, 16, 0, 32, 8, Rgba(0, 0, 255, 128));  // half-transparent blue over the clear
  quad(v + 8, 16, 8, 32, 16, Rgba(255, 255, 255, 255));  // the texture, its right quarter scissored away
  const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
  drawer.Begin(context, 32, 16);
  drawer.BeginDrawBatch({v, 12, idx, 6});
  rex::ui::ImmediateDraw d;
  d.count = 6;
  d.base_vertex = 0;
  drawer.Draw(d);
  d.base_vertex = 4;
  drawer.Draw(d);
  d.base_vertex = 8;
  d.texture = texture.get();
  d.scissor = true;
  d.scissor_left = 16;
  d.scissor_top = 8;
  d.scissor_width = 12;
  d.scissor_height = 8;
  drawer.Draw(d);
  drawer.EndDrawBatch();
  drawer.End();

  std::lock_guard<std::mutex> lock(S().mutex);
  ASSERT_TRUE(Video::EnsureCommandListLocked());
  constexpr uint32_t W = 64, H = 32;
  auto target = S().device->createTexture(
      plume::RenderTextureDesc::Texture2D(W, H, 1, plume::RenderFormat::B8G8R8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET));
  const plume::RenderTexture* color = target.get();
  plume::RenderFramebufferDesc fd;
  fd.colorAttachments = &color;
  fd.colorAttachmentsCount = 1;
  auto fb = S().device->createFramebuffer(fd);
  ASSERT_NE(nullptr, fb);
  auto readback = S().device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(W * H * 4));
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
  struct Probe {
    uint32_t x, y;
    uint8_t r, g, b;
  };
  const Probe probes[] = {
      {5, 5, 255, 0, 0},     {28, 28, 255, 0, 0},   // red quad, 2x scaled
      {40, 4, 0, 0, 128},    {60, 12, 0, 0, 128},   // blue at half alpha over black
      {36, 20, 0, 255, 0},   {52, 20, 255, 255, 0},  // blocks (0,0) and (1,0)
      {36, 28, 0, 255, 255}, {52, 28, 255, 0, 255},  // blocks (0,1) and (1,1)
      {60, 20, 0, 0, 0},     {60, 28, 0, 0, 0},      // scissored away
  };
  for (const Probe& p : probes) {
    const uint8_t* q = px + (p.y * W + p.x) * 4;
    EXPECT_NEAR(p.r, q[2], 1) << p.x << "," << p.y;
    EXPECT_NEAR(p.g, q[1], 1) << p.x << "," << p.y;
    EXPECT_NEAR(p.b, q[0], 1) << p.x << "," << p.y;
  }
  // The texture is gone and the frame replaced: its slot goes back at the next drawn overlay.
  auto data = static_cast<OverlayTexture*>(texture.get())->data;
  ASSERT_NE(-1, data->slot);
  const uint32_t slot = static_cast<uint32_t>(data->slot);
  data.reset();
  texture.reset();
  OverlayDrawer::ClearLatest();
  OverlayDrawer::DrawLatestLocked(S().list, nullptr, W, H);
  const auto& freed = S().freed_texture_slots[S().slot];
  EXPECT_NE(freed.end(), std::find(freed.begin(), freed.end(), slot));
  Video::RetireLocked(std::move(readback));
  Video::RetireLocked(std::move(fb));
  Video::RetireLocked(std::move(target));
  const std::string log = GpuEnvironment::Get().ValidationLog();
  EXPECT_EQ(std::string::npos, log.find("Validation Error")) << log.substr(0, 2000);
}

}  // namespace
}  // namespace norvi::gpu::testing
