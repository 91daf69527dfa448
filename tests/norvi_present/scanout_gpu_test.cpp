// Scan-out and frame capture on the software drivers: a host-made image drawn into targets of other sizes and read back.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "gpu/backend/frame_capture.h"
#include "gpu/backend/present_keys.h"
#include "gpu/backend/scanout.h"
#include "../support/log_lines.h"
#include "present_fixture.h"

namespace norvi::gpu::testing {
namespace {

// The source: 16 x 8 texels in four blocks of 8 x 4, one colour each.
constexpr uint32_t kSrcW = 16, kSrcH = 8;
// Red, green, blue per block, indexed by row * 2 + column: 0 and 1 are the upper pair, 2 and 3 the
// lower.
constexpr uint8_t kBlock[4][3] = {{200, 40, 120}, {30, 220, 90}, {128, 128, 128}, {250, 10, 60}};
// The clear colour of the target. It matches no block colour, so a pixel still holding it was not
// drawn.
constexpr uint8_t kMarker[3] = {17, 34, 51};

std::vector<uint8_t> BlockPixels() {
  std::vector<uint8_t> p(kSrcW * kSrcH * 4);
  for (uint32_t y = 0; y < kSrcH; ++y) {
    for (uint32_t x = 0; x < kSrcW; ++x) {
      // Texel (9, 5) gives (5 / 4) * 2 + 9 / 8 = 3, the lower right block.
      const uint8_t* c = kBlock[(y / 4) * 2 + x / 8];
      uint8_t* d = &p[(y * kSrcW + x) * 4];
      d[0] = c[0], d[1] = c[1], d[2] = c[2], d[3] = 255;
    }
  }
  return p;
}

// The test ramp: red inverted, green halved, blue a step.
uint16_t RampValue(int channel, int i) {
  // Values stay within 10 bits: red runs from 1023 down to 3, green from 0 up to 510, blue jumps
  // from 100 to 900 at entry 128. Three different shapes make swapped channels show up.
  switch (channel) {
    case 0: return static_cast<uint16_t>(1023 - i * 4);
    case 1: return static_cast<uint16_t>(i * 2);
    default: return static_cast<uint16_t>(i < 128 ? 100 : 900);
  }
}

// One target size and setting. Zero in image_gamma keeps the default exponent, and zero in shown_w
// and shown_h shows the whole source.
struct ScanCase {
  const char* name;
  uint32_t W, H;
  bool fill_crop;
  float image_gamma;    // > 0 replaces the default exponent
  float default_gamma;  // the renderer's default exponent
  bool ramp;
  uint32_t shown_w, shown_h;
};

class ScanOutGpuTest : public PresentGpuTest, public ::testing::WithParamInterface<ScanCase> {};

// One channel as the scan-out should give it.
double Expected(const ScanCase& c, int channel, uint8_t value) {
  const double g = c.image_gamma > 0 ? c.image_gamma : c.default_gamma;
  double v = std::pow(value / 255.0, g);
  // The exponent comes first, then the ramp lookup, and an image exponent bypasses the ramp. With
  // exponent 1 and the ramp on, blue 128 selects entry 128, so the result is 900 / 1023 * 255,
  // about 224.
  if (c.ramp && !(c.image_gamma > 0)) {
    const int i = static_cast<int>(std::nearbyint(std::clamp(v, 0.0, 1.0) * 255.0));
    v = RampValue(channel, i) / 1023.0;
  }
  return v * 255.0;
}

// Draws the source once into an offscreen target, reads it back, then checks each pixel against a
// position and colour worked out on the CPU. The state mutex is held throughout, as the Locked
// calls and the shared command list need.
TEST_P(ScanOutGpuTest, DrawsTheFittedImageWithItsGamma) {
  const ScanCase& c = GetParam();
  LogLines core(rex::LogCore());
  std::lock_guard<std::mutex> lock(S().mutex);
  const bool old_fill = morvex_fill_crop();
  const float old_default = S().default_gamma;
  morvex_fill_crop() = c.fill_crop;
  S().default_gamma = c.default_gamma;
  HostImage src = MakeImage(kSrcW, kSrcH, BlockPixels());
  PresentImage image;
  image.texture = src.texture.get();
  image.layout = &src.layout;
  image.slot = static_cast<int32_t>(src.slot);
  image.width = kSrcW;
  image.height = kSrcH;
  image.shown_width = c.shown_w;
  image.shown_height = c.shown_h;
  image.gamma = c.image_gamma;

  quelm_norvi_game_gamma() = c.ramp;
  // Read before the ramp is noted, so that the later comparison tells whether this case brought a
  // new ramp.
  const uint32_t generation = GameGammaGeneration(nullptr);
  if (c.ramp) {
    uint8_t ramp[1536];
    for (int ch = 0; ch < 3; ++ch) {
      for (int i = 0; i < 256; ++i) {
        // The 10-bit value sits in the top bits of a 16-bit word, stored high byte first, with 256
        // words per channel. Red entry 64 is 767, which becomes 0xBFC0, so bytes 128 and 129 hold
        // 0xBF and 0xC0.
        const uint16_t v = static_cast<uint16_t>(RampValue(ch, i) << 6);
        ramp[2 * (ch * 256 + i)] = static_cast<uint8_t>(v >> 8);
        ramp[2 * (ch * 256 + i) + 1] = static_cast<uint8_t>(v);
      }
    }
    NoteGameGamma(ramp);
  }
  // Must run before the scan-out is recorded. The word checked next is zero when the ramp is
  // switched off, even if an earlier case noted one.
  PrepareGameGammaLocked(S());
  EXPECT_EQ(c.ramp, GameGammaWordLocked() != 0);
  // Logged once per new ramp: a case noting the same ramp again logs nothing.
  const bool new_ramp = GameGammaGeneration(nullptr) != generation;
  EXPECT_EQ(new_ramp ? 1 : 0, core.Count("[norvi] game gamma ramp applied (quelm_norvi_game_gamma): [0]=1023/0/100 [64]=767/128/100"));

  auto target = S().device->createTexture(
      plume::RenderTextureDesc::Texture2D(c.W, c.H, 1, plume::RenderFormat::B8G8R8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET));
  ASSERT_TRUE(TextureCreated(target.get()));
  // The descriptor keeps a pointer to this local, so it has to stay alive until the framebuffer is
  // created.
  const plume::RenderTexture* color = target.get();
  plume::RenderFramebufferDesc fd;
  fd.colorAttachments = &color;
  fd.colorAttachmentsCount = 1;
  auto fb = S().device->createFramebuffer(fd);
  ASSERT_NE(nullptr, fb);
  auto readback = S().device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(uint64_t{c.W} * c.H * 4));
  plume::RenderCommandList* list = S().list;
  list->barriers(plume::RenderBarrierStage::GRAPHICS, {target.get(), plume::RenderTextureLayout::COLOR_WRITE});
  list->setFramebuffer(fb.get());
  const float marker[4] = {kMarker[0] / 255.0f, kMarker[1] / 255.0f, kMarker[2] / 255.0f, 1.0f};
  list->clearColor(0, marker);
  // The scan-out must leave everything outside the picture alone; the marker cleared just above
  // has to survive in the bars.
  RecordScanOut(S(), image, c.W, c.H);
  list->setFramebuffer(nullptr);
  list->barriers(plume::RenderBarrierStage::COPY, {target.get(), plume::RenderTextureLayout::COPY_SOURCE});
  // The row length is given as the target's own width, so the rows are tightly packed and a pixel
  // lies at (y * W + x) * 4 in the buffer.
  list->copyTextureRegion(
      plume::RenderTextureCopyLocation::PlacedFootprint(readback.get(), plume::RenderFormat::B8G8R8A8_UNORM, c.W, c.H, 1, c.W, 0),
      plume::RenderTextureCopyLocation::Subresource(target.get()));
  // The buffer holds the pixels only after the GPU has finished, so the wait must come before the
  // map.
  detail::SubmitAndWaitLocked(S());
  const uint8_t* px = static_cast<const uint8_t*>(readback->map());
  ASSERT_NE(nullptr, px);

