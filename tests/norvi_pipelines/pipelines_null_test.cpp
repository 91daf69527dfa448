// Pipelines built through the recording null backend: what the key turns
// into (read from the recorded descriptions, expected values written from
// the depth-control and blend bit tables), the look-up, failures and the
// list file the new keys go to.
#include "pipelines.h"

#include <gtest/gtest.h>
#include <rex/cvar.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "capture_log.h"
#include "gpu/backend/video_state.h"
#include "gpu/render/draw_translation.h"
#include "list_fixtures.h"
#include "null_fixture.h"
#include "pipeline_prebuild.h"

REX_DECLARE_FLAG_STRING(norvi_pipeline_list);

namespace norvi::gpu::testing {
namespace {

using plume::null::Kind;

// Every test runs a key through GetPipelineLocked and then reads the description the null backend
// recorded for it. The inputs point at shaders and a layout owned by the fixture, so they stay
// valid for the whole test.
class PipelinesNullTest : public NullRendererTest {
 protected:
  void SetUp() override {
    NullRendererTest::SetUp();
    TableRows();
    dir_ = std::filesystem::temp_directory_path() / fmt::format("pipelines_null_{}", getpid());
    std::filesystem::create_directories(dir_);
    // The list flag outlives a single test, so it is pointed into a directory named after the
    // process id. Keys met here then stay out of pipeline_list.bin in the working directory, and
    // two test processes do not share a file.
    norvi_pipeline_list() = (dir_ / "pipeline_list.bin").string();
    ResetPipelinesForTesting();
    ASSERT_TRUE(Video::CreateHostDevice());
    vs_ = State().device->createShader("vs", 2, "main", plume::RenderShaderFormat::SPIRV);
    ps_ = State().device->createShader("ps", 2, "main", plume::RenderShaderFormat::SPIRV);
    layout_ = OneStreamLayout();
    // Creating the device may already have recorded pipelines, so this count is the baseline that
    // Built() subtracts. The log is emptied next for the same reason: tests count lines from here
    // on.
    device_pipelines_ = null_->graphics_pipelines.size();
    TakeLogLines();
  }
  void TearDown() override {
    // Both shaders came from State().device, so they are released before the base class teardown
    // runs.
    vs_.reset();
    ps_.reset();
    ResetPipelinesForTesting();
    ResetPrebuildForTesting();
    NullRendererTest::TearDown();
    norvi_pipeline_list() = "pipeline_list.bin";
    std::filesystem::remove_all(dir_);
  }
  PipelineInputs Inputs(bool with_ps = true) { return {vs_.get(), with_ps ? ps_.get() : nullptr, &layout_}; }
  // Refers to the newest element of the recorded list. Call it again after each Make, because a
  // reference kept from before does not follow to the new description.
  const plume::RenderGraphicsPipelineDesc& Last() { return null_->graphics_pipelines.back(); }
  // Pipelines made for keys (the device's own are not counted).
  size_t Built() { return null_->graphics_pipelines.size() - device_pipelines_; }
  // A pipeline built for the key; its recorded description is what the key
  // became.
  void Make(const PipelineKey& k, const PipelineInputs& in) {
    // The count must grow by exactly one, so a test has to change the key between two calls. This
    // also guarantees that Last() describes this key and not an earlier one.
    const size_t before = Built();
    EXPECT_NE(nullptr, GetPipelineLocked(k, in));
    EXPECT_EQ(before + 1, Built());
  }
  // PlainKey leaves the depth format at 0, as the log line expected in the last test shows, so a
  // depth and stencil test has to set one.
  PipelineKey DepthKey() {
    PipelineKey k = PlainKey(Row(0), Row(1));
    k.depth_format = static_cast<uint32_t>(plume::RenderFormat::D32_FLOAT_S8_UINT);
    return k;
  }

