// The draw log in a run of its own (its time and arming are once per run): five seconds after the first draw, every draw of the next
// two texture frames, each with its line, and never again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/pipelines/pipeline_key.h"
#include "gpu/render/draw_constants.h"
#include "gpu/render/draw_log.h"
#include "gpu/render/draw_targets.h"
#include "gpu/render/geometry.h"
#include "gpu/render/textures.h"
#include "gpu/stats/stats_report.h"
#include "gpu/d3d/shader_records.h"
#include "render_fixture.h"
#include "rex/cvar.h"

REX_DECLARE_FLAG_INT32(quelm_norvi_diag_draw_log_s);

namespace norvi::gpu {
namespace {

constexpr uint64_t kSecond = 1000000000ull;

class DrawLogTest : public testing::RenderTest {
 protected:
  static constexpr uint32_t kTarget = 0x40070000, kDepth = 0x40070100;
  void SetUp() override {
    quelm_norvi_diag_draw_log_s() = 5;
    quelm::norvi_gpu::SetStatsClockForTesting([this] { return now_; });
    RenderTest::SetUp();
    Surface(kTarget, testing::SurfaceSpec{64, 64, 0, 64});
    testing::SurfaceSpec depth{64, 48, 0x100, 64};
    depth.format_word = 22;
    Surface(kDepth, depth);
    vs_.host.hash = 0x0123456789ABCDEFull;
    ps_.host.hash = 0xFEDCBA9876543210ull;
    call_.primitive = 4;
    call_.count = 6;
    geometry_.vertex_count = 6;
    key_.blend_controls[0] = 0x00010001;
    key_.write_mask = 0xF;
    const uint32_t fetch_bytes = 16;
    std::memcpy(shared_.bytes + 972, &fetch_bytes, 4);
  }
  void TearDown() override {
    RenderTest::TearDown();
    quelm::norvi_gpu::SetStatsClockForTesting({});
  }
  void NextFrame() { AdvanceTextureFrameLocked(); }
  // One draw into colour 0 (and the depth target when given).
  void Draw(uint32_t depth = 0) {
    BindImageTargets(kTarget, 0, depth);
    Targets t;
    ASSERT_TRUE(GatherTargets(image_.data(), t));
    DrawLog(call_, geometry_, &vs_, &ps_, t, key_, shared_, 0);
  }
  std::vector<std::string> Logged() { return log_.Take("[drawlog]"); }

  uint64_t now_ = 7 * kSecond;
  testing::RenderLog log_;
  ShaderRecord vs_, ps_;
  DrawCall call_;
  Geometry geometry_;
  PipelineKey key_;
  SharedConstants shared_{};
};

TEST_F(DrawLogTest, TheTwoFramesAfterTheDelayAreLoggedDrawByDrawAndNothingElseEver) {
  using Lines = std::vector<std::string>;
  const uint64_t start = now_;
  // A draw-log time opens the gate through which draws reach the log.
  EXPECT_TRUE(DrawLogGateOpen());
  // The first draw starts the wait; nothing is logged before five seconds.
  Draw();
  now_ = start + 5 * kSecond - 1;
  Draw();
  NextFrame();
  Draw();
  EXPECT_EQ(Lines{}, Logged());
  // The first draw at five seconds arms the log for the frame after its own.
  now_ = start + 5 * kSecond;
  Draw();
  Draw();
  EXPECT_EQ(Lines{}, Logged());

  NextFrame();
  const uint64_t f = TextureFrameLocked();
  const std::string frame = "[drawlog] frame " + std::to_string(f);
  Draw();
  // With a depth target (depth test and write on), a triangle strip.
  key_.depth_control = 0x00000006;
  call_.primitive = 5;
  call_.count = 4;
  geometry_.vertex_count = 4;
  Draw(kDepth);
  // A tessellated indexed draw into the depth target alone, without pixel
  // shader, with exports.
  DrawCall call;
  call.primitive = 8;
  call.count = 24;
  Geometry geometry;
  geometry.indexed = 1;
  geometry.index_count = 36;
  geometry.vertex_count = 999;
  geometry.patch_count = 2;
  geometry.tessellated = 1;
  Targets depth_only;
  depth_only.depth = FindHostSurfaceLocked(kDepth);
  ASSERT_NE(nullptr, depth_only.depth);
  PipelineKey key;
  key.depth_control = 0x12345678;
  key.blend_controls[0] = 0xE0010001;
  key.write_mask = 0xABCD;
  key.alpha_to_coverage = 1;
  SharedConstants shared{};
  const uint32_t fetch_bytes = 0x40;
  std::memcpy(shared.bytes + 972, &fetch_bytes, 4);
  DrawLog(call, geometry, &vs_, nullptr, depth_only, key, shared, 3);
  EXPECT_EQ((Lines{frame + " draw 0: vs 0123456789ABCDEF ps FEDCBA9876543210 prim 4 count 6 -> vertices 6 inst 1 target 64x64 fmt 20 x1 "
                           "depth -1 dc 00000000 blend 00010001 mask F a2c 0 vfetch 16 bytes, exports 0\n",
                   frame + " draw 1: vs 0123456789ABCDEF ps FEDCBA9876543210 prim 5 count 4 -> vertices 4 inst 1 target 64x64 fmt 20 x1 "
                           "depth 33 dc 00000006 blend 00010001 mask F a2c 0 vfetch 16 bytes, exports 0\n",
                   frame + " draw 2: vs 0123456789ABCDEF ps 0000000000000000 prim 8 count 24 -> indices 36 inst 2 tess target 0x0 fmt -1 "
                           "x0 depth 33 dc 12345678 blend E0010001 mask ABCD a2c 1 vfetch 64 bytes, exports 3\n"}),
            Logged());

  // The next frame counts its draws from 0 again.
  NextFrame();
  const std::string next = "[drawlog] frame " + std::to_string(f + 1);
  Draw(kDepth);
  EXPECT_EQ((Lines{next + " draw 0: vs 0123456789ABCDEF ps FEDCBA9876543210 prim 5 count 4 -> vertices 4 inst 1 target 64x64 fmt 20 x1 "
                          "depth 33 dc 00000006 blend 00010001 mask F a2c 0 vfetch 16 bytes, exports 0\n"}),
            Logged());

  // Then never again, however long the run.
  for (int i = 0; i < 3; ++i) {
    NextFrame();
    now_ += 10 * kSecond;
    Draw();
    Draw(kDepth);
  }
  EXPECT_EQ(Lines{}, Logged());
}

}  // namespace
}  // namespace norvi::gpu
