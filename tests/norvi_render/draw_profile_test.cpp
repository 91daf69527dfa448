// GPU-profile labels of draws (texts, kinds, host sizes, caches, the shader label's key) and their per-draw marks and counts, made only
// while a timed profile is recorded, seen in the profile's report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/backend/gpu_profile.h"
#include "gpu/d3d/shader_records.h"
#include "gpu/pipelines/pipeline_key.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/draw_log.h"
#include "gpu/render/draw_targets.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "log_lines.h"
#include "render_fixture.h"
#include "rex/cvar.h"

REX_DECLARE_FLAG_DOUBLE(norvi_gpu_profile);
REX_DECLARE_FLAG_INT32(quelm_norvi_diag_draw_log_s);

namespace norvi::gpu {
namespace {

Targets Colour(HostSurface* c0, HostSurface* depth = nullptr) {
  Targets t;
  t.colour[0] = c0;
  t.count = 1;
  t.depth = depth;
  return t;
}
Targets DepthOnly(HostSurface* depth) {
  Targets t;
  t.depth = depth;
  return t;
}
void Size(HostSurface& s, int32_t width, int32_t height, RenderScale scale) {
  s.width = width;
  s.height = height;
  s.scale = scale;
}

TEST(ProfileLabels, TheTargetsLabelNamesTheFirstTargetsHostSizeAndKind) {
  struct Case {
    int32_t width, height;
    RenderScale scale;
    bool colour, depth;
    const char* text;
  } cases[] = {
      {1280, 720, 0, true, false, "draws 1280x720 color"},
      {1280, 720, 0, true, true, "draws 1280x720 color+depth"},
      {1280, 720, 0, false, true, "draws 1280x720 depth"},
      // 2/3: 853.33 and 480.
      {1280, 720, 1, true, false, "draws 853x480 color"},
      // 3/2 of an odd size: 460.5 rounds up.
      {307, 600, 2, false, true, "draws 461x900 depth"},
      // 4/3: 1.33 rounds to 1, 2.67 to 3.
      {1, 2, 7, true, true, "draws 1x3 color+depth"},
  };
  for (const Case& c : cases) {
    HostSurface colour, depth;
    Size(colour, c.width, c.height, c.scale);
    Size(depth, c.width, c.height, c.scale);
    depth.depth = true;
    // The colour target decides whenever there is one: a depth target of
    // another size does not show.
    if (c.colour) Size(depth, 16, 16, 0);
    const Targets t = c.colour ? Colour(&colour, c.depth ? &depth : nullptr) : DepthOnly(&depth);
    EXPECT_EQ(c.text, gpu_profile::Name(TargetsProfileLabel(t))) << c.text;
  }
}

TEST(ProfileLabels, TheTargetsLabelIsCachedPerKindInTheFirstTargetsSurface) {
  HostSurface a, b, depth;
  Size(a, 640, 360, 0);
  Size(b, 640, 360, 0);
  Size(depth, 640, 360, 0);
  depth.depth = true;
  const uint32_t colour = TargetsProfileLabel(Colour(&a));
  EXPECT_EQ(colour, a.labels[0]);
  EXPECT_EQ(~0u, a.labels[1]);
  EXPECT_EQ(~0u, a.labels[2]);
  // Another surface of the same kind and size: the same label.
  EXPECT_EQ(colour, TargetsProfileLabel(Colour(&b)));
  const uint32_t with_depth = TargetsProfileLabel(Colour(&a, &depth));
  EXPECT_NE(colour, with_depth);
  EXPECT_EQ(with_depth, a.labels[1]);
  EXPECT_EQ(~0u, depth.labels[1]);
  const uint32_t depth_only = TargetsProfileLabel(DepthOnly(&depth));
  EXPECT_EQ(depth_only, depth.labels[2]);
  EXPECT_EQ("draws 640x360 depth", gpu_profile::Name(depth_only));
  // A cached id answers without a new text: the surface grew, the label
  // stays until the surface goes.
  Size(a, 1280, 720, 0);
  EXPECT_EQ(colour, TargetsProfileLabel(Colour(&a)));
  a.labels[0] = depth_only;
  EXPECT_EQ(depth_only, TargetsProfileLabel(Colour(&a)));
}

TEST(ProfileLabels, TheShaderLabelAddsThePixelShaderAndBlendingOfTarget0) {
  HostSurface colour, depth;
  Size(colour, 96, 48, 0);
  Size(depth, 96, 48, 0);
  depth.depth = true;
  ShaderRecord ps, other, magic;
  ps.host.hash = 0x0123456789ABCDEFull;
  other.host.hash = 0xFEDCBA9876543210ull;
  magic.host.hash = 0x5A5A5A5Aull;
  struct Case {
    bool colour;
    const ShaderRecord* ps;
    uint32_t blend0, blend1;
    const char* text;
  } cases[] = {
      {true, &ps, 0x00010001, 0x00010001, "draws 96x48 color | PS 0123456789ABCDEF"},
      // Bits outside the factor and operation fields do not blend.
      {true, &ps, 0xE001E001, 0x00010001, "draws 96x48 color | PS 0123456789ABCDEF"},
      // Target 1 is not looked at.
      {true, &ps, 0x00010001, 0x00040005, "draws 96x48 color | PS 0123456789ABCDEF"},
      // Destination one, alpha source zero, subtract: each blends.
      {true, &ps, 0x00010101, 0x00010001, "draws 96x48 color | PS 0123456789ABCDEF blended"},
      {true, &ps, 0x00000001, 0x00010001, "draws 96x48 color | PS 0123456789ABCDEF blended"},
      {true, &ps, 0x00010021, 0x00010001, "draws 96x48 color | PS 0123456789ABCDEF blended"},
      {true, &other, 0x00010005, 0x00010001, "draws 96x48 color | PS FEDCBA9876543210 blended"},
      // Without colour targets nothing blends.
      {false, &ps, 0x00010005, 0x00010001, "draws 96x48 depth | PS 0123456789ABCDEF"},
      {true, nullptr, 0x00010001, 0x00010001, "draws 96x48 color | no pixel shader"},
      // The key of a draw without pixel shader uses 0x5A5A5A5A for the
      // hash, and " blended" is not said.
      {true, nullptr, 0x00010005, 0x00010001, "draws 96x48 color | no pixel shader"},
      {true, &magic, 0x00010001, 0x00010001, "draws 96x48 color | no pixel shader"},
      {false, nullptr, 0x00010001, 0x00010001, "draws 96x48 depth | no pixel shader"},
  };
  for (const Case& c : cases) {
    PipelineKey key;
    key.blend_controls[0] = c.blend0;
    key.blend_controls[1] = c.blend1;
    key.target_count = c.colour ? 1 : 0;
    const Targets t = c.colour ? Colour(&colour) : DepthOnly(&depth);
    const uint32_t id = ShaderProfileLabel(t, c.ps, key);
    EXPECT_EQ(c.text, gpu_profile::Name(id)) << c.text << " " << std::hex << c.blend0;
  }
}

// With lean diagnostics (the default) and no draw-log time, draws never
// call the draw log, and a time set later does not open the gate.
TEST(DrawLogGate, ClosedWithoutADrawLogTimeAndDecidedOnce) {
  ASSERT_EQ(0, quelm_norvi_diag_draw_log_s());
  EXPECT_FALSE(DrawLogGateOpen());
  quelm_norvi_diag_draw_log_s() = 5;
  EXPECT_FALSE(DrawLogGateOpen());
  quelm_norvi_diag_draw_log_s() = 0;
}

// The draw translation's binding and profiling steps of a draw, over the
// null device (whose pipelines count as failed, so whole draws stop
// before these steps here; the GPU tests draw whole ones).
class DrawProfileTest : public testing::RenderTest {
 protected:
  static constexpr uint32_t kTarget = 0x40070000, kDepth = 0x40070100;
  void SetUp() override {
    saved_ = quelm::norvi_gpu::Latched();
    RenderTest::SetUp();
    Surface(kTarget, testing::SurfaceSpec{64, 64, 0, 64});
    testing::SurfaceSpec depth{64, 64, 0x100, 64};
    depth.format_word = 22;
    Surface(kDepth, depth);
    ps_.host.hash = 0xFEDCBA9876543210ull;
    key_.blend_controls[0] = 0x00010001;
  }
  void TearDown() override {
    if (lock_.owns_lock() && Video::CommandListLocked()) detail::SubmitAndWaitLocked(State());
    norvi_gpu_profile() = 0;
    RenderTest::TearDown();
    quelm::norvi_gpu::g_latched = saved_;
  }
  // Targets bound, then the draw's profile step, as a draw makes them.
  void Draw(uint32_t depth = 0, const ShaderRecord* ps = nullptr) {
    ASSERT_TRUE(Video::EnsureCommandListLocked());
    BindImageTargets(kTarget, 0, depth);
    Targets t;
    ASSERT_TRUE(GatherTargets(image_.data(), t));
    ASSERT_TRUE(BindTargets(t));
    ProfileDrawLocked(State(), t, ps, key_);
  }
  // Submits the frame and the next, which collects the first: the profile
  // reports at once.
  std::string Report() {
    VideoState& s = State();
    detail::SubmitAndAdvance(s, nullptr, nullptr);
    detail::SubmitAndAdvance(s, nullptr, nullptr);
    return gpu_profile::LastReport();
  }
  HostSurface* Target() { return FindHostSurfaceLocked(kTarget); }
  // Whether the report has a line for the label (its time, then maybe its
  // draws a frame).
  static bool Listed(const std::string& report, const std::string& label) {
    size_t at = 0;
    while ((at = report.find(" ms  " + label, at)) != std::string::npos) {
      at += 5 + label.size();
      if (at == report.size() || report[at] == '\n' || report.compare(at, 3, "  (") == 0) return true;
    }
    return false;
  }