  uint32_t sw = 0, sh = 0;
  // The same fit and push values the draw depends on are computed again here, to map each target
  // pixel back to a source texel.
  ShownSize(image, &sw, &sh);
  const ScanOutFit fit = ComputeScanOutFit(c.W, c.H, sw, sh, c.fill_crop);
  const UtilityPush push = ScanOutPush(S(), image, fit, 0);
  uint32_t compared = 0, bars = 0;
  for (uint32_t y = 0; y < c.H; ++y) {
    for (uint32_t x = 0; x < c.W; ++x) {
      const uint8_t* p = px + (uint64_t{y} * c.W + x) * 4;  // B, G, R, A
      const double cx = x + 0.5, cy = y + 0.5;
      const double tx = (cx - fit.x) / fit.width, ty = (cy - fit.y) / fit.height;
      const bool in_scissor = int32_t(x) >= fit.scissor.left && int32_t(x) < fit.scissor.right && int32_t(y) >= fit.scissor.top &&
                              int32_t(y) < fit.scissor.bottom;
      const double edge = 0.02;
      // A pixel centre within 0.02 pixels of the picture's edge may fall on either side through
      // rounding, so it is not judged.
      const bool near_edge = std::fabs(tx) * fit.width < edge || std::fabs(1 - tx) * fit.width < edge ||
                             std::fabs(ty) * fit.height < edge || std::fabs(1 - ty) * fit.height < edge;
      if (near_edge) continue;
      // Both tests are needed: with fill crop the picture can reach past the target, and the
      // scissor limits what is drawn.
      const bool inside = in_scissor && tx > 0 && tx < 1 && ty > 0 && ty < 1;
      if (!inside) {
        ++bars;
        ASSERT_EQ(kMarker[2], p[0]) << x << "," << y;
        ASSERT_EQ(kMarker[1], p[1]) << x << "," << y;
        ASSERT_EQ(kMarker[0], p[2]) << x << "," << y;
        continue;
      }
      // The texels the linear filter reads; only pixels inside one block count.
      const double u = (tx * push.scale[0] + push.translate[0]) * kSrcW - 0.5;
      const double v = (ty * push.scale[1] + push.translate[1]) * kSrcH - 0.5;
      // Finds the block holding both texels that the filter blends along one axis, or -1 when they
      // straddle two. With blocks of 8, t = 3.5 reads texels 3 and 4 and gives 0, while t = 7.3
      // reads 7 and 8 and gives -1. The clamps cover reads past the border.
      auto block_of = [](double t, uint32_t size, uint32_t block) {
        const int lo = std::clamp(int(std::floor(t - 0.02)), 0, int(size) - 1);
        const int hi = std::clamp(int(std::floor(t + 0.02)) + 1, 0, int(size) - 1);
        return lo / int(block) == hi / int(block) ? lo / int(block) : -1;
      };
      const int bx = block_of(u, kSrcW, 8), by = block_of(v, kSrcH, 4);
      if (bx < 0 || by < 0) continue;
      const uint8_t* want = kBlock[by * 2 + bx];
      ++compared;
      for (int ch = 0; ch < 3; ++ch) {
        // The target stores blue first, so channel ch is byte 2 - ch. The tolerance absorbs 8-bit
        // rounding and filter precision.
        ASSERT_NEAR(Expected(c, ch, want[ch]), p[2 - ch], 1.5) << "channel " << ch << " at " << x << "," << y;
      }
      ASSERT_EQ(255, p[3]);
    }
  }
  // Guards against a hollow pass: skipped pixels must leave more than a quarter of the target
  // compared.
  EXPECT_GT(compared, c.W * c.H / 4);
  const bool expect_bars = ScanOutShowsBars(fit, c.W, c.H);
  EXPECT_EQ(expect_bars, bars > 0);
  // The scan-out changes the source's layout through the pointer in the image, so the owner's
  // record must show the final state.
  EXPECT_EQ(static_cast<uint32_t>(plume::RenderTextureLayout::SHADER_READ), src.layout);
  Video::RetireLocked(std::move(readback));
  Video::RetireLocked(std::move(fb));
  Video::RetireLocked(std::move(target));
  Release(src);
  morvex_fill_crop() = old_fill;
  S().default_gamma = old_default;
  quelm_norvi_game_gamma() = true;
}

// The source is 2:1, so a 64x64 target shows it at 64x32 with 16 marker rows above and below, and
// a 96x24 target shows it at 48x24 with 24 marker columns on each side.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanOutGpuTest,
    ::testing::Values(ScanCase{"letterbox", 64, 64, false, 0, 1.0f, false, 0, 0}, ScanCase{"pillarbox", 96, 24, false, 0, 1.0f, false, 0, 0},
                      ScanCase{"fill_crop_limit", 48, 48, true, 0, 1.0f, false, 0, 0},
                      ScanCase{"fill_crop_wider", 80, 20, true, 0, 1.0f, false, 0, 0},
                      ScanCase{"shown_part", 32, 32, false, 0, 1.0f, false, 8, 8},
                      ScanCase{"image_exponent", 32, 16, false, 2.2f, 1.0f, false, 0, 0},
                      ScanCase{"default_exponent", 32, 16, false, 0, 0.5f, false, 0, 0},
                      ScanCase{"game_ramp", 40, 20, false, 0, 1.0f, true, 0, 0},
                      // An image exponent turns the game's ramp off.
                      ScanCase{"exponent_over_ramp", 40, 20, false, 1.8f, 1.0f, true, 0, 0}),
    [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

class CaptureGpuTest : public PresentGpuTest {
 protected:
  // Answers once the given number of requests is pending.
  void AnswerWhenRequested(uint64_t requests, const PresentImage& image) {
    // Polls without the mutex for about 5 seconds at most, less than the 10 second timeout the
    // tests pass to CaptureFrame, then answers whatever is pending.
    for (int i = 0; i < 1000 && detail::CaptureRequests() < requests; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> lock(S().mutex);
    AnswerFrameCaptureLocked(S(), &image);
  }
};

struct CaptureCase {
  uint32_t tex_w, tex_h, shown_w, shown_h;
};

TEST_F(CaptureGpuTest, CapturesAtTheShownSizeWithoutBarsAndWritesThePpm) {
  // The captured rows take 4000, 2400 and 244 bytes. None is a multiple of 256, so row padding
  // left in the result would break the stride check.
  for (const CaptureCase& cc : {CaptureCase{1000, 4, 0, 0}, CaptureCase{1000, 4, 600, 3}, CaptureCase{61, 5, 0, 0}}) {
    SCOPED_TRACE(std::to_string(cc.tex_w) + "x" + std::to_string(cc.tex_h) + " shown " + std::to_string(cc.shown_w));
    // The seed depends only on the case, so each run produces the same pixels. Alpha is random
    // too, though the capture must return 255.
    std::mt19937 rng(cc.tex_w * 31 + cc.shown_w);
    std::vector<uint8_t> pixels(uint64_t{cc.tex_w} * cc.tex_h * 4);
    for (uint8_t& b : pixels) b = static_cast<uint8_t>(rng());
    HostImage src;
    {
      // Released before the capture threads start, because AnswerWhenRequested takes this
      // non-recursive mutex itself.
      std::lock_guard<std::mutex> lock(S().mutex);
      src = MakeImage(cc.tex_w, cc.tex_h, pixels);
    }
    PresentImage image;
    image.texture = src.texture.get();
    image.layout = &src.layout;
    image.slot = static_cast<int32_t>(src.slot);
    image.width = cc.tex_w;
    image.height = cc.tex_h;
    image.shown_width = cc.shown_w;
    image.shown_height = cc.shown_h;
    image.gamma = 1.0f;  // plain picture: no ramp
    // The counters keep running across cases and tests, so expectations are relative to this
    // value.
    const uint64_t base = detail::CaptureRequests();
    RawImage a, b;
    bool ok_a = false, ok_b = false;
    std::thread first([&] { ok_a = CaptureFrame(a, 10000); });
    std::thread second([&] { ok_b = CaptureFrame(b, 10000); });
    AnswerWhenRequested(base + 2, image);
    first.join();
    second.join();
    // One answer covers both requests.
    ASSERT_TRUE(ok_a);
    ASSERT_TRUE(ok_b);
    EXPECT_EQ(base + 2, detail::CaptureServed());
    const uint32_t w = cc.shown_w ? cc.shown_w : cc.tex_w, h = cc.shown_h ? cc.shown_h : cc.tex_h;
    ASSERT_EQ(w, a.width);
    ASSERT_EQ(h, a.height);
    ASSERT_EQ(4 * w, a.stride);
    ASSERT_EQ(uint64_t{w} * h * 4, a.data.size());
    EXPECT_EQ(a.data, b.data);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* got = &a.data[(uint64_t{y} * w + x) * 4];
        // The source is indexed by the texture's width and the capture by the shown width. For
        // 600x3 out of 1000x4, pixel (5, 2) is at byte 4820 in the capture and 8020 in the source.
        const uint8_t* want = &pixels[(uint64_t{y} * cc.tex_w + x) * 4];
        for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(want[ch], got[ch], 1) << x << "," << y << " channel " << ch;
        ASSERT_EQ(255, got[3]);
      }
    }
    const auto path = GpuEnvironment::Get().folder() / "capture.ppm";
    ASSERT_TRUE(WritePpm(path, a));
    std::ifstream in(path, std::ios::binary);
    const std::string file(std::istreambuf_iterator<char>(in), {});
    const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    // The file drops alpha and keeps three bytes per pixel: 61x5 gives a 12-byte header plus 915
    // bytes.
    ASSERT_EQ(header.size() + uint64_t{w} * h * 3, file.size());
    EXPECT_EQ(header, file.substr(0, header.size()));
    for (uint32_t i = 0; i < w * h; ++i) {
      ASSERT_EQ(a.data[4 * i + 0], static_cast<uint8_t>(file[header.size() + 3 * i + 0]));
      ASSERT_EQ(a.data[4 * i + 1], static_cast<uint8_t>(file[header.size() + 3 * i + 1]));
      ASSERT_EQ(a.data[4 * i + 2], static_cast<uint8_t>(file[header.size() + 3 * i + 2]));
    }
    std::lock_guard<std::mutex> lock(S().mutex);
    Release(src);
  }
}

// A failed capture has to return false and leave the caller's image untouched. The width of 5 and
// the initial true are values that a call doing nothing, or one that clears its output, would not
// satisfy.
TEST_F(CaptureGpuTest, AZeroSizedImageAnswersAFailureAtOnce) {
  HostImage src;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    src = MakeImage(4, 4, std::vector<uint8_t>(64, 9));
  }
  PresentImage image;
  image.texture = src.texture.get();
  image.slot = static_cast<int32_t>(src.slot);
  image.width = 0;
  image.height = 4;
  const uint64_t base = detail::CaptureRequests();
  RawImage out;
  out.width = 5;
  bool ok = true;
  std::thread t([&] { ok = CaptureFrame(out, 10000); });
  AnswerWhenRequested(base + 1, image);
  t.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(5u, out.width);
  std::lock_guard<std::mutex> lock(S().mutex);
  Release(src);
}

}  // namespace
}  // namespace norvi::gpu::testing
