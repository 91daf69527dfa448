// Point lists through the draw translation on both drivers: two points of
// different colours read back against a CPU model of the squares the device's
// point-size words (10596, 10600) or the vertex shader's own size give.
// lavapipe expands points by tessellation (its geometry shaders are too small
// for the varyings); SwiftShader has neither stage and draws each point as
// its one pixel, which the model then expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "title_draw_fixture.h"

namespace norvi::gpu::testing {
namespace {

constexpr uint32_t kPointSizeWord = 10596;    // width << 16 | height
constexpr uint32_t kPointMinMaxWord = 10600;  // maximum << 16 | minimum
constexpr uint32_t kPointVs = TitleDraws::kVs + 0x200;

// A size field: 12.4 fixed point of half the size (of the radius for the
// limits, as the renderer's default reads them), so eight to a pixel.
constexpr uint32_t Px(uint32_t pixels) { return pixels * 8; }
constexpr uint32_t Pair(uint32_t high, uint32_t low) { return Px(high) << 16 | Px(low); }

struct SpriteCase {
  const char* name;
  uint32_t size;          // word 10596
  uint32_t minmax;        // word 10600
  float vertex_size;      // vs_point_size's g_PointSize; 0: vs_basic, which writes none
  bool pass_through = false;
};
void PrintTo(const SpriteCase& c, std::ostream* os) { *os << c.name; }

// Odd sizes around pixel centres put every edge on a pixel boundary.
const SpriteCase kCases[] = {
    {"SizeFromTheDeviceWords", Pair(11, 5), 0, 0},
    {"ClampedByTheMaximum", Pair(11, 5), Pair(3, 0), 0},
    {"ClampedByTheMinimum", Pair(11, 5), Pair(0, 7), 0},
    {"TheVertexShadersOwnSize", Pair(11, 5), 0, 9},
    {"TheVertexShadersSizeClampedByTheMaximum", Pair(11, 5), Pair(7, 0), 9},
    {"TheVertexShadersSizeClampedByTheMinimum", Pair(11, 5), Pair(0, 5), 3},
    {"PassThroughViewport", Pair(11, 5), 0, 0, true},
};

struct Point {
  uint32_t x, y;  // the pixel whose centre the point is at
  uint32_t argb;
};
const Point kPoints[2] = {{20, 24, 0xFFFF0000u}, {44, 40, 0xFF00FF00u}};

// The square's width and height in pixels: the vertex shader's size when it
// writes one, else the device's (eighths of a pixel), then at most the
// maximum when that is set, at least the minimum.
void ModelSize(const SpriteCase& c, float& w, float& h) {
  w = static_cast<float>(c.size >> 16) / 8.0f;
  h = static_cast<float>(c.size & 0xFFFF) / 8.0f;
  if (c.vertex_size > 0.0f) w = h = c.vertex_size;
  const float lo = static_cast<float>(c.minmax & 0xFFFF) / 8.0f, hi = static_cast<float>(c.minmax >> 16) / 8.0f;
  if (hi > 0.0f) w = std::min(w, hi), h = std::min(h, hi);
  w = std::max(w, lo), h = std::max(h, lo);
}

// The picture: a pixel is a point's colour when its centre lies in the
// point's half-open square, else the clear colour.
std::vector<uint32_t> Model(const SpriteCase& c, bool expanded, uint32_t clear) {
  float w = 1, h = 1;
  if (expanded) ModelSize(c, w, h);
  std::vector<uint32_t> t(TitleDraws::kSize * TitleDraws::kSize, clear);
  for (const Point& p : kPoints) {
    const float cx = p.x + 0.5f, cy = p.y + 0.5f;
    const uint32_t rgba = Rgba(p.argb >> 16 & 0xFF, p.argb >> 8 & 0xFF, p.argb & 0xFF, p.argb >> 24);
    for (uint32_t y = 0; y < TitleDraws::kSize; ++y) {
      for (uint32_t x = 0; x < TitleDraws::kSize; ++x) {
        const float fx = x + 0.5f, fy = y + 0.5f;
        if (fx >= cx - w / 2 && fx < cx + w / 2 && fy >= cy - h / 2 && fy < cy + h / 2) t[y * TitleDraws::kSize + x] = rgba;
      }
    }
  }
  return t;
}

class PointSpriteGpuTest : public ::testing::TestWithParam<SpriteCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d_.Open());
    for (const xenos_asm::CorpusShader& c : xenos_asm::Corpus()) {
      if (c.name == "vs_point_size") RegisterGuestShaderLocked({kPointVs, false, HashShaderContainer(xenos_asm::Assemble(c.desc).bytes.data())});
    }
    point_vs_ = FindShaderLocked(kPointVs, RecordKind::VertexShader);
    ASSERT_NE(nullptr, point_vs_);
    ASSERT_NE(nullptr, point_vs_->host.entry) << "vs_point_size is not in the title's table";
    // Its inputs are vs_basic's, from stream 0.
    ShaderRecord* basic = d_.vs_;
    d_.vs_ = point_vs_;
    d_.Declare(false, 24);
    d_.vs_ = basic;
  }
  void TearDown() override {
    d_.Close();
    EXPECT_EQ("", GpuEnvironment::Get().ValidationLog());
  }
  // Whether the renderer expands points at all; a device without it must be
  // one without geometry and tessellation shaders.
  static bool Expands() {
    const VideoState& s = State();
    const bool expands = s.point_sprite_gs != nullptr || (s.point_sprite_hs != nullptr && s.point_sprite_ds != nullptr);
    if (!expands) {
      const plume::RenderDeviceCapabilities& caps = s.device->getCapabilities();
      EXPECT_FALSE(caps.geometryShader || caps.tessellation) << "the device has an expansion stage the renderer did not build";
    }
    return expands;
  }

  TitleDraws d_;
  ShaderRecord* point_vs_ = nullptr;
};

TEST_P(PointSpriteGpuTest, EachPointIsTheSquareItsSizeGives) {
  const SpriteCase& c = GetParam();
  const float kBlack[4] = {0, 0, 0, 1};
  d_.BaseImage();
  if (c.vertex_size > 0.0f) {
    d_.Word(12872, kPointVs);
    d_.Float(1920 + 16 * 4, c.vertex_size);
  }
  if (c.pass_through) {
    // Viewport transform off: the vertex shader's positions are pixels (an
    // identity transform), placed by the renderer in the whole target.
    d_.Word(10572, 0);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (uint32_t i = 0; i < 16; ++i) d_.Float(1920 + 4 * i, identity[i]);
  }
  d_.Word(kPointSizeWord, c.size);
  d_.Word(kPointMinMaxWord, c.minmax);
  for (uint32_t i = 0; i < 2; ++i) d_.Vertex(i, kPoints[i].x + 0.5f, kPoints[i].y + 0.5f, kPoints[i].argb);
  d_.Clear(kBlack);
  DrawCall call;
  call.primitive = 1;
  call.count = 2;
  ASSERT_TRUE(DrawStateLocked(d_.image_.data(), call, nullptr));
  const std::vector<uint32_t> got = d_.Read();
  const std::vector<uint32_t> want = Model(c, Expands(), Rgba(0, 0, 0, 255));
  ASSERT_EQ(want.size(), got.size());
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i] && wrong++ < 6) {
      ADD_FAILURE() << "texel " << i % TitleDraws::kSize << ", " << i / TitleDraws::kSize << ": " << std::hex << got[i] << " not "
                    << want[i];
    }
  }
  EXPECT_EQ(0u, wrong);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PointSpriteGpuTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SpriteCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvi::gpu::testing
