// The draw translation's diagnostics on both drivers, in a run of their own (the draw log arms once per run): whole draws are counted
// under their targets in a timed GPU profile, and five seconds after the first draw the next two frames' draws are logged.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gpu/backend/gpu_profile.h"
#include "gpu/render/textures.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "log_lines.h"
#include "rex/cvar.h"
#include "title_draw_fixture.h"

REX_DECLARE_FLAG_DOUBLE(norvi_gpu_profile);
REX_DECLARE_FLAG_INT32(quelm_norvi_diag_draw_log_s);

namespace norvi::gpu::testing {
namespace {

constexpr uint64_t kSecond = 1000000000ull;

std::string Hex16(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
  return text;
}

class DrawDiagGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quelm_norvi_diag_draw_log_s() = 5;
    quelm::norvi_gpu::SetStatsClockForTesting([this] { return now_; });
    ASSERT_TRUE(d_.Open());
    // Split by targets.
    quelm::norvi_gpu::g_latched.diag_gpu_shaders = 0;
  }
  void TearDown() override {
    norvi_gpu_profile() = 0;
    d_.Close();
    quelm::norvi_gpu::SetStatsClockForTesting({});
    EXPECT_EQ("", GpuEnvironment::Get().ValidationLog());
  }
  // Ends the frame and collects it (and the one before).
  std::string Collect() {
    VideoState& s = State();
    detail::SubmitAndAdvance(s, nullptr, nullptr);
    detail::SubmitAndAdvance(s, nullptr, nullptr);
    return gpu_profile::LastReport();
  }
  std::vector<std::string> Logged() { return log_.Take("[drawlog]"); }

  TitleDraws d_;
  uint64_t now_ = 3 * kSecond;
  LogLines log_{rex::LogGpu(), 4096};
};

TEST_F(DrawDiagGpuTest, DrawsAreProfiledByTargetsAndTheTwoFramesAfterTheDelayAreLogged) {
  using Lines = std::vector<std::string>;
  const float black[4] = {0, 0, 0, 1};
  d_.Quad(0, 8, 8, 40, 40, 0xFFFF0000u);
  // A timed profile from the next lists on.
  norvi_gpu_profile() = 1e-9;
  Collect();
  d_.Clear(black);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d_.Draw(0, 6));
  EXPECT_TRUE(gpu_profile::g_recording_timed);
  const std::string report = Collect();
  EXPECT_NE(std::string::npos, report.find(" ms  draws 64x64 color  (3.0 draws a frame)")) << report;
  norvi_gpu_profile() = 0;
  Collect();

  const uint64_t start = now_;
  now_ = start + 5 * kSecond - 1;
  ASSERT_TRUE(d_.Draw(0, 6));
  AdvanceTextureFrameLocked();
  ASSERT_TRUE(d_.Draw(0, 6));
  EXPECT_EQ(Lines{}, Logged());
  // Armed for the frame after this one.
  now_ = start + 5 * kSecond;
  ASSERT_TRUE(d_.Draw(0, 6));
  EXPECT_EQ(Lines{}, Logged());
  const std::string shaders = "vs " + Hex16(d_.vs_->host.hash) + " ps " + Hex16(d_.ps_->host.hash);
  const std::string rest = " prim 4 count 6 -> vertices 6 inst 1 target 64x64 fmt 20 x1 depth -1 dc 00000000 blend 00010001 mask F a2c 0 "
                           "vfetch 16 bytes, exports 0\n";
  for (uint32_t k = 0; k < 2; ++k) {
    AdvanceTextureFrameLocked();
    const std::string frame = "[drawlog] frame " + std::to_string(TextureFrameLocked());
    ASSERT_TRUE(d_.Draw(0, 6));
    ASSERT_TRUE(d_.Draw(0, 6));
    EXPECT_EQ((Lines{frame + " draw 0: " + shaders + rest, frame + " draw 1: " + shaders + rest}), Logged()) << k;
  }
  AdvanceTextureFrameLocked();
  now_ += 60 * kSecond;
  ASSERT_TRUE(d_.Draw(0, 6));
  EXPECT_EQ(Lines{}, Logged());
}

}  // namespace
}  // namespace norvi::gpu::testing
