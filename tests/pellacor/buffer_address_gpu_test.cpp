// Fetch data and memory export by buffer device address, as the GPU runs
// them: a translated vertex shader, compiled on the shader cache builder's
// route (where the compiler stand-in turns the header's two storage buffers
// into accesses through the address words of the shared block), reads
// vertex fetch data by computed index and exports each element it read.
// The export buffer, read back, must hold the words a CPU model of the
// fetch and the export puts there, on each software driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder_route.h"
#include "fetch_export_shader.h"
#include "glslang_compile.h"
#include "headless_plume.h"
#include "pellacor/shader_recompiler.h"
#include "plume/plume_vulkan.h"
#include "xenos_asm/xenos_asm.h"

namespace {

using namespace xenos_asm;

constexpr uint32_t kVertices = 12;
// Fetch constant 21, select 1: vertex fetch slot 64, the first the shared
// block describes (byte 576).
constexpr uint32_t kFetchSlot = 64;
// Where the fetch slot's data starts in the fetch data (16-aligned), and
// the fetch's endian mode (8in32: guest words are big-endian).
constexpr uint32_t kFetchOffset = 48, kFetchEndian = 2;
// The export stream: guest address, the element count the constant names,
// and where its region starts in the export buffer.
constexpr uint32_t kExportAddress = 0x00100000, kExportCount = 10, kExportRegion = 256;
// eA's format word: 32_32_32_32_FLOAT (38) in bits 8-13, endian `kExportEndian`
// in bits 0-2; bits 24-31 only keep the word a normal float through the
// multiply-add.
constexpr uint32_t kExportEndian = 1;
constexpr uint32_t kFormatWord = 0x3F800000u | 38u << 8 | kExportEndian;

uint32_t Swap8in32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }
uint32_t Swap8in16(uint32_t v) { return ((v & 0x00FF00FFu) << 8) | ((v & 0xFF00FF00u) >> 8); }

// SwiftShader binds four descriptor sets: the vertex constants (set 5) and
// the shared block (set 7) trade places with sets 0 and 1, whose texture
// tables this shader does not use. Only DescriptorSet decorations
// (OpDecorate = 71, DescriptorSet = 34) change. Answers the highest set
// the module declared.
uint32_t MoveSets(std::vector<uint32_t>& words) {
  uint32_t highest = 0;
  constexpr uint32_t kMoved[10] = {5, 7, 2, 3, 4, 0, 6, 1, 8, 9};
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16, opcode = words[i] & 0xFFFF;
    if (count == 0 || i + count > words.size()) break;
    if (opcode == 71 && count == 4 && words[i + 2] == 34) {
      highest = std::max(highest, words[i + 3]);
      if (words[i + 3] < 10) words[i + 3] = kMoved[words[i + 3]];
    }
    i += count;
  }
  return highest;
}

float Value(uint32_t vertex, uint32_t component) { return float(vertex) * 0.25f - 1.0f + float(component) * 0.0625f; }

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

class BufferAddressOnGpu : public morvex_test::HeadlessPlume<> {
 protected:
  std::unique_ptr<plume::RenderBuffer> Addressable(uint64_t size, bool upload) {
    const uint32_t flags = plume::RenderBufferFlag::DEVICE_ADDRESSABLE | plume::RenderBufferFlag::STORAGE;
    return device_->createBuffer(upload ? plume::RenderBufferDesc::UploadBuffer(size, flags)
                                        : plume::RenderBufferDesc::DefaultBuffer(size, flags));
  }
};