  std::filesystem::path dir_;
  std::unique_ptr<plume::RenderShader> vs_, ps_;
  HostVertexLayout layout_;
  size_t device_pipelines_ = 0;
};

TEST_F(PipelinesNullTest, WithoutAPixelShaderNoTargetIsWritten) {
  PipelineKey k = PlainKey(Row(0), nullptr);
  k.target_count = 2;
  k.color_formats[1] = static_cast<uint32_t>(plume::RenderFormat::R16G16B16A16_FLOAT);
  // All four bits are set for both targets, so the zero masks below can only come from the missing
  // pixel shader.
  k.write_mask = 0xFF;
  Make(k, Inputs(false));
  EXPECT_EQ(2u, Last().renderTargetCount);
  EXPECT_EQ(0u, Last().renderTargetBlend[0].renderTargetWriteMask);
  EXPECT_EQ(0u, Last().renderTargetBlend[1].renderTargetWriteMask);
  EXPECT_EQ(nullptr, Last().pixelShader);
  // With one, each target's nibble.
  k.ps_entry = reinterpret_cast<uint64_t>(Row(1));
  // The low nibble belongs to target 0: 0x5A & 0xF is 0xA, and 0x5A >> 4 is 0x5 for target 1.
  // Unequal nibbles would expose a swap.
  k.write_mask = 0x5A;
  Make(k, Inputs());
  EXPECT_EQ(0xAu, Last().renderTargetBlend[0].renderTargetWriteMask);
  EXPECT_EQ(0x5u, Last().renderTargetBlend[1].renderTargetWriteMask);
}

TEST_F(PipelinesNullTest, DepthAndStencilFromTheDepthControlWord) {
  // Depth control: stencil on (bit 0), test (1), write (2), function 3
  // (bits 4-6), back face of its own (7); front function 2, fail 1,
  // pass 2, depth fail 3 (bits 8-19); back function 5, fail 4, pass 6,
  // depth fail 7 (bits 20-31).
  const uint32_t front = 2 | 1 << 3 | 2 << 6 | 3 << 9;
  // A face takes 12 bits, four fields of three bits each, so front is 0x68A and back is 0xFA5.
  const uint32_t back = 5 | 4 << 3 | 6 << 6 | 7 << 9;
  PipelineKey k = DepthKey();
  // The whole word is 0xFA568AB7: 0xB7 for the switches and the depth function, 0x68A from bit 8,
  // 0xFA5 from bit 20.
  k.depth_control = 1 | 2 | 4 | 3 << 4 | 0x80 | front << 8 | back << 20;
  // Reference, read mask and write mask take one byte each from the bottom up. The six bytes
  // differ between the faces, so a mixed-up field or face fails a check below.
  k.stencil_front = 0x11 | 0x22 << 8 | 0x33 << 16;
  k.stencil_back = 0x44 | 0x55 << 8 | 0x66 << 16;
  Make(k, Inputs());
  const auto& d = Last();
  EXPECT_TRUE(d.depthEnabled);
  EXPECT_TRUE(d.depthWriteEnabled);
  EXPECT_EQ(plume::RenderComparisonFunction::LESS_EQUAL, d.depthFunction);
  EXPECT_TRUE(d.stencilEnabled);
  EXPECT_EQ(plume::RenderComparisonFunction::EQUAL, d.stencilFront.function);
  EXPECT_EQ(plume::RenderStencilOp::ZERO, d.stencilFront.failOp);
  EXPECT_EQ(plume::RenderStencilOp::REPLACE, d.stencilFront.passOp);
  EXPECT_EQ(plume::RenderStencilOp::INCREMENT_AND_CLAMP, d.stencilFront.depthFailOp);
  EXPECT_EQ(0x11, d.stencilFront.reference);
  EXPECT_EQ(0x22, d.stencilFront.readMask);
  EXPECT_EQ(0x33, d.stencilFront.writeMask);
  EXPECT_EQ(plume::RenderComparisonFunction::NOT_EQUAL, d.stencilBack.function);
  EXPECT_EQ(plume::RenderStencilOp::DECREMENT_AND_CLAMP, d.stencilBack.failOp);
  EXPECT_EQ(plume::RenderStencilOp::INCREMENT_AND_WRAP, d.stencilBack.passOp);
  EXPECT_EQ(plume::RenderStencilOp::DECREMENT_AND_WRAP, d.stencilBack.depthFailOp);
  // The back face's reference and masks are the back word's.
  EXPECT_EQ(0x44, d.stencilBack.reference);
  EXPECT_EQ(0x55, d.stencilBack.readMask);
  EXPECT_EQ(0x66, d.stencilBack.writeMask);

  // Without bit 7 the back face is the front's; a read-only test that
  // always passes is no test.
  k.depth_control = 1 | 2 | 7 << 4 | front << 8 | back << 20;
  // The word is now 0xFA568A73. Its top 12 bits and stencil_back still hold the back face's old
  // values, so EQUAL, 0x11 and 0x33 prove that both are ignored.
  Make(k, Inputs());
  EXPECT_FALSE(Last().depthEnabled);
  EXPECT_EQ(plume::RenderComparisonFunction::EQUAL, Last().stencilBack.function);
  EXPECT_EQ(0x11, Last().stencilBack.reference);
  EXPECT_EQ(0x33, Last().stencilBack.writeMask);
}

TEST_F(PipelinesNullTest, CullingAndFrontFace) {
  // The low two bits choose the culled face and bit 2 turns the front face clockwise: 6 is 4 | 2,
  // so back faces are culled with clockwise fronts. The value 3, with both cull bits set, is
  // expected to cull nothing.
  struct Case {
    uint32_t cull;
    plume::RenderCullMode mode;
    plume::RenderFrontFace face;
  };
  const Case cases[] = {
      {0, plume::RenderCullMode::NONE, plume::RenderFrontFace::COUNTER_CLOCKWISE},
      {1, plume::RenderCullMode::FRONT, plume::RenderFrontFace::COUNTER_CLOCKWISE},
      {2, plume::RenderCullMode::BACK, plume::RenderFrontFace::COUNTER_CLOCKWISE},
      {3, plume::RenderCullMode::NONE, plume::RenderFrontFace::COUNTER_CLOCKWISE},
      {6, plume::RenderCullMode::BACK, plume::RenderFrontFace::CLOCKWISE},
      {7, plume::RenderCullMode::NONE, plume::RenderFrontFace::CLOCKWISE},
  };
  for (const Case& c : cases) {
    PipelineKey k = PlainKey(Row(0), Row(1));
    k.cull = c.cull;
    Make(k, Inputs());
    EXPECT_EQ(c.mode, Last().cullMode) << c.cull;
    EXPECT_EQ(c.face, Last().frontFace) << c.cull;
  }
}

TEST_F(PipelinesNullTest, BlendingOffForFormatsThatCannotBlendSaidOnce) {
  // Makes the null device report this format as unable to blend. It has to be in place before the
  // first Make asks for the format.
  null_->no_blend.push_back(plume::RenderFormat::R8G8B8A8_SNORM);
  PipelineKey k = PlainKey(Row(0), Row(1));
  k.color_formats[0] = static_cast<uint32_t>(plume::RenderFormat::R8G8B8A8_SNORM);
  // The word is 0x10706. The low half is colour and the high half is alpha, which here is one,
  // add, zero, so the colour half alone calls for blending.
  k.blend_controls[0] = 6 | 7 << 8 | 1 << 16;  // source alpha, add, inverse source alpha
  Make(k, Inputs());
  EXPECT_FALSE(Last().renderTargetBlend[0].blendEnabled);
  // Changes the key only to force a second build with the same format, which must not log the
  // message again.
  k.cull = 2;
  Make(k, Inputs());
  EXPECT_FALSE(Last().renderTargetBlend[0].blendEnabled);
  EXPECT_EQ(1, CountContaining(TakeLogLines(), "cannot blend on this device"));
  // The blend word stays as it was, so blending coming on shows that the format alone had turned
  // it off.
  k.color_formats[0] = static_cast<uint32_t>(plume::RenderFormat::R8G8B8A8_UNORM);
  Make(k, Inputs());
  EXPECT_TRUE(Last().renderTargetBlend[0].blendEnabled);
  EXPECT_EQ(plume::RenderBlend::SRC_ALPHA, Last().renderTargetBlend[0].srcBlend);
  EXPECT_EQ(plume::RenderBlend::INV_SRC_ALPHA, Last().renderTargetBlend[0].dstBlend);
  // One, add, zero in both halves is no blending.
  k.blend_controls[0] = 1 | 1 << 16;
  Make(k, Inputs());
  EXPECT_FALSE(Last().renderTargetBlend[0].blendEnabled);
}

TEST_F(PipelinesNullTest, EachKeyIsBuiltOnceAndFailuresAreLoggedAtMost32Times) {
  // Forty distinct keys, told apart by layout_hash, go past the limit of 32 messages.
  for (uint32_t i = 0; i < 40; ++i) {
    PipelineKey k = PlainKey(Row(0), Row(1));
    k.layout_hash = i;
    // Names the next creation by its running number as the one to fail, so it has to be set anew
    // for each key. A wrongly repeated build would be a later creation and could return a
    // pipeline, which the second look-up would catch.
    null_->fail_at[static_cast<size_t>(Kind::kGraphicsPipeline)] = null_->created[static_cast<size_t>(Kind::kGraphicsPipeline)] + 1;
    EXPECT_EQ(nullptr, GetPipelineLocked(k, Inputs())) << i;
    EXPECT_EQ(nullptr, GetPipelineLocked(k, Inputs())) << i;
  }
  EXPECT_EQ(40u, Built());  // a failed key is not built again
  // Look-ups that find a known failure count too: 40 keys times 2 calls.
  EXPECT_EQ(80u, PipelineLookupsLocked());
  const auto lines = TakeLogLines();
  EXPECT_EQ(32, CountContaining(lines, "Pipeline creation failed (key "));
  // Checks the full text for the key of round 0, whose message comes before the limit is reached.
  // The words after the hash follow from PlainKey and the one-stream layout, so a change to those
  // fixtures changes this text.
  EXPECT_EQ(1, CountContaining(lines, fmt::format("Pipeline creation failed (key {:016X}): VS 0000000000000010 (spec constants "
                                                  "0), PS 0000000000000020 (spec constants 0), 1 targets [20 0 0 0], depth "
                                                  "format 0, 1 samples, 3 input elements, topology 4",
                                                  HashPipelineKey([] {
                                                    // Rebuilds the key of round 0 field by field, so
                                                    // that its hash matches the one logged.
                                                    PipelineKey k = PlainKey(Row(0), Row(1));
                                                    k.layout_hash = 0;
                                                    return k;
                                                  }()))));
  EXPECT_EQ(0u, PipelineCountsLocked().a);
}

}  // namespace
}  // namespace norvi::gpu::testing