  quelm::norvi_gpu::LatchedTuning saved_;
  ShaderRecord ps_;
  PipelineKey key_;
};

TEST_F(DrawProfileTest, WithoutATimedProfileDrawsMakeNoLabels) {
  norvi_gpu_profile() = 0;
  for (uint8_t by_shader : {0, 1}) {
    quelm::norvi_gpu::g_latched.diag_gpu_shaders = by_shader;
    for (int i = 0; i < 3; ++i) Draw(0, &ps_);
    Draw(kDepth, &ps_);
    EXPECT_FALSE(gpu_profile::g_recording_timed);
    ASSERT_NE(nullptr, Target());
    for (uint32_t kind = 0; kind < 3; ++kind) EXPECT_EQ(~0u, Target()->labels[kind]) << kind;
  }
  const std::string before = gpu_profile::LastReport();
  EXPECT_EQ(before, Report());
}

TEST_F(DrawProfileTest, ATimedProfileMarksTheTargetsAndCountsEachDrawUnderThem) {
  norvi_gpu_profile() = 1e-9;  // a report at every collection
  quelm::norvi_gpu::g_latched.diag_gpu_shaders = 0;
  for (int i = 0; i < 3; ++i) Draw(0, &ps_);
  EXPECT_TRUE(gpu_profile::g_recording_timed);
  const std::string report = Report();
  EXPECT_NE(std::string::npos, report.find(" ms  draws 64x64 color  (3.0 draws a frame)")) << report;
  EXPECT_EQ(std::string::npos, report.find("| ")) << report;
  // With a depth target the draws are timed under their own label.
  for (int i = 0; i < 2; ++i) Draw(kDepth, &ps_);
  const std::string depth = Report();
  EXPECT_NE(std::string::npos, depth.find(" ms  draws 64x64 color+depth  (2.0 draws a frame)")) << depth;
  EXPECT_FALSE(Listed(depth, "draws 64x64 color")) << depth;
}

TEST_F(DrawProfileTest, SplitByPixelShaderEachDrawIsMarkedAndCountedUnderItsShaderLabel) {
  norvi_gpu_profile() = 1e-9;
  quelm::norvi_gpu::g_latched.diag_gpu_shaders = 1;
  for (int i = 0; i < 2; ++i) Draw(0, &ps_);
  key_.blend_controls[0] = 0x00010005;
  Draw(0, &ps_);
  key_.blend_controls[0] = 0x00010001;
  Draw(0, nullptr);
  const std::string report = Report();
  EXPECT_NE(std::string::npos, report.find(" ms  draws 64x64 color | PS FEDCBA9876543210  (2.0 draws a frame)")) << report;
  EXPECT_NE(std::string::npos, report.find(" ms  draws 64x64 color | PS FEDCBA9876543210 blended  (1.0 draws a frame)")) << report;
  EXPECT_NE(std::string::npos, report.find(" ms  draws 64x64 color | no pixel shader  (1.0 draws a frame)")) << report;
  // The targets are not marked on their own.
  EXPECT_FALSE(Listed(report, "draws 64x64 color")) << report;
}

// A traced frame logs each framebuffer change with the draws made since
// the last one; binding the same targets again logs nothing.
TEST_F(DrawProfileTest, ATracedFrameLogsEachFramebufferChangeWithTheDrawsBeforeIt) {
  testing::LogLines log(rex::LogGpu());
  quelm::norvi_gpu::g_trace_frame = 1;
  Draw(0, &ps_);
  for (int i = 0; i < 3; ++i) CountDrawForTraceLocked();
  Draw(0, &ps_);
  Draw(kDepth, &ps_);
  quelm::norvi_gpu::g_trace_frame = 0;
  CountDrawForTraceLocked();
  Draw(0, &ps_);
  const std::vector<std::string> lines = log.Take("[trace] targets:");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("[trace] targets: 0 draws before; now 1 colour 40070000 00000000 (64x64 fmt 20 samples 1), depth 00000000 (0x0 samples 0)\n",
            lines[0]);
  EXPECT_EQ("[trace] targets: 3 draws before; now 1 colour 40070000 00000000 (64x64 fmt 20 samples 1), depth 40070100 (64x64 samples 1)\n",
            lines[1]);
}

}  // namespace
}  // namespace norvi::gpu