TEST_F(BufferAddressOnGpu, ATranslatedShaderFetchesByAddressAndExportsWhatItRead) {
  ASSERT_TRUE(device_->getCapabilities().bufferDeviceAddress) << "the driver has no buffer device addresses";
  const Assembled a = Assemble(morvex_test::FetchAndExport(kFetchSlot));
  pellacor::ShaderRecompiler t;
  ASSERT_TRUE(t.recompile(a.bytes.data(), a.bytes.size(), pellacor_glslang::CommonHeader())) << t.error();
  ASSERT_NE(std::string::npos, t.out.find("vfetchMemory(g_VertexFetchSlot(64)")) << t.out;
  ASSERT_NE(std::string::npos, t.out.find("memExport(eA, eM0, 0")) << t.out;
  const pellacor_test::BuilderCompile vs = pellacor_test::CompileAsBuilder(t.out, false, "gpu_buffer_address_vs." + morvex_test::TestDriver());
  ASSERT_TRUE(vs.compiled && vs.validated) << vs.log;
  std::vector<uint32_t> words = vs.words;
  // The two storage buffers (sets 8 and 9) are gone.
  EXPECT_EQ(7u, MoveSets(words));
  auto shader = device_->createShader(words.data(), words.size() * 4, "main", plume::RenderShaderFormat::SPIRV);
  ASSERT_NE(nullptr, shader);
  const char* ps_text = "float4 main() : SV_Target0 { return float4(1.0, 1.0, 1.0, 1.0); }\n";
  const pellacor_test::BuilderCompile ps = pellacor_test::CompileAsBuilder(ps_text, true, "gpu_buffer_address_ps." + morvex_test::TestDriver());
  ASSERT_TRUE(ps.compiled && ps.validated) << ps.log;
  auto pixel = device_->createShader(ps.words.data(), ps.words.size() * 4, "main", plume::RenderShaderFormat::SPIRV);
  ASSERT_NE(nullptr, pixel);

  // Guest fetch data: vertex i's four floats, big-endian, after kFetchOffset
  // bytes of other data.
  const uint32_t fetch_bytes = kFetchOffset + kVertices * 16;
  auto fetch = Addressable(fetch_bytes, true);
  ASSERT_NE(nullptr, fetch);
  auto* f = static_cast<uint32_t*>(fetch->map());
  for (uint32_t k = 0; k < kFetchOffset / 4; ++k) f[k] = 0xDEADBEEFu;
  for (uint32_t v = 0; v < kVertices; ++v) {
    for (uint32_t c = 0; c < 4; ++c) f[kFetchOffset / 4 + v * 4 + c] = Swap8in32(Bits(Value(v, c)));
  }
  const uint32_t export_bytes = kExportRegion + kExportCount * 16 + 64;
  auto exported = Addressable(export_bytes, false);
  ASSERT_NE(nullptr, exported);
  auto readback = device_->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(export_bytes));
  ASSERT_NE(nullptr, readback);
  const uint64_t fetch_address = fetch->getDeviceAddress(), export_address = exported->getDeviceAddress();
  ASSERT_NE(0u, fetch_address);
  ASSERT_NE(0u, export_address);

  // Shared block: the two addresses as two words each, the fetch slot's
  // offset and endian, the fetch data size, export stream 0.
  auto shared = device_->createBuffer(plume::RenderBufferDesc::UploadBuffer(1536, plume::RenderBufferFlag::CONSTANT));
  auto* sw = static_cast<uint32_t*>(shared->map());
  std::memset(sw, 0, 1536);
  sw[560 / 4] = uint32_t(fetch_address);
  sw[564 / 4] = uint32_t(fetch_address >> 32);
  sw[(576 + 4 * kFetchSlot) / 4] = kFetchOffset | kFetchEndian;
  sw[960 / 4] = uint32_t(export_address);
  sw[964 / 4] = uint32_t(export_address >> 32);
  sw[972 / 4] = fetch_bytes;
  sw[976 / 4] = kExportAddress;
  sw[980 / 4] = kExportCount * 16;
  sw[984 / 4] = kExportRegion;
  // c250 = the stream constant (address word with its tag, 0, format word,
  // element count), c251 = (0, 1, 0, 0): eA.y is the vertex index.
  auto constants = device_->createBuffer(plume::RenderBufferDesc::UploadBuffer(4096 + 16, plume::RenderBufferFlag::CONSTANT));
  auto* cw = static_cast<uint32_t*>(constants->map());
  std::memset(cw, 0, 4096 + 16);
  const uint32_t c250[4] = {0x40000000u | kExportAddress / 4, 0, kFormatWord, 0x3F800000u | kExportCount};
  std::memcpy(cw + 250 * 4, c250, 16);
  cw[251 * 4 + 1] = Bits(1.0f);

  plume::RenderDescriptorRange ubo{plume::RenderDescriptorRangeType::CONSTANT_BUFFER, 1, 0, nullptr};
  plume::RenderDescriptorSetDesc sets[2];
  for (auto& s : sets) {
    s.descriptorRanges = &ubo;
    s.descriptorRangesCount = 1;
  }
  plume::RenderPipelineLayoutDesc layout_desc;
  layout_desc.descriptorSetDescs = sets;
  layout_desc.descriptorSetDescsCount = 2;
  auto layout = device_->createPipelineLayout(layout_desc);
  ASSERT_NE(nullptr, layout);
  auto constant_set = device_->createDescriptorSet(sets[0]);
  auto shared_set = device_->createDescriptorSet(sets[1]);
  constant_set->setBuffer(0, constants.get(), 4096 + 16);
  shared_set->setBuffer(0, shared.get(), 1360);

  plume::RenderGraphicsPipelineDesc pd;
  pd.pipelineLayout = layout.get();
  pd.vertexShader = shader.get();
  pd.pixelShader = pixel.get();
  pd.renderTargetCount = 1;
  pd.renderTargetFormat[0] = plume::RenderFormat::R8G8B8A8_UNORM;
  auto pipeline = device_->createGraphicsPipeline(pd);
  ASSERT_NE(nullptr, pipeline);
  ASSERT_NE(VK_NULL_HANDLE, plume::VulkanNativePipeline(pipeline.get()));
  auto [target, framebuffer] = MakeColourTarget(16, 16);
  ASSERT_NE(nullptr, framebuffer);

  // Bytes no element writes keep this pattern.
  auto pattern = device_->createBuffer(plume::RenderBufferDesc::UploadBuffer(export_bytes));
  ASSERT_NE(nullptr, pattern);
  std::memset(pattern->map(), 0xA5, export_bytes);

  list_->begin();
  list_->copyBufferRegion(exported.get(), 0, pattern.get(), 0, export_bytes);
  const plume::RenderBufferBarrier export_barrier{exported.get()};
  const plume::RenderTextureBarrier target_barrier{target.get(), plume::RenderTextureLayout::COLOR_WRITE};
  list_->barriers(plume::RenderBarrierStage::GRAPHICS, &export_barrier, 1, &target_barrier, 1);
  list_->setFramebuffer(framebuffer.get());
  list_->setPipeline(pipeline.get());
  list_->setGraphicsPipelineLayout(layout.get());
  list_->setGraphicsDescriptorSet(constant_set.get(), 0);
  list_->setGraphicsDescriptorSet(shared_set.get(), 1);
  list_->setViewports({0, 0, 16, 16, 0, 1});
  list_->setScissors({0, 0, 16, 16});
  list_->drawInstanced(kVertices, 1, 0, 0);
  list_->setFramebuffer(nullptr);
  list_->barriers(plume::RenderBarrierStage::COPY, &export_barrier, 1, nullptr, 0);
  list_->copyBufferRegion(readback.get(), 0, exported.get(), 0, export_bytes);
  Run();

  // The model: element i (i < the constant's count) of the stream is vertex
  // i's fetched floats, each word in the export's endian mode (8in16);
  // vertices past the count write nothing.
  std::vector<uint32_t> want(export_bytes / 4, 0xA5A5A5A5u);
  for (uint32_t v = 0; v < kVertices && v < kExportCount; ++v) {
    for (uint32_t c = 0; c < 4; ++c) want[kExportRegion / 4 + v * 4 + c] = Swap8in16(Bits(Value(v, c)));
  }
  const auto* got = static_cast<const uint32_t*>(readback->map());
  ASSERT_NE(nullptr, got);
  for (uint32_t k = 0; k < export_bytes / 4; ++k) EXPECT_EQ(want[k], got[k]) << "word " << k;
}

}  // namespace
