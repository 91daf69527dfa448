// One-component kills as the GPU runs them: a translated pixel shader,
// compiled on the shader cache builder's route (where any() of one
// component is taken as the component), drawn over a 16-pixel-wide target
// through a pipeline made directly with plume on each software driver; the
// pixels read back say which ones the kill let through, against a CPU
// model of the comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "builder_route.h"
#include "glslang_compile.h"
#include "headless_plume.h"
#include "translate.h"
#include "pellacor/shader_recompiler.h"
#include "plume/plume_vulkan.h"
#include "xenos_asm/xenos_asm.h"

namespace {

using namespace xenos_asm;

constexpr uint32_t kWidth = 16, kHeight = 2;
// Colour 0 carries the threshold 5.25; the shader floors it to 5 and the
// column value i + 0.5 to i, so rasteriser rounding cannot move a column.
constexpr float kThreshold = 5.25f;
constexpr uint32_t kThresholdColumn = 5;

// A full-screen triangle that writes every interpolator a translated pixel
// shader reads, at the locations the pixel shader's inputs take (their
// declaration order): TexCoord0 is the column value, Color0 the threshold.
std::string VertexHlsl() {
  std::string params = "\tin uint id : SV_VertexID,\n\tout float4 oPos : SV_Position";
  std::string body;
  uint32_t location = 0;
  for (const pellacor::UsagePair& p : pellacor::kInterpolators) {
    const std::string name = fmt::format("o{}{}", pellacor::kUsageVariables[p.usage], p.index);
    params += fmt::format(",\n\t[[vk::location({})]] out float4 {} : {}{}", location++, name,
                          pellacor::kUsageSemantics[p.usage], p.index);
    body += fmt::format("\t{} = 0.0;\n", name);
  }
  params += fmt::format(",\n\t[[vk::location({})]] out float2 oPointCoord : POINTCOORD", location);
  return fmt::format(
      "void main(\n{})\n{{\n{}\toPointCoord = 0.0;\n"
      "\tfloat2 p = float2((id & 1u) != 0u ? 3.0 : -1.0, (id & 2u) != 0u ? 3.0 : -1.0);\n"
      "\toPos = float4(p, 0.0, 1.0);\n"
      "\toTexCoord0 = float4((p.x * 0.5 + 0.5) * {}.0, 0.0, 0.0, 0.0);\n"
      "\toColor0 = float4({}, 1.0, 1.0, 1.0);\n}}\n",
      params, body, kWidth, kThreshold);
}

struct KillCase {
  const char* name;
  uint32_t opcode;  // 24 ==, 25 >, 26 >=, 27 !=
  uint32_t mask;    // the kill's write mask: x, or 0 (nothing written)
  bool depth;       // the kill exports depth (the mask is cut to x)
};

// r0 = TexCoord0, r1 = Color0; r2.x = floor(column value), r3.x =
// floor(threshold); the kill compares r2.x with r3.x; oC0 = white.
ShaderDesc KillShader(const KillCase& c) {
  ShaderDesc d;
  d.pixel = true;
  d.interpolators = {InterpolatorWord(5, 0, 0), InterpolatorWord(10, 0, 1)};
  d.outputs = c.depth ? 0x11 : 0x01;
  AluOp kill = VectorOp(c.opcode, c.depth ? 61 : 4, c.depth ? 3 : c.mask, R(2, "x"), R(3, "x"));
  kill.exportData = c.depth;
  d.program.exec(kExec, {I(VectorOp(10, 2, 1, R(0, "x"))), I(VectorOp(10, 3, 1, R(1, "x"))), I(kill)});
  d.program.exec(kExecEnd, {I(ExportMov(0, 15, R(1, "yzww")))});
  return d;
}

bool Killed(uint32_t opcode, uint32_t column) {
  switch (opcode) {
    case 24: return column == kThresholdColumn;
    case 25: return column > kThresholdColumn;
    case 26: return column >= kThresholdColumn;
    default: return column != kThresholdColumn;
  }
}

const KillCase kCases[] = {
    {"equal_x", 24, 1, false},        {"greater_x", 25, 1, false},   {"greater_equal_x", 26, 1, false},
    {"not_equal_x", 27, 1, false},    {"equal_none", 24, 0, false},  {"greater_none", 25, 0, false},
    {"greater_equal_none", 26, 0, false}, {"not_equal_none", 27, 0, false}, {"greater_equal_depth", 26, 3, true},
};

// SwiftShader binds four descriptor sets, and the shared constant block
// lives in set 7: the test moves it to set 3 (the sampler table, which
// these shaders do not use, goes to 7). Only the set numbers of the
// module's DescriptorSet decorations (OpDecorate = 71, DescriptorSet = 34)
// change; the code under test stays as compiled.
void SwapSets3And7(std::vector<uint32_t>& words) {
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16, opcode = words[i] & 0xFFFF;
    if (count == 0 || i + count > words.size()) return;
    if (opcode == 71 && count == 4 && words[i + 2] == 34) {
      if (words[i + 3] == 7) words[i + 3] = 3;
      else if (words[i + 3] == 3) words[i + 3] = 7;
    }
    i += count;
  }
}

std::string Driver() {
  const char* d = std::getenv("MORVEX_TEST_DRIVER");
  return d ? d : "default";
}

