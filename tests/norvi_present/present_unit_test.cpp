// Scan-out fit, PPM writer, game ramp holder, capture requests and the overlay's recording half, without a GPU.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "gpu/backend/frame_capture.h"
#include "gpu/backend/present_keys.h"
#include "gpu/backend/scanout.h"
#include "gpu/overlay/overlay_drawer.h"
#include "gpu/overlay/overlay_layer.h"

namespace norvi::gpu::testing {
namespace {

// W x H is the output and w x h the image; the fields after fill_crop are the expected fit. crop
// is the share of the image's width that stays visible, 1 meaning all of it.
struct FitCase {
  const char* name;
  uint32_t W, H, w, h;
  bool fill_crop;
  float x, y, width, height, crop;
  plume::RenderRect scissor;
  bool bars;
};

class ScanOutFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(ScanOutFitTest, MatchesTheFit) {
  const FitCase& c = GetParam();
  const ScanOutFit f = ComputeScanOutFit(c.W, c.H, c.w, c.h, c.fill_crop);
  // The placement is compared loosely because the table gives it to two decimals at most, but the
  // scissor must match to the pixel.
  EXPECT_NEAR(c.x, f.x, 0.05f);
  EXPECT_NEAR(c.y, f.y, 0.05f);
  EXPECT_NEAR(c.width, f.width, 0.05f);
  EXPECT_NEAR(c.height, f.height, 0.05f);
  EXPECT_NEAR(c.crop, f.crop, 1e-5f);
  EXPECT_EQ(c.scissor.left, f.scissor.left);
  EXPECT_EQ(c.scissor.top, f.scissor.top);
  EXPECT_EQ(c.scissor.right, f.scissor.right);
  EXPECT_EQ(c.scissor.bottom, f.scissor.bottom);
  EXPECT_EQ(c.bars, ScanOutShowsBars(f, c.W, c.H));
}

// In fill_crop_16_10 the image at full height would be 2133.3 wide, of which 1920 show, hence crop
// 0.9. In fill_crop_square the scissor drops fractions: 173.18 becomes 173 and the lower edge
// 850.82 becomes 850. An output already wider than the image gains nothing from cropping and keeps
// its side bars, (2000 - 1280) / 2 = 360. A zero width on either side yields the whole output,
// crop 1 and no bars instead of a division by zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanOutFitTest,
    ::testing::Values(
        // Letterbox: 1280 x 720 on 1920 x 1200, height (720*1920 + 640) / 1280 = 1080.
        FitCase{"letterbox", 1920, 1200, 1280, 720, false, 0, 60, 1920, 1080, 1, {0, 60, 1920, 1140}, true},
        FitCase{"same_aspect", 1920, 1080, 1280, 720, false, 0, 0, 1920, 1080, 1, {0, 0, 1920, 1080}, false},
        // Pillarbox: 640 x 480 on 1920 x 1080: width (640*1080 + 240) / 480 = 1440.
        FitCase{"pillarbox", 1920, 1080, 640, 480, false, 240, 0, 1440, 1080, 1, {240, 0, 1680, 1080}, true},
        // Rounded to nearest: (3*100 + 3) / 7 = 43, x = (100 - 43) / 2 = 28.
        FitCase{"rounding", 100, 100, 3, 7, false, 28, 0, 43, 100, 1, {28, 0, 71, 100}, true},
        FitCase{"fill_crop_16_10", 1920, 1200, 1280, 720, true, 0, 0, 1920, 1200, 0.9f, {0, 0, 1920, 1200}, false},
        // The limit: crop 0.85, bars above and below; height 1024 / (1.7778*0.85) = 677.65.
        FitCase{"fill_crop_square", 1024, 1024, 1280, 720, true, 0, 173.18f, 1024, 677.65f, 0.85f, {0, 173, 1024, 850}, true},
        FitCase{"fill_crop_wider", 2000, 720, 1280, 720, true, 360, 0, 1280, 720, 1, {360, 0, 1640, 720}, true},
        FitCase{"zero_output", 0, 720, 1280, 720, false, 0, 0, 0, 720, 1, {0, 0, 0, 720}, false},
        FitCase{"zero_image", 800, 600, 0, 720, true, 0, 0, 800, 600, 1, {0, 0, 800, 600}, false}),
    [](const ::testing::TestParamInfo<FitCase>& i) { return std::string(i.param.name); });

TEST(ScanOutPushTest, CropShiftsAndScalesTheWidthAndTheRampWordRides) {
  VideoState s;
  PresentImage image;
  image.slot = 7;
  image.width = 1280;
  image.height = 720;
  ScanOutFit fit = ComputeScanOutFit(1920, 1200, 1280, 720, true);
  UtilityPush p = ScanOutPush(s, image, fit, 42);
  // Crop 0.9 narrows the sampled width to 0.9 and starts it at (1 - 0.9) / 2 = 0.05, which keeps
  // the picture centred; the height is untouched.
  EXPECT_NEAR(0.9f, p.scale[0], 1e-5f);
  EXPECT_FLOAT_EQ(1.0f, p.scale[1]);
  EXPECT_NEAR(0.05f, p.translate[0], 1e-5f);
  EXPECT_EQ(7u, p.textureIndex);
  EXPECT_EQ(0u, p.samplerIndex);
  EXPECT_FLOAT_EQ(1.0f, p.param0);
  uint32_t word = 0;
  // The ramp word travels as raw bits in a float field, so it is copied out; comparing the float
  // itself with 42 would test another number.
  std::memcpy(&word, &p.param1, 4);
  EXPECT_EQ(42u, word);
  // An image exponent turns the ramp off; a shown part scales the coordinates.
  image.gamma = 2.2f;
  // Only 640 x 360 of the 1280 x 720 texture holds the picture, so the coordinates stop at 0.5.
  // The fit is computed from the shown size, not from the texture's.
  image.shown_width = 640;
  image.shown_height = 360;
  fit = ComputeScanOutFit(1280, 720, 640, 360, false);
  p = ScanOutPush(s, image, fit, 42);
  EXPECT_FLOAT_EQ(0.5f, p.scale[0]);
  EXPECT_FLOAT_EQ(0.5f, p.scale[1]);
  EXPECT_FLOAT_EQ(0.0f, p.translate[0]);
  EXPECT_FLOAT_EQ(2.2f, p.param0);
  std::memcpy(&word, &p.param1, 4);
  // 42 was passed again, but the image's own exponent takes precedence and the word becomes 0.
  EXPECT_EQ(0u, word);
}

// The ramp is 768 values of 16 bits, high byte first, and 10 bits of each are kept. The generation
// must rise only when the kept bits change, so that a reader can tell from the number alone
// whether to fetch the ramp again.
TEST(GameGammaTest, StoresTheTopTenBitsAndCountsChangesOnly) {
  uint8_t ramp[1536];
  for (int i = 0; i < 768; ++i) {
    // The largest value, 767 x 85 = 65195, still fits in 16 bits, so the ramp rises throughout and
    // is stored as 65195 >> 6 = 1018 at its end.
    const uint16_t v = static_cast<uint16_t>((i * 85) & 0xFFFF);
    ramp[2 * i] = static_cast<uint8_t>(v >> 8);
    ramp[2 * i + 1] = static_cast<uint8_t>(v & 0xFF);
  }
  // The counter belongs to the process, so the test compares against its starting value. Passing
  // null asks for the number without a copy of the ramp.
  const uint32_t before = GameGammaGeneration(nullptr);
  NoteGameGamma(nullptr);
  EXPECT_EQ(before, GameGammaGeneration(nullptr));
  NoteGameGamma(ramp);
  uint16_t stored[768];
  EXPECT_EQ(before + 1, GameGammaGeneration(stored));
  for (int i = 0; i < 768; ++i) ASSERT_EQ(static_cast<uint16_t>(((i * 85) & 0xFFFF) >> 6), stored[i]) << i;
  NoteGameGamma(ramp);  // the same ramp again
  EXPECT_EQ(before + 1, GameGammaGeneration(nullptr));
  // Flipping bit 6 of the last value turns 65195 into 65259 and the stored 1018 into 1019, the
  // smallest change that must count.
  ramp[1535] ^= 0x40;  // the lowest of the ten kept bits
  NoteGameGamma(ramp);
  EXPECT_EQ(before + 2, GameGammaGeneration(nullptr));
  quelm_norvi_game_gamma() = false;
  // Changes the top bit of the first value, which would surely count if the flag were on.
  ramp[0] ^= 0x80;
  NoteGameGamma(ramp);
  EXPECT_EQ(before + 2, GameGammaGeneration(nullptr));
  // The flag is shared with other tests, so it goes back on.
  quelm_norvi_game_gamma() = true;
}

class PpmTest : public ::testing::Test {
 protected:
  // Only builds a name, with the process id in it so that parallel runs don't collide; a test that
  // creates the file removes it itself.
  std::filesystem::path Path(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string("norvi_ppm_") + std::to_string(::getpid()) + name);
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(PpmTest, WritesHeaderAndRgbRowsWithoutAlphaOrPadding) {
  // An odd width; the picture's rows carry 8 spare bytes the file leaves out.
  RawImage image;
  image.width = 3;
  image.height = 2;
  // Three pixels of 4 bytes make 12, plus the 8 spare bytes.
  image.stride = 20;
  // The filler 0xEE occurs in no expected byte, so a copied spare byte would show.
  image.data.assign(40, 0xEE);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      uint8_t* p = image.data.data() + y * 20 + x * 4;
      p[0] = static_cast<uint8_t>(10 * y + x);
      p[1] = static_cast<uint8_t>(100 + x);
      p[2] = static_cast<uint8_t>(200 + y);
      p[3] = 255;
    }
  }
  const auto path = Path("odd.ppm");
  ASSERT_TRUE(WritePpm(path, image));
  const std::string file = Read(path);
  const std::string header = "P6\n3 2\n255\n";
  // 3 x 2 pixels of 3 bytes are 18; alpha or row padding in the file would make it longer.
  ASSERT_EQ(header.size() + 18, file.size());
  EXPECT_EQ(header, file.substr(0, header.size()));
  const uint8_t expect[18] = {0, 100, 200, 1, 101, 200, 2, 102, 200, 10, 100, 201, 11, 101, 201, 12, 102, 201};
  EXPECT_EQ(0, std::memcmp(expect, file.data() + header.size(), 18));
  std::filesystem::remove(path);
}

