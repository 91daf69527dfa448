// The pipeline key of synthetic device images: every field from its image
// offset (values written big-endian at the offsets of the device block
// layout), the topology table, the rectangle, point and tessellation paths,
// the alpha function, the blend memo and the exclusion list.
#include <gtest/gtest.h>
#include <rex/cvar.h>

#include <memory>
#include <vector>

#include "capture_log.h"
#include "gpu/backend/video_state.h"
#include "gpu/d3d/shader_records.h"
#include "gpu/render/draw_targets.h"
#include "gpu/tuning.h"
#include "list_fixtures.h"
#include "null_fixture.h"
#include "pipeline_key.h"
#include "util/byte_order.h"

// Writes guest render state into a zeroed device image and checks the pipeline key that MakeKey
// builds from it, the shader records, the targets and the boolean constants. The fixture supplies
// a working baseline, and each test changes the inputs it is about before calling Key(). Keys also
// depend on process-wide state: the latched tuning record, the A/B switch, the shader table, the
// renderer's own shaders and what MakeKey remembers between calls. SetUp and TearDown bring that
// state back to a known point, so the tests do not depend on their order.
REX_DECLARE_FLAG_STRING(quelm_norvi_diag_blend_skip_exclude);

namespace norvi::gpu::testing {
namespace {

using morvex::util::StoreBE16;
using morvex::util::StoreBE32;
using plume::RenderFormat;

constexpr uint32_t F(RenderFormat f) { return static_cast<uint32_t>(f); }

// The baseline has one RGBA8 colour target, vertex shader row 0, pixel shader row 1 and no depth
// target. The colour surfaces have 4 samples and the depth surface 2, so a key shows which surface
// its sample count came from.
class MakeKeyTest : public NullRendererTest {
 protected:
  void SetUp() override {
    NullRendererTest::SetUp();
    TableRows();
    // Forces the latch before the copy is saved. The tests write g_latched directly, and a first
    // latch later on would overwrite their values.
    quelm::norvi_gpu::Latched();
    saved_ = quelm::norvi_gpu::g_latched;
    // Must come before any call of Shader(), which creates its shaders on this device.
    ASSERT_TRUE(Video::CreateHostDevice());
    VideoState& s = State();
    // No rectangle or point path unless a test gives one.
    s.rectangle_list_gs.reset();
    s.rectangle_list_hs.reset();
    s.rectangle_list_ds.reset();
    s.point_sprite_gs.reset();
    s.point_sprite_hs.reset();
    s.point_sprite_ds.reset();
    vs_.host.entry = Row(0);
    ps_.host.entry = Row(1);
    decl_.layout_hash = 0xD0C1A7E5ull;
    colour_[0].host_format = F(RenderFormat::R8G8B8A8_UNORM);
    colour_[0].samples = 4;
    colour_[1].host_format = F(RenderFormat::R16G16B16A16_FLOAT);
    colour_[1].samples = 4;
    depth_.host_format = F(RenderFormat::D32_FLOAT_S8_UINT);
    depth_.depth = true;
    depth_.samples = 2;
    targets_.count = 1;
    targets_.colour[0] = &colour_[0];
    // With a zeroed image, a state field that a test does not write reads as 0.
    image_.assign(12888, 0);
    ResetMakeKeyForTesting();
    // Discards lines logged during setup, so a test counts only its own.
    TakeLogLines();
  }
  void TearDown() override {
    quelm::norvi_gpu::g_latched = saved_;
    quelm::norvi_gpu::g_ab_off = 0;
    // The flag is cleared before the reset, so the next parse of the exclusion list does not see
    // this test's text.
    quelm_norvi_diag_blend_skip_exclude() = "";
    ResetMakeKeyForTesting();
    NullRendererTest::TearDown();
  }
  // Stores in guest byte order, whatever the host's order is.
  void W32(uint32_t offset, uint32_t v) { StoreBE32(image_.data() + offset, v); }
  std::unique_ptr<plume::RenderShader> Shader() {
    return State().device->createShader("s", 2, "main", plume::RenderShaderFormat::SPIRV);
  }
  // The defaults describe an untessellated triangle list with a pixel shader and alpha function 7.
  PipelineKey Key(uint32_t primitive = 4, bool tessellated = false, bool with_ps = true, uint32_t alpha = 7) {
    return MakeKey(image_.data(), &vs_, with_ps ? &ps_ : nullptr, &decl_, targets_, primitive, tessellated, booleans_,
                   alpha);
  }