class KillOnGpu : public morvex_test::HeadlessPlume<::testing::TestWithParam<KillCase>> {
 protected:
  std::unique_ptr<plume::RenderShader> Shader(const std::string& hlsl, bool pixel, const std::string& name) {
    const pellacor_test::BuilderCompile c = pellacor_test::CompileAsBuilder(hlsl, pixel, name + "." + Driver());
    EXPECT_TRUE(c.compiled && c.validated) << c.log;
    if (!c.compiled) return nullptr;
    std::vector<uint32_t> words = c.words;
    SwapSets3And7(words);
    return device_->createShader(words.data(), words.size() * 4, "main", plume::RenderShaderFormat::SPIRV);
  }
};

TEST_P(KillOnGpu, LetsThroughTheColumnsTheComparisonRejects) {
  const KillCase& c = GetParam();
  const Assembled a = Assemble(KillShader(c));
  pellacor::ShaderRecompiler t;
  ASSERT_TRUE(t.recompile(a.bytes.data(), a.bytes.size(), pellacor_glslang::CommonHeader())) << t.error();
  // The kill is one component, as the builder sees it.
  ASSERT_NE(std::string::npos, t.out.find("clip(select(any(r2.x ")) << pellacor_test::MainOf(t);
  auto vs = Shader(VertexHlsl(), false, std::string("gpu_kill_vs_") + c.name);
  auto ps = Shader(t.out, true, std::string("gpu_kill_") + c.name);
  ASSERT_NE(nullptr, vs);
  ASSERT_NE(nullptr, ps);

  // Sets 0-2 empty (nothing here samples or reads float constants); set 3
  // the shared constant block (moved there, above), zero: alpha-test
  // reference 0.
  plume::RenderDescriptorRange shared{plume::RenderDescriptorRangeType::CONSTANT_BUFFER, 1, 0, nullptr};
  plume::RenderDescriptorSetDesc sets[4];
  sets[3].descriptorRanges = &shared;
  sets[3].descriptorRangesCount = 1;
  plume::RenderPipelineLayoutDesc layoutDesc;
  layoutDesc.descriptorSetDescs = sets;
  layoutDesc.descriptorSetDescsCount = 4;
  auto layout = device_->createPipelineLayout(layoutDesc);
  ASSERT_NE(nullptr, layout);
  auto sharedSet = device_->createDescriptorSet(sets[3]);
  ASSERT_NE(nullptr, sharedSet);
  auto sharedBuffer = device_->createBuffer(plume::RenderBufferDesc::UploadBuffer(1536, plume::RenderBufferFlag::CONSTANT));
  ASSERT_NE(nullptr, sharedBuffer);
  std::memset(sharedBuffer->map(), 0, 1536);
  sharedSet->setBuffer(0, sharedBuffer.get(), 1360);

  // Pipeline constant 903: alpha function "always" + 1, so only the kill
  // decides.
  const plume::RenderSpecConstant spec[] = {{903, 8}};
  plume::RenderGraphicsPipelineDesc pd;
  pd.pipelineLayout = layout.get();
  pd.vertexShader = vs.get();
  pd.pixelShader = ps.get();
  pd.renderTargetCount = 1;
  pd.renderTargetFormat[0] = plume::RenderFormat::R8G8B8A8_UNORM;
  pd.specConstants = spec;
  pd.specConstantsCount = 1;
  auto pipeline = device_->createGraphicsPipeline(pd);
  ASSERT_NE(nullptr, pipeline);
  ASSERT_NE(VK_NULL_HANDLE, plume::VulkanNativePipeline(pipeline.get()));

  auto [target, framebuffer] = MakeColourTarget(kWidth, kHeight);
  ASSERT_NE(nullptr, target);
  ASSERT_NE(nullptr, framebuffer);
  auto readback = device_->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(kWidth * kHeight * 4));
  ASSERT_NE(nullptr, readback);

  list_->begin();
  list_->barriers(plume::RenderBarrierStage::GRAPHICS, {target.get(), plume::RenderTextureLayout::COLOR_WRITE});
  list_->setFramebuffer(framebuffer.get());
  const float clear[4] = {0, 0, 0, 0};
  list_->clearColor(0, clear);
  list_->setPipeline(pipeline.get());
  list_->setGraphicsPipelineLayout(layout.get());
  list_->setGraphicsDescriptorSet(sharedSet.get(), 3);
  list_->setViewports({0, 0, float(kWidth), float(kHeight), 0, 1});
  list_->setScissors({0, 0, int32_t(kWidth), int32_t(kHeight)});
  list_->drawInstanced(3, 1, 0, 0);
  list_->setFramebuffer(nullptr);
  list_->barriers(plume::RenderBarrierStage::COPY, {target.get(), plume::RenderTextureLayout::COPY_SOURCE});
  list_->copyTextureRegion(
      plume::RenderTextureCopyLocation::PlacedFootprint(readback.get(), plume::RenderFormat::R8G8B8A8_UNORM, kWidth, kHeight, 1, kWidth, 0),
      plume::RenderTextureCopyLocation::Subresource(target.get()));
  Run();

  const auto* pixels = static_cast<const uint8_t*>(readback->map());
  ASSERT_NE(nullptr, pixels);
  std::string got, want;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint8_t* p = pixels + 4 * (y * kWidth + x);
      // A survivor is white, a killed pixel keeps the clear colour.
      got += p[0] == 255 && p[3] == 255 ? 'o' : (p[0] == 0 && p[3] == 0 ? '.' : '?');
      want += Killed(c.opcode, x) ? '.' : 'o';
    }
    got += '\n';
    want += '\n';
  }
  EXPECT_EQ(want, got) << c.name;
}

INSTANTIATE_TEST_SUITE_P(OneComponent, KillOnGpu, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