TEST_F(PpmTest, AFileThatCannotBeCreatedIsAFailure) {
  RawImage image;
  image.width = image.height = 1;
  image.stride = 4;
  image.data.assign(4, 1);
  // The directory does not exist, so opening the file fails.
  EXPECT_FALSE(WritePpm(Path("missing_dir") / "x.ppm", image));
  // Bytes that do not cover the rows are refused before a file is made.
  image.height = 2;
  // Two rows of stride 4 need 8 bytes and the image has 4.
  const auto short_path = Path("short.ppm");
  EXPECT_FALSE(WritePpm(short_path, image));
  EXPECT_FALSE(std::filesystem::exists(short_path));
}

TEST(CaptureRequestTest, NoPresentMeansATimeoutAndTheImageUntouched) {
  RawImage image;
  image.width = 77;
  const uint64_t before = detail::CaptureRequests();
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing presents in this test, so the call has to wait out its 50 ms. The width of 77 set
  // above shows that a timeout leaves the caller's image alone.
  EXPECT_FALSE(CaptureFrame(image, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_EQ(77u, image.width);
  EXPECT_TRUE(image.data.empty());
  // The request counts as made even though it timed out.
  EXPECT_EQ(before + 1, detail::CaptureRequests());
  // A present without an image leaves the request waiting.
  VideoState s;
  AnswerFrameCaptureLocked(s, nullptr);
  PresentImage no_slot;
  AnswerFrameCaptureLocked(s, &no_slot);
  EXPECT_EQ(0u, detail::CaptureServed());
}

TEST(CapturePitchTest, RoundsUpToSixtyFourPixels) {
  EXPECT_EQ(1280u, CapturePitch(1280));
  EXPECT_EQ(1024u, CapturePitch(1000));
  // Any started block of 64 counts in full: 1 gives 64 and 1281 gives 1344, while 1280 is a
  // multiple already and stays.
  EXPECT_EQ(64u, CapturePitch(1));
  EXPECT_EQ(1344u, CapturePitch(1281));
}

// The overlay drawer's UI-thread half.
class OverlayRecordingTest : public ::testing::Test {
 protected:
  // The latest frame is shared by all drawers, so one left by an earlier test has to go before
  // HasLatest means anything.
  void SetUp() override { OverlayDrawer::ClearLatest(); }
  rex::ui::UIDrawContext context_{640, 360};
  OverlayDrawer drawer_;
  rex::ui::ImmediateVertex v_[4] = {};
  uint16_t i_[6] = {0, 1, 2, 2, 1, 3};
};

TEST_F(OverlayRecordingTest, RecordsBatchesDrawsAndScissorsAndPublishes) {
  const uint64_t frames = OverlayDrawer::FramesRecorded();
  const uint8_t white[4] = {255, 255, 255, 255};
  auto texture = drawer_.CreateTexture(1, 1, rex::ui::ImmediateTextureFilter::kNearest, false, white);
  ASSERT_NE(nullptr, texture);
  drawer_.Begin(context_, 320, 180);
  drawer_.BeginDrawBatch({v_, 4, i_, 6});
  rex::ui::ImmediateDraw d;
  d.count = 6;
  d.texture = texture.get();
  d.scissor = true;
  d.scissor_left = 10;
  d.scissor_top = 20;
  d.scissor_width = 30;
  d.scissor_height = 40;
  drawer_.Draw(d);
  // The same draw is reused as lines without texture and scissor, to show that nothing of the
  // first draw sticks to the second.
  d.primitive_type = rex::ui::ImmediatePrimitiveType::kLines;
  d.texture = nullptr;
  d.scissor = false;
  drawer_.Draw(d);
  drawer_.EndDrawBatch();
  drawer_.End();
  EXPECT_EQ(frames + 1, OverlayDrawer::FramesRecorded());
  ASSERT_TRUE(OverlayDrawer::HasLatest());
  auto f = OverlayDrawer::Latest();
  EXPECT_EQ(640u, f->target_width);
  // Maps 320 units onto the clip range of width 2; the minus sign on the height turns the y axis
  // over.
  EXPECT_FLOAT_EQ(2.0f / 320, f->scale[0]);
  EXPECT_FLOAT_EQ(-2.0f / 180, f->scale[1]);
  ASSERT_EQ(1u, f->batches.size());
  EXPECT_EQ(4u, f->batches[0].vertex_count);
  EXPECT_EQ(6u, f->batches[0].index_count);
  ASSERT_EQ(2u, f->draws.size());
  // Twice the coordinate space: the scissor doubles.
  EXPECT_EQ(20, f->draws[0].left);
  EXPECT_EQ(40, f->draws[0].top);
  // The recorded scissor holds edges, not sizes: (10 + 30) x 2 = 80 and (20 + 40) x 2 = 120.
  EXPECT_EQ(80, f->draws[0].right);
  EXPECT_EQ(120, f->draws[0].bottom);
  ASSERT_NE(nullptr, f->draws[0].texture);
  EXPECT_EQ(1u, f->draws[0].texture->sampler_index);
  EXPECT_TRUE(f->draws[1].lines);
  EXPECT_EQ(nullptr, f->draws[1].texture);
  // Without a scissor the draw covers the whole target, 640 pixels wide.
  EXPECT_EQ(640, f->draws[1].right);
  OverlayDrawer::ClearLatest();
  EXPECT_FALSE(OverlayDrawer::HasLatest());
}

TEST_F(OverlayRecordingTest, ABatchWithIndicesButNoVerticesRecordsNoDraw) {
  drawer_.Begin(context_, 640, 360);
  drawer_.BeginDrawBatch({nullptr, 0, i_, 6});
  rex::ui::ImmediateDraw d;
  d.count = 6;
  drawer_.Draw(d);
  drawer_.End();
  // End publishes the frame even without draws, but HasLatest does not count such a frame, so the
  // two calls differ here.
  EXPECT_FALSE(OverlayDrawer::HasLatest());
  ASSERT_NE(nullptr, OverlayDrawer::Latest());
  EXPECT_TRUE(OverlayDrawer::Latest()->draws.empty());
}

TEST_F(OverlayRecordingTest, ZeroSizeOrNullTexturesAreRefused) {
  const uint8_t px[4] = {};
  // Each call has a single reason to be refused: the first has pixels but no size, the second a
  // size but no pixels.
  EXPECT_EQ(nullptr, drawer_.CreateTexture(0, 0, rex::ui::ImmediateTextureFilter::kLinear, false, px));
  EXPECT_EQ(nullptr, drawer_.CreateTexture(4, 4, rex::ui::ImmediateTextureFilter::kLinear, false, nullptr));
}

// l, t, r, b are edges in the recorded target's pixels, sx and sy scale them to the W x H output.
// out is only compared when something is drawn.
struct ScissorCase {
  int32_t l, t, r, b;
  float sx, sy;
  uint32_t W, H;
  bool drawn;
  plume::RenderRect out;
};
class OverlayScissorTest : public ::testing::TestWithParam<ScissorCase> {};
TEST_P(OverlayScissorTest, ScalesTruncatesAndClamps) {
  const ScissorCase& c = GetParam();
  OverlayDrawer::Frame::DrawCall call;
  call.left = c.l, call.top = c.t, call.right = c.r, call.bottom = c.b;
  plume::RenderRect r;
  EXPECT_EQ(c.drawn, OverlayDrawer::ScaleScissor(call, c.sx, c.sy, c.W, c.H, &r));
  if (c.drawn) {
    EXPECT_EQ(c.out.left, r.left);
    EXPECT_EQ(c.out.top, r.top);
    EXPECT_EQ(c.out.right, r.right);
    EXPECT_EQ(c.out.bottom, r.bottom);
  }
}
// In the third case the left edge 700 lies beyond the 640 wide output, so nothing remains and the
// draw is skipped. The last one sticks out on all four sides and is cut to the output.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayScissorTest,
                         ::testing::Values(ScissorCase{10, 20, 30, 40, 2, 2, 640, 360, true, {20, 40, 60, 80}},
                                           // 0.75 * 3 + 0.5 = 2.75: half a pixel into column 2 includes it.
                                           ScissorCase{0, 0, 3, 3, 0.75f, 0.75f, 100, 100, true, {0, 0, 2, 2}},
                                           ScissorCase{700, 0, 800, 10, 1, 1, 640, 360, false, {}},
                                           ScissorCase{-5, -5, 700, 400, 1, 1, 640, 360, true, {0, 0, 640, 360}}));

class DialogStub : public overlay::Dialog {};

TEST(OverlayLayerTest, RegistersOnceRemovesAllAndNeverStartsInput) {
  DialogStub a, b;
  // Other dialogs may be registered already, so the test works with differences from this count.
  const size_t n = overlay::DialogCount();
  overlay::AddDialog(&a);
  overlay::AddDialog(&a);
  overlay::AddDialog(nullptr);
  EXPECT_EQ(n + 1, overlay::DialogCount());
  // Removing a dialog that was never added must leave the others in place.
  overlay::RemoveDialog(&b);
  EXPECT_EQ(n + 1, overlay::DialogCount());
  // One removal is enough although the dialog was added twice, because the second add did nothing.
  overlay::RemoveDialog(&a);
  EXPECT_EQ(n, overlay::DialogCount());
  bool posted = false;
  // The callable would set posted when run, so the check below shows that a refused start handed
  // over no work.
  EXPECT_FALSE(overlay::Start([&](std::function<void()>) { posted = true; }));
  EXPECT_FALSE(posted);
}

}  // namespace
}  // namespace norvi::gpu::testing