  quelm::norvi_gpu::LatchedTuning saved_{};
  ShaderRecord vs_, ps_;
  VertexDeclarationRecord decl_;
  HostSurface colour_[2], depth_;
  Targets targets_;
  std::vector<uint8_t> image_;
  // All bits are set, so any boolean that leaked into a key would be seen as nonzero.
  uint32_t booleans_[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
};

TEST_F(MakeKeyTest, FieldsComeFromTheirImageOffsets) {
  // The bytes of each value differ, so a wrong offset or a missed byte swap changes the result.
  W32(10552, 0x11223344);  // blend control of target 0
  W32(10584, 0x55667788);  // targets 1, 2, 3: kept with one target
  W32(10588, 0x99AABBCC);
  W32(10592, 0xDDEEFF01);
  // Offset 10462 is the low half of the big-endian word at 10460.
  StoreBE16(image_.data() + 10462, 0xBEEF);
  W32(10548, 0x876543F7);  // depth control
  W32(10492, 0xAB445566);  // back stencil: the top byte is not stencil state
  W32(10496, 0xCD112233);  // front stencil
  // Offset 10571 is the lowest byte of the big-endian word at 10568; 0xFE & 7 = 6.
  image_[10571] = 0xFE;    // cull bits 0-2 of the byte: 6
  W32(10556, 0x00000010);  // alpha to coverage (bit 4)
  targets_.depth = &depth_;

  const PipelineKey k = Key();
  EXPECT_EQ(reinterpret_cast<uint64_t>(Row(0)), k.vs_entry);
  EXPECT_EQ(reinterpret_cast<uint64_t>(Row(1)), k.ps_entry);
  EXPECT_EQ(0xD0C1A7E5ull, k.layout_hash);
  EXPECT_EQ(4u, k.topology);
  EXPECT_EQ(1u, k.target_count);
  EXPECT_EQ(F(RenderFormat::R8G8B8A8_UNORM), k.color_formats[0]);
  EXPECT_EQ(0u, k.color_formats[1]);
  EXPECT_EQ(F(RenderFormat::D32_FLOAT_S8_UINT), k.depth_format);
  // The count is that of colour target 0, although the attached depth target has 2.
  EXPECT_EQ(4u, k.sample_count);
  const uint32_t blends[4] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF01};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(blends[i], k.blend_controls[i]) << i;
  EXPECT_EQ(0xBEEFu, k.write_mask);
  EXPECT_EQ(0x876543F7u, k.depth_control);
  EXPECT_EQ(0x112233u, k.stencil_front);
  EXPECT_EQ(0x445566u, k.stencil_back);
  EXPECT_EQ(6u, k.cull);
  EXPECT_EQ(1u, k.alpha_to_coverage);
  EXPECT_EQ(0u, k.tessellated);
  EXPECT_EQ(0u, k.rect_path);
  EXPECT_EQ(0u, k.point_path);
  EXPECT_EQ(8u, k.alpha_function);  // function 7 + 1
  EXPECT_EQ(0u, k.features);
  EXPECT_EQ(0u, k.zero);

  // Bytes of the image nobody reads change nothing.
  for (uint32_t o = 0; o < 12888; o += 97) {
    // The skipped range holds the offsets written above. The step of 97 samples the rest of the
    // image without covering every byte.
    if (o >= 10460 && o < 10600) continue;
    image_[o] ^= 0x5A;
  }
  EXPECT_EQ(k, Key());
}

TEST_F(MakeKeyTest, WithoutDepthTargetNoDepthOrStencilState) {
  // All bits are set, so the zeros below can only come from the missing depth target.
  W32(10548, 0xFFFFFFFF);
  W32(10492, 0xFFFFFFFF);
  W32(10496, 0xFFFFFFFF);
  const PipelineKey k = Key();
  EXPECT_EQ(0u, k.depth_format);
  EXPECT_EQ(0u, k.depth_control);
  EXPECT_EQ(0u, k.stencil_front);
  EXPECT_EQ(0u, k.stencil_back);
}

TEST_F(MakeKeyTest, TargetsFormatsAndTheFirstTargetsSampleCount) {
  // Two colour targets and depth: formats in order, samples of colour 0.
  targets_.count = 2;
  targets_.colour[1] = &colour_[1];
  targets_.depth = &depth_;
  PipelineKey k = Key();
  EXPECT_EQ(2u, k.target_count);
  EXPECT_EQ(F(RenderFormat::R8G8B8A8_UNORM), k.color_formats[0]);
  EXPECT_EQ(F(RenderFormat::R16G16B16A16_FLOAT), k.color_formats[1]);
  EXPECT_EQ(0u, k.color_formats[2]);
  EXPECT_EQ(4u, k.sample_count);
  // Depth only: the depth target's samples.
  targets_.count = 0;
  targets_.colour[0] = targets_.colour[1] = nullptr;
  k = Key();
  EXPECT_EQ(0u, k.target_count);
  EXPECT_EQ(0u, k.color_formats[0]);
  // With no colour target left, the count falls back to the depth target's 2 samples.
  EXPECT_EQ(2u, k.sample_count);
}

TEST_F(MakeKeyTest, TopologyOfEveryGuestPrimitiveType) {
  struct Case {
    uint32_t guest, topology;
  };
  // 1 point list, 2 line list, 3 line strip, 4 triangle list, 5 triangle
  // strip; fans (5), rectangles (8) and quads (13) are lists after the
  // geometry conversion, the line loop (12) a strip.
  const Case cases[] = {{0, 4},  {1, 1},  {2, 2},  {3, 3},  {4, 4},  {5, 4},  {6, 5},  {7, 4},   {8, 4},
                        {9, 4},  {10, 4}, {11, 4}, {12, 3}, {13, 4}, {17, 4}, {18, 4}, {255, 4}, {0xFFFFFFFF, 4}};
  // Guest and host numbers part at 5: guest 6 is a strip and becomes 5. Values without a
  // conversion of their own, from 0 up to 0xFFFFFFFF, end as triangle lists.
  for (const Case& c : cases) EXPECT_EQ(c.topology, Key(c.guest).topology) << "guest type " << c.guest;
}

TEST_F(MakeKeyTest, CullBitsOfRectanglesAndTessellatedDraws) {
  // gs and tess_pair say which rectangle shaders exist for the case. Either is enough for
  // rect_path, but the cull bits are dropped even with neither: 7 becomes 4.
  struct Case {
    const char* name;
    uint32_t primitive;
    bool tessellated;
    uint8_t cull_byte;
    bool gs, tess_pair;
    uint32_t cull, rect_path, tessellated_field;
  };
  const Case cases[] = {
      {"triangles keep their cull bits", 4, false, 3, true, true, 3, 0, 0},
      {"rectangles lose bits 0 and 1", 8, false, 3, true, false, 0, 1, 0},
      {"rectangles keep the front face bit", 8, false, 7, true, false, 4, 1, 0},
      {"rectangles by tessellation", 8, false, 7, false, true, 4, 1, 0},
      {"rectangles without either path", 8, false, 7, false, false, 4, 0, 0},
      {"tessellated patches lose bits 0 and 1", 4, true, 7, false, false, 4, 0, 1},
      {"only the low three bits", 4, false, 0xF9, false, false, 1, 0, 0},
  };
  for (const Case& c : cases) {
    VideoState& s = State();
    // All three are set anew each round, so no shader is carried over from the case before.
    s.rectangle_list_gs = c.gs ? Shader() : nullptr;
    s.rectangle_list_hs = c.tess_pair ? Shader() : nullptr;
    s.rectangle_list_ds = c.tess_pair ? Shader() : nullptr;
    image_[10571] = c.cull_byte;
    const PipelineKey k = Key(c.primitive, c.tessellated);
    EXPECT_EQ(c.cull, k.cull) << c.name;
    EXPECT_EQ(c.rect_path, k.rect_path) << c.name;
    EXPECT_EQ(c.tessellated_field, k.tessellated) << c.name;
  }
}

TEST_F(MakeKeyTest, PointListsTakeTheRenderersPathAndTheFirstIsLoggedOnce) {
  State().point_sprite_hs = Shader();
  State().point_sprite_ds = Shader();
  EXPECT_EQ(1u, Key(1).point_path);
  EXPECT_EQ(1u, Key(1).point_path);
  EXPECT_EQ(0u, Key(4).point_path);
  // The geometry shader arrives after the first point draw, so it must not cause a second log
  // line.
  State().point_sprite_gs = Shader();
  EXPECT_EQ(1u, Key(1).point_path);
  const auto lines = TakeLogLines();
  EXPECT_EQ(1, CountContaining(lines, "First point-sprite draw: "));
  EXPECT_EQ(1, CountContaining(lines, "First point-sprite draw: tessellation (point_sprite_hs/ds)"));

  // Without either path: single pixels, said once by a fresh run.
  ResetMakeKeyForTesting();
  State().point_sprite_gs.reset();
  State().point_sprite_hs.reset();
  EXPECT_EQ(0u, Key(1).point_path);
  EXPECT_EQ(0u, Key(1).point_path);
  EXPECT_EQ(1, CountContaining(TakeLogLines(), "First point-sprite draw: single-pixel points"));

  // The reset re-arms the one-time message but leaves the shaders in State() as they are.
  ResetMakeKeyForTesting();
  State().point_sprite_gs = Shader();
  Key(1);
  EXPECT_EQ(1, CountContaining(TakeLogLines(), "First point-sprite draw: geometry shader"));
}

TEST_F(MakeKeyTest, AlphaFunctionAndFeatureBits) {
  auto& t = quelm::norvi_gpu::g_latched;
  t.alpha_spec = 1;
  EXPECT_EQ(8u, Key(4, false, true, 7).alpha_function);
  // The key stores the function plus one, so function 0 becomes 1 and a 0 is left to mean that the
  // alpha function is not part of the key.
  EXPECT_EQ(1u, Key(4, false, true, 0).alpha_function);
  EXPECT_EQ(0u, Key(4, false, false, 7).alpha_function);
  t.alpha_spec = 0;
  EXPECT_EQ(0u, Key(4, false, true, 7).alpha_function);

  // Feature bits only while their A/B target is the one switched.
  quelm_deko3d_gpr32() = true;
  quelm_deko3d_light_branch() = true;
  quelm_deko3d_skin_once() = true;
  // vs_ points at row 0, so changing the row's hash changes the shader that the key sees.
  g_shaderCacheEntries[0].hash = 0x7F73E48B8EA43715ull;  // a skin-once vertex shader
  EXPECT_EQ(0u, Key().features);
  // Switch values 15, 16 and 17 let through bits 1, 2 and 4, one at a time, though all three flags
  // are on. Bit 2 also needs a pixel shader; bit 4 depends on the vertex shader's hash and stays
  // without one.
  quelm::norvi_gpu::g_ab_off = 16;
  EXPECT_EQ(2u, Key().features);
  EXPECT_EQ(0u, Key(4, false, false).features);
  quelm::norvi_gpu::g_ab_off = 15;
  EXPECT_EQ(1u, Key().features);
  quelm::norvi_gpu::g_ab_off = 17;
  EXPECT_EQ(4u, Key().features);
  EXPECT_EQ(4u, Key(4, false, false).features);
  // One digit away from the listed hash, so the bit goes away.
  g_shaderCacheEntries[0].hash = 0x7F73E48B8EA43716ull;
  EXPECT_EQ(0u, Key().features);
  // TearDown does not restore these flags, so they are put back here.
  quelm_deko3d_gpr32() = false;
  quelm_deko3d_light_branch() = false;
  quelm_deko3d_skin_once() = false;
}

TEST_F(MakeKeyTest, BooleansStayZeroWhileSpecialisationIsOff) {
  quelm::norvi_gpu::g_latched.bool_spec = 0;
  const PipelineKey k = Key();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(0u, k.bool_mask[i]);
    EXPECT_EQ(0u, k.bool_values[i]);
  }
}

TEST_F(MakeKeyTest, OutputTrimFollowsTheWriteMaskAcrossDraws) {
  // One RGBA8 target, no blending (one/add/zero in both halves): the trim
  // is the unwritten channels of target 0 and all of targets 1-3.
  quelm::norvi_gpu::g_latched.output_trim = 1;
  // Each 16-bit half holds source factor 1 with operation and destination factor 0, so the source
  // passes through unchanged.
  W32(10552, 0x00010001);
  StoreBE16(image_.data() + 10462, 0xF);
  EXPECT_EQ(0xFFF0u, Key().output_trim);
  // Only the mask changes between the two draws, so a result remembered for the same blend word
  // must not be reused: four bits per target, 0xFFFF without 0x3 is 0xFFFC.
  StoreBE16(image_.data() + 10462, 0x3);
  EXPECT_EQ(0xFFFCu, Key().output_trim);
  EXPECT_EQ(0u, Key(4, false, false).output_trim);  // no pixel shader
  // Here the A/B switch turns the trim off, whereas for the feature bits it turns them on.
  quelm::norvi_gpu::g_ab_off = 12;
  EXPECT_EQ(0u, Key().output_trim);
  quelm::norvi_gpu::g_ab_off = 0;
  quelm::norvi_gpu::g_latched.output_trim = 0;
  EXPECT_EQ(0u, Key().output_trim);
}

TEST_F(MakeKeyTest, BlendSkipUnlessThePixelShaderIsExcluded) {
  // Source alpha (6), add (0), one-minus-source-alpha (7) for colour and
  // alpha on an RGBA8 target writing all channels: mode 1.
  quelm::norvi_gpu::g_latched.blend_skip = 1;
  // In each half the source factor is in the low bits and the destination factor starts at bit 8,
  // which gives 0x07060706.
  W32(10552, 6 | 7 << 8 | 6 << 16 | 7 << 24);
  StoreBE16(image_.data() + 10462, 0xF);
  quelm_norvi_diag_blend_skip_exclude() = " 1a2b,,ff";
  // The exclusion list is remembered between keys, so new flag text takes effect only after a
  // reset.
  ResetMakeKeyForTesting();
  g_shaderCacheEntries[1].hash = 0x20;
  EXPECT_EQ(1u, Key().blend_skip);
  g_shaderCacheEntries[1].hash = 0xFF;
  EXPECT_EQ(0u, Key().blend_skip);
  quelm::norvi_gpu::g_ab_off = 8;
  // Back to the unlisted hash, so the 0 comes from the A/B switch and not from the list.
  g_shaderCacheEntries[1].hash = 0x20;
  EXPECT_EQ(0u, Key().blend_skip);
}

TEST_F(MakeKeyTest, ExclusionListIsHexPiecesBetweenCommas) {
  quelm_norvi_diag_blend_skip_exclude() = "1a2b,,ff";
  ResetMakeKeyForTesting();
  auto excluded = [](uint64_t hash) {
    ShaderCacheEntry e{};
    e.hash = hash;
    return BlendSkipExcluded(&e);
  };
  EXPECT_TRUE(excluded(0x1A2B));
  EXPECT_TRUE(excluded(0xFF));
  // Whole values are compared, so a leading part of a listed number does not match.
  EXPECT_FALSE(excluded(0x1A2));
  EXPECT_FALSE(excluded(0));  // the empty piece adds nothing
  EXPECT_FALSE(BlendSkipExcluded(nullptr));
  // Leading spaces and zeros do not count, and a piece ends at its first character that is not a
  // hex digit, here the z.
  quelm_norvi_diag_blend_skip_exclude() = "  00000000DEADBEEFzz,7";
  ResetMakeKeyForTesting();
  EXPECT_TRUE(excluded(0xDEADBEEF));
  EXPECT_TRUE(excluded(7));
  // The new text replaces the old list, so 0xFF is no longer excluded.
  EXPECT_FALSE(excluded(0xFF));
  quelm_norvi_diag_blend_skip_exclude() = "";
  ResetMakeKeyForTesting();
  EXPECT_FALSE(excluded(0));
}

}  // namespace
}  // namespace norvi::gpu::testing
