// Memory export on both software drivers: the title package's vs_memexport
// drawn into export regions the renderer prepares, its results written back
// into guest memory after the fence (against a CPU model of the shader),
// the same results read by a later draw's stream through the stream-convert
// pass before they reach guest memory, the same results fetched by address
// by a later draw (a translated shader that exports what it fetched), and
// the reasons a draw waits for pending exports. The validation log stays
// empty.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "gpu/guest/guest_memory.h"
#include "gpu/pipelines/spirv_package_reader.h"
#include "gpu/render/draw_translation.h"
#include "builder_route.h"
#include "fetch_export_shader.h"
#include "glslang_compile.h"
#include "gpu/render/mem_export.h"
#include "gpu/render/upload_ring.h"
#include "gpu_environment.h"
#include "log_lines.h"
#include "pellacor/shader_recompiler.h"
#include "renderer_gpu_fixture.h"
#include "shader_cache.h"
#include "shader_records.h"
#include "util/byte_order.h"
#include "xenos_asm/corpus.h"
#include "xenos_asm/xenos_asm.h"

namespace norvi::gpu::testing {
namespace {

using morvex::util::LoadBE32;
using morvex::util::StoreBE32;

// vs_memexport: eA = r0.xxxx * c251 + c250 (r0.x the vertex index), eM0 =
// the position (input 0, four floats), eM1 = (texture coordinate x, y, 0,
// 0) (input 8, two floats); eM<n> writes element eA.y + n of the stream
// c250 describes.
constexpr uint32_t kExportConstant = 250;
constexpr uint32_t kVertices = 9;
// Two elements per vertex (c251.y = 2), and two more in the stream that no
// vertex writes: they keep the guest's bytes.
constexpr uint32_t kElements = 2 * kVertices + 2;
constexpr uint32_t kExportAddress = 0x00310000;
// 32_32_32_32_FLOAT, endian 8in32; bits 24-31 keep the word a normal float
// through the shader's multiply-add.
constexpr uint32_t kFormatWord = 0x3F800000u | 38u << 8 | 2u;

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float Position(uint32_t v, uint32_t c) { return 0.125f * float(v) - 0.5f + 0.03125f * float(c); }
float TexCoord(uint32_t v, uint32_t c) { return 0.25f * float(v) + (c == 0 ? 0.5f : -3.0f); }
uint32_t GuestFill(uint32_t i) { return 0xC0DE0000u + i; }

// The words of element e as the shader exports it (host order), from the
// CPU's reading of the shader: element 2v the position, 2v + 1 the texture
// coordinates with z = w = 0.
void ModelElement(uint32_t e, uint32_t out[4]) {
  const uint32_t v = e / 2;
  for (uint32_t c = 0; c < 4; ++c) out[c] = e % 2 == 0 ? Bits(Position(v, c)) : (c < 2 ? Bits(TexCoord(v, c)) : 0u);
}

// SwiftShader binds four descriptor sets: the vertex constants (5) and the
// shared block (7) trade places with sets 0 and 1, which vs_memexport does
// not use. Only DescriptorSet decorations (OpDecorate 71, DescriptorSet 34).
void MoveSets(std::vector<uint32_t>& words) {
  constexpr uint32_t kMoved[8] = {5, 7, 2, 3, 4, 0, 6, 1};
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16;
    if (count == 0 || i + count > words.size()) return;
    if ((words[i] & 0xFFFF) == 71 && count == 4 && words[i + 2] == 34 && words[i + 3] < 8) words[i + 3] = kMoved[words[i + 3]];
    i += count;
  }
}

// vs_memexport's module from the build's shader package, by the hash of its
// container.
std::vector<uint32_t> PackagedVsMemexport() {
  std::vector<uint8_t> container;
  for (const auto& c : xenos_asm::Corpus()) {
    if (c.name == "vs_memexport") container = xenos_asm::Assemble(c.desc).bytes;
  }
  if (container.size() < 12) return {};
  const uint64_t hash = XXH3_64bits(container.data(), LoadBE32(container.data() + 4) + LoadBE32(container.data() + 8));
  std::ifstream in(MORVEX_TITLE_PACKAGE_PATH, std::ios::binary);
  static std::vector<uint8_t> file;
  file.assign(std::istreambuf_iterator<char>(in), {});
  const SpirvPackageView view = ParseSpirvPackage(file);
  const morvex::shader_package::PackageEntry* entry = view.Find(hash);
  std::vector<uint8_t> spirv;
  if (entry == nullptr || !DecompressPackagedSpirv(view, *entry, spirv)) return {};
  std::vector<uint32_t> words(spirv.size() / 4);
  std::memcpy(words.data(), spirv.data(), words.size() * 4);
  return words;
}

class MemExportGpuTest : public RendererGpuTest {
 protected:
  void SetUp() override {
    RendererGpuTest::SetUp();
    entry_.streamConstants[kExportConstant / 32] = 1u << (kExportConstant % 32);
  }
  void AfterSubmitLocked() override {
    for (uint32_t slot = 0; slot < 2; ++slot) detail::CompleteMemExportsLocked(slot);
  }

 public:
  // The table cases below set the device image and guest memory.
  void Word(uint32_t offset, uint32_t v) { StoreBE32(image_.data() + offset, v); }

 protected:
  // Float constant c of the vertex stage in the device image (big-endian).
  void Constant(uint32_t c, const uint32_t w[4]) {
    for (uint32_t k = 0; k < 4; ++k) Word(kVertexConstants + 16 * c + 4 * k, w[k]);
  }
  uint8_t* Guest(uint32_t physical, uint32_t length) {
    const guest::GuestSpan g = guest::Memory().PhysicalSpan(physical, length);
    return g.size == length ? g.data : nullptr;
  }
  FloatConstants VertexConstants() const {
    FloatConstants c;
    c.image = image_.data();
    c.base = kVertexConstants;
    return c;
  }

  // Draws vs_memexport over kVertices vertices into the regions the export
  // path prepares and leaves its results pending (not yet written back).
  void DrawVsMemexport(MemExportStream* streams, uint32_t& count, uint32_t* offsets) {
    VideoState& s = State();
    std::vector<uint32_t> words = PackagedVsMemexport();
    ASSERT_FALSE(words.empty()) << "vs_memexport is not in " << MORVEX_TITLE_PACKAGE_PATH;
    MoveSets(words);
    auto vs = s.device->createShader(words.data(), words.size() * 4, "main", plume::RenderShaderFormat::SPIRV);
    ASSERT_NE(nullptr, vs);

    const uint32_t c250[4] = {0x40000000u | kExportAddress / 4, 0, kFormatWord, 0x3F800000u | kElements};
    Constant(kExportConstant, c250);
    count = 0;
    GatherMemExportStreams(&entry_, VertexConstants(), streams, count);
    ASSERT_EQ(1u, count);
    ASSERT_EQ(kExportAddress, streams[0].address);
    ASSERT_EQ(kElements * 16, streams[0].length);

    // Guest memory before the draw: a pattern over the stream and 64 bytes
    // on either side.
    uint8_t* g = Guest(kExportAddress - 64, kElements * 16 + 128);
    ASSERT_NE(nullptr, g);
    for (uint32_t i = 0; i < (kElements * 16 + 128) / 4; ++i) StoreBE32(g + 4 * i, GuestFill(i));

    SharedConstants shared{};
    ASSERT_TRUE(PrepareMemExportLocked(s, streams, count, shared, offsets));
    plume::RenderBuffer* exported = MemExportBufferLocked(s, 256);
    ASSERT_NE(nullptr, exported);
    const uint64_t address = exported->getDeviceAddress();
    ASSERT_NE(0u, address);
    std::memcpy(shared.bytes + 960, &address, 8);
    uint32_t stream_words[3];
    std::memcpy(stream_words, shared.bytes + 976, 12);
    EXPECT_EQ(kExportAddress, stream_words[0]);
    EXPECT_EQ(kElements * 16, stream_words[1]);
    EXPECT_EQ(offsets[0], stream_words[2]);

    // Vertex constants as the shader reads them (host order): c0-c3 the
    // identity, c250 the stream, c251 = (0, 2, 0, 0).
    std::vector<uint32_t> cw((4096 + 16) / 4, 0);
    for (uint32_t r = 0; r < 4; ++r) cw[r * 4 + r] = Bits(1.0f);
    std::memcpy(cw.data() + 4 * kExportConstant, c250, 16);
    cw[4 * 251 + 1] = Bits(2.0f);
    // Vertices: four floats of position, two of texture coordinates.
    auto vertices = s.device->createBuffer(plume::RenderBufferDesc::UploadBuffer(kVertices * 24, plume::RenderBufferFlag::VERTEX));
    auto* vw = static_cast<float*>(vertices->map());
    for (uint32_t v = 0; v < kVertices; ++v) {
      for (uint32_t c = 0; c < 4; ++c) vw[v * 6 + c] = Position(v, c);
      vw[v * 6 + 4] = TexCoord(v, 0);
      vw[v * 6 + 5] = TexCoord(v, 1);
    }
    DrawVertexShader(std::move(vs), cw, shared, std::move(vertices), kVertices);
    if (HasFatalFailure()) return;
    FinishMemExportLocked(s, streams, count, offsets);
  }

  // Draws `count` vertices with the vertex shader alone into a 16 x 16
  // target: float constants `constants` (host order) and the shared block
  // bound as sets 0 and 1, where MoveSets put them; `vertices`, when given,
  // feeds slot 0 with four floats of POSITION and two of TEXCOORD a 24-byte
  // vertex. Everything the list names lives until the slot's fence.
  void DrawVertexShader(std::unique_ptr<plume::RenderShader> vs, const std::vector<uint32_t>& constant_words, const SharedConstants& shared,
                        std::unique_ptr<plume::RenderBuffer> vertices, uint32_t count) {
    VideoState& s = State();
    auto constants = s.device->createBuffer(plume::RenderBufferDesc::UploadBuffer(4096 + 16, plume::RenderBufferFlag::CONSTANT));
    std::memcpy(constants->map(), constant_words.data(), 4096 + 16);
    auto shared_buffer = s.device->createBuffer(plume::RenderBufferDesc::UploadBuffer(1536, plume::RenderBufferFlag::CONSTANT));
    std::memcpy(shared_buffer->map(), shared.bytes, sizeof(shared.bytes));
    plume::RenderDescriptorRange ubo{plume::RenderDescriptorRangeType::CONSTANT_BUFFER, 1, 0, nullptr};
    plume::RenderDescriptorSetDesc sets[2];
    for (auto& d : sets) {
      d.descriptorRanges = &ubo;
      d.descriptorRangesCount = 1;
    }
    plume::RenderPipelineLayoutDesc ld;
    ld.descriptorSetDescs = sets;
    ld.descriptorSetDescsCount = 2;
    auto layout = s.device->createPipelineLayout(ld);
    ASSERT_NE(nullptr, layout);
    auto constant_set = s.device->createDescriptorSet(sets[0]);
    auto shared_set = s.device->createDescriptorSet(sets[1]);
    constant_set->setBuffer(0, constants.get(), 4096 + 16);
    shared_set->setBuffer(0, shared_buffer.get(), 1360);
    const plume::RenderInputSlot slot{0, 24, plume::RenderInputSlotClassification::PER_VERTEX_DATA};
    const plume::RenderInputElement inputs[2] = {{"POSITION", 0, 0, plume::RenderFormat::R32G32B32A32_FLOAT, 0, 0},
                                                 {"TEXCOORD", 0, 8, plume::RenderFormat::R32G32_FLOAT, 0, 16}};
    plume::RenderGraphicsPipelineDesc pd;
    pd.pipelineLayout = layout.get();
    pd.vertexShader = vs.get();
    pd.renderTargetCount = 1;
    pd.renderTargetFormat[0] = plume::RenderFormat::R8G8B8A8_UNORM;
    if (vertices) {
      pd.inputSlots = &slot;
      pd.inputSlotsCount = 1;
      pd.inputElements = inputs;
      pd.inputElementsCount = 2;
    }
    auto pipeline = s.device->createGraphicsPipeline(pd);
    ASSERT_NE(nullptr, pipeline);
    auto target = s.device->createTexture(
        plume::RenderTextureDesc::Texture2D(16, 16, 1, plume::RenderFormat::R8G8B8A8_UNORM, plume::RenderTextureFlag::RENDER_TARGET));
    const plume::RenderTexture* colour = target.get();
    plume::RenderFramebufferDesc fd;
    fd.colorAttachments = &colour;
    fd.colorAttachmentsCount = 1;
    auto framebuffer = s.device->createFramebuffer(fd);
    ASSERT_NE(nullptr, framebuffer);

    plume::RenderCommandList* list = s.list;
    list->barriers(plume::RenderBarrierStage::GRAPHICS, {target.get(), plume::RenderTextureLayout::COLOR_WRITE});
    list->setFramebuffer(framebuffer.get());
    list->setPipeline(pipeline.get());
    list->setGraphicsPipelineLayout(layout.get());
    list->setGraphicsDescriptorSet(constant_set.get(), 0);
    list->setGraphicsDescriptorSet(shared_set.get(), 1);
    if (vertices) {
      const plume::RenderVertexBufferView view{vertices.get(), 0, count * 24};
      list->setVertexBuffers(0, &view, 1, &slot);
      Video::RetireLocked(std::move(vertices));
    }
    list->setViewports({0, 0, 16, 16, 0, 1});
    list->setScissors({0, 0, 16, 16});
    list->drawInstanced(count, 1, 0, 0);
    list->setFramebuffer(nullptr);
    Video::RetireLocked(std::move(constants));
    Video::RetireLocked(std::move(shared_buffer));
    Video::RetireLocked(std::move(target));
    Video::RetireLocked(std::move(framebuffer));
    Video::RetireLocked(std::move(constant_set));
    Video::RetireLocked(std::move(shared_set));
    kept_.push_back(std::move(vs));
    kept_layouts_.push_back(std::move(layout));
    kept_pipelines_.push_back(std::move(pipeline));
  }

  // The exported stream as guest memory holds it after the copy-back:
  // exported elements in 8in32 order, the rest as the guest had them.
  std::vector<uint32_t> ModelGuest() const {
    std::vector<uint32_t> want((kElements * 16 + 128) / 4);
    for (uint32_t i = 0; i < want.size(); ++i) want[i] = GuestFill(i);
    for (uint32_t e = 0; e < 2 * kVertices; ++e) {
      uint32_t w[4];
      ModelElement(e, w);
      for (uint32_t c = 0; c < 4; ++c) want[16 + e * 4 + c] = w[c];  // read back big-endian: the values themselves
    }
    return want;
  }

  ShaderCacheEntry entry_{};
  std::vector<std::unique_ptr<plume::RenderShader>> kept_;
  std::vector<std::unique_ptr<plume::RenderPipelineLayout>> kept_layouts_;
  std::vector<std::unique_ptr<plume::RenderPipeline>> kept_pipelines_;
};

TEST_F(MemExportGpuTest, VsMemexportResultsReachGuestMemoryAfterTheFence) {
  MemExportStream streams[kMaxMemExportStreams];
  uint32_t count = 0, offsets[kMaxMemExportStreams] = {};
  DrawVsMemexport(streams, count, offsets);
  if (HasFatalFailure()) return;
  VideoState& s = State();
  const uint32_t open = s.slot;
  EXPECT_TRUE(MemExportsPendingLocked());
  EXPECT_EQ(1u << open, PendingExportSlots(kExportAddress, 4));
  // The same bytes through the shifted physical view.
  EXPECT_EQ(1u << open, PendingExportSlots(0xE0000000u + kExportAddress - 0x1000u, 4));
  EXPECT_EQ(0u, PendingExportSlots(kExportAddress + kElements * 16, 4));
  // Nothing reaches guest memory before the fence.
  const uint8_t* g = Guest(kExportAddress - 64, kElements * 16 + 128);
  EXPECT_EQ(GuestFill(16), LoadBE32(g + 64));

  detail::SubmitAndWaitLocked(s);
  detail::CompleteMemExportsLocked(open);
  EXPECT_FALSE(MemExportsPendingLocked());
  EXPECT_EQ(0u, PendingExportSlots(kExportAddress, 4));
  const std::vector<uint32_t> want = ModelGuest();
  for (uint32_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], LoadBE32(g + 4 * i)) << "word " << i;
}

TEST_F(MemExportGpuTest, ALaterDrawReadsTheExportedStreamThroughTheConvertPass) {
  MemExportStream streams[kMaxMemExportStreams];
  uint32_t count = 0, offsets[kMaxMemExportStreams] = {};
  DrawVsMemexport(streams, count, offsets);
  if (HasFatalFailure()) return;
  VideoState& s = State();
  ASSERT_NE(nullptr, s.stream_convert_pipeline);

  // The later draw: stream 1 of four floats per vertex (16-byte stride),
  // endian 8in32, over the whole export; stream 2 the same but 16 bytes
  // longer, past the export's end.
  VertexDeclarationRecord declaration;
  auto element = [](uint16_t stream, uint32_t type, uint8_t usage) {
    GuestVertexElement e{};
    morvex::util::StoreBE16(e.bytes, stream);
    morvex::util::StoreBE16(e.bytes + 2, 0);
    StoreBE32(e.bytes + 4, type);
    e.bytes[9] = usage;
    return e;
  };
  declaration.elements = {element(1, FetchDeclType(38, false, false), 0), element(2, FetchDeclType(38, false, false), 5)};
  BuildDeclarationLayout(declaration);
  ASSERT_TRUE(declaration.layout.streams[1].used);
  Word(1152 + 8 * 94, kExportAddress | 3);
  Word(1152 + 8 * 94 + 4, (kElements * 16) | 2);
  Word(1152 + 8 * 93, kExportAddress | 3);
  Word(1152 + 8 * 93 + 4, (kElements * 16 + 16) | 2);
  const uint32_t strides[16] = {0, 16, 16};
  ShaderRecord vs;
  DrawCall call;
  call.count = 2 * kVertices;

  ExportedStream inside, straddling;
  EXPECT_TRUE(FindExportedStream(s, image_.data(), call, vs, strides, declaration, 1, inside));
  EXPECT_EQ(kElements, inside.count);
  EXPECT_FALSE(FindExportedStream(s, image_.data(), call, vs, strides, declaration, 2, straddling));

  // From vertex 1 on, 2 x kVertices vertices.
  Geometry geometry;
  geometry.first_vertex = 1;
  geometry.vertex_range = 2 * kVertices;
  GpuStreams gpu;
  ASSERT_TRUE(ConvertExportedStreamsLocked(s, image_.data(), call, vs, strides, declaration, geometry, gpu));
  ASSERT_NE(nullptr, gpu.buffer[1]);
  EXPECT_EQ(0u, gpu.size[2]);
  const uint32_t n = std::min(kElements - 1, 2 * kVertices);
  ASSERT_EQ(n * 16, gpu.size[1]);
  auto readback = s.device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(gpu.size[1]));
  const plume::RenderBufferBarrier b{gpu.buffer[1]};
  s.list->barriers(plume::RenderBarrierStage::COPY, &b, 1, nullptr, 0);
  s.list->copyBufferRegion(readback.get(), 0, gpu.buffer[1], gpu.offset[1], gpu.size[1]);
  detail::SubmitAndWaitLocked(s);
  // The host vertices are the exported elements in host order, read before
  // any of them reached guest memory: element k + 1 for vertex k, and the
  // guest's own bytes (never written) for the last one, swapped.
  const uint8_t* g = Guest(kExportAddress, 16);
  EXPECT_EQ(GuestFill(16), LoadBE32(g));
  const auto* got = static_cast<const uint32_t*>(readback->map());
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t e = k + 1;
    uint32_t w[4];
    if (e < 2 * kVertices) {
      ModelElement(e, w);
    } else {
      for (uint32_t c = 0; c < 4; ++c) w[c] = GuestFill(16 + 4 * e + c);
    }
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(w[c], got[4 * k + c]) << "vertex " << k << " word " << c;
  }
  Video::RetireLocked(std::move(readback));
}


// A draw fetching an exported range by address, in the same frame: the
// fetch data is assembled on the GPU from the export buffer (and guest
// bytes for a fetch elsewhere), and what the shader fetched, exported
// again, is the first draw's results, not the guest bytes still under them.
TEST_F(MemExportGpuTest, ALaterDrawFetchesTheExportByAddressBeforeItReachesGuestMemory) {
  MemExportStream first[kMaxMemExportStreams];
  uint32_t first_count = 0, first_offsets[kMaxMemExportStreams] = {};
  DrawVsMemexport(first, first_count, first_offsets);
  if (HasFatalFailure()) return;
  VideoState& s = State();

  // Fetch 64: the elements the vertices wrote, in 8in32 as exported; fetch
  // 65: 40 guest bytes that no export holds.
  constexpr uint32_t kFetched = 2 * kVertices;
  constexpr uint32_t kOther = 0x00330000, kOtherBytes = 40;
  constexpr uint32_t kSecond = 0x00340000;  // the second draw's export
  Word(1152 + 8 * 64, kExportAddress | 3);
  Word(1152 + 8 * 64 + 4, (kFetched * 16) | 2);
  Word(1152 + 8 * 65, kOther | 3);
  Word(1152 + 8 * 65 + 4, kOtherBytes | 2);
  uint8_t* other = Guest(kOther, kOtherBytes);
  uint8_t* second_guest = Guest(kSecond, kFetched * 16);
  ASSERT_NE(nullptr, other);
  ASSERT_NE(nullptr, second_guest);
  for (uint32_t i = 0; i < kOtherBytes / 4; ++i) StoreBE32(other + 4 * i, 0x07E80000u + i);
  for (uint32_t i = 0; i < kFetched * 4; ++i) StoreBE32(second_guest + 4 * i, 0x5EC00000u + i);

  DrawCall call;
  call.count = kFetched;
  SharedConstants shared{};
  LogLines log(rex::LogGpu(), 64);
  const UploadRing::Allocation data = UploadVertexFetchData(*Video::UploadsLocked(), image_.data(), call, 3u, shared, guest::Memory(), true);
  ASSERT_NE(nullptr, data.buffer);
  // The dump names the export's slot and offset; the guest words are those
  // still under it.
  EXPECT_EQ(1, log.Count(fmt::format("[fetchdump] fetch 64 src export size {} endian 2 exported 1 (slot {} offset {}) shared 18 at 832 "
                                     "chunk offset {} guest C0DE0010 C0DE0011 C0DE0012 C0DE0013",
                                     kFetched * 16, s.slot, first_offsets[0], data.offset + 16)))
      << "offset " << data.offset;
  EXPECT_EQ(1, log.Count(fmt::format("[fetchdump] fetch 65 src guest size 40 endian 2 exported 0 (slot 0 offset 0) shared {} at 836 "
                                     "chunk offset {} guest 07E80000 07E80001 07E80002 07E80003",
                                     (16 + kFetched * 16) | 2, data.offset + 16 + kFetched * 16)));
  EXPECT_EQ(s.fetch_data[s.slot].get(), data.buffer) << "assembled in the open slot's fetch-data buffer";
  uint32_t word64, word65, size;
  uint64_t base;
  std::memcpy(&word64, shared.bytes + 576 + 4 * 64, 4);
  std::memcpy(&word65, shared.bytes + 576 + 4 * 65, 4);
  std::memcpy(&size, shared.bytes + 972, 4);
  std::memcpy(&base, shared.bytes + 560, 8);
  EXPECT_EQ(16u | 2u, word64);
  EXPECT_EQ((16u + kFetched * 16) | 2u, word65);
  EXPECT_EQ(16u + kFetched * 16 + 48, size);
  EXPECT_EQ(data.buffer->getDeviceAddress() + data.offset, base);
  auto assembled = s.device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(size));
  const plume::RenderBufferBarrier data_barrier{data.buffer};
  s.list->barriers(plume::RenderBarrierStage::COPY, &data_barrier, 1, nullptr, 0);
  s.list->copyBufferRegion(assembled.get(), 0, data.buffer, data.offset, size);

  // The second draw exports what it fetched to kSecond, element v for
  // vertex v.
  const uint32_t c250[4] = {0x40000000u | kSecond / 4, 0, kFormatWord, 0x3F800000u | kFetched};
  Constant(kExportConstant, c250);
  MemExportStream second[kMaxMemExportStreams];
  uint32_t second_count = 0, second_offsets[kMaxMemExportStreams] = {};
  GatherMemExportStreams(&entry_, VertexConstants(), second, second_count);
  ASSERT_EQ(1u, second_count);
  ASSERT_TRUE(PrepareMemExportLocked(s, second, second_count, shared, second_offsets));
  plume::RenderBuffer* exported = MemExportBufferLocked(s, 256);
  ASSERT_NE(nullptr, exported);
  const uint64_t export_address = exported->getDeviceAddress();
  std::memcpy(shared.bytes + 960, &export_address, 8);

  const xenos_asm::Assembled a = xenos_asm::Assemble(morvex_test::FetchAndExport());
  pellacor::ShaderRecompiler t;
  ASSERT_TRUE(t.recompile(a.bytes.data(), a.bytes.size(), pellacor_glslang::CommonHeader())) << t.error();
  ASSERT_NE(std::string::npos, t.out.find("vfetchMemory(g_VertexFetchSlot(64)")) << t.out;
  const pellacor_test::BuilderCompile compiled = pellacor_test::CompileAsBuilder(t.out, false, "fetch_export_vs." + morvex_test::TestDriver());
  ASSERT_TRUE(compiled.compiled && compiled.validated) << compiled.log;
  std::vector<uint32_t> words = compiled.words;
  MoveSets(words);
  auto vs = s.device->createShader(words.data(), words.size() * 4, "main", plume::RenderShaderFormat::SPIRV);
  ASSERT_NE(nullptr, vs);

  std::vector<uint32_t> cw((4096 + 16) / 4, 0);
  std::memcpy(cw.data() + 4 * kExportConstant, c250, 16);
  cw[4 * 251 + 1] = Bits(1.0f);
  DrawVertexShader(std::move(vs), cw, shared, nullptr, kFetched);
  if (HasFatalFailure()) return;
  FinishMemExportLocked(s, second, second_count, second_offsets);
  // Nothing of the first export reached guest memory before the draw.
  EXPECT_EQ(GuestFill(16), LoadBE32(Guest(kExportAddress, 4)));
  detail::SubmitAndWaitLocked(s);
  for (uint32_t slot = 0; slot < 2; ++slot) detail::CompleteMemExportsLocked(slot);

  // The assembled fetch data: 16 zero bytes, the exported elements as the
  // export wrote them (big-endian), the other fetch's guest words and zeros
  // up to its 16-byte step.
  const auto* got = static_cast<const uint8_t*>(assembled->map());
  ASSERT_NE(nullptr, got);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(0u, LoadBE32(got + 4 * i)) << "header word " << i;
  for (uint32_t e = 0; e < kFetched; ++e) {
    uint32_t w[4];
    ModelElement(e, w);
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(w[c], LoadBE32(got + 16 + 16 * e + 4 * c)) << "element " << e << " word " << c;
  }
  const uint8_t* rest = got + 16 + kFetched * 16;
  for (uint32_t i = 0; i < kOtherBytes / 4; ++i) EXPECT_EQ(0x07E80000u + i, LoadBE32(rest + 4 * i)) << "other word " << i;
  for (uint32_t i = kOtherBytes / 4; i < 12; ++i) EXPECT_EQ(0u, LoadBE32(rest + 4 * i)) << "padding word " << i;
  // What the second draw fetched and exported: element v is the first
  // draw's element v.
  for (uint32_t e = 0; e < kFetched; ++e) {
    uint32_t w[4];
    ModelElement(e, w);
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(w[c], LoadBE32(second_guest + 16 * e + 4 * c)) << "fetched element " << e << " word " << c;
  }
  Video::RetireLocked(std::move(assembled));
}

// Exports made without a draw: the regions hold what they were seeded
// with, so the copy-back shows which bytes the seeding chose.
class ExportWaitGpuTest : public MemExportGpuTest {
 public:
  static constexpr uint32_t kA = 0x00400000;     // 8 KiB export
  static constexpr uint32_t kB = 0x0040F000;     // 8 KiB across the page at 0x00410000
  void Export(uint32_t address, uint32_t length) {
    MemExportStream st;
    st.address = address;
    st.length = length;
    st.format = 38;
    uint32_t offset = 0;
    SharedConstants shared{};
    ASSERT_TRUE(PrepareMemExportLocked(State(), &st, 1, shared, &offset));
    FinishMemExportLocked(State(), &st, 1, &offset);
  }
  void Fill(uint32_t address, uint32_t length, uint32_t base) {
    uint8_t* g = Guest(address, length);
    ASSERT_NE(nullptr, g);
    for (uint32_t i = 0; i < length / 4; ++i) StoreBE32(g + 4 * i, base + i);
  }
  void Fetch(uint32_t k, uint32_t address, uint32_t size, uint32_t endian) {
    Word(1152 + 8 * k, address | 3);
    Word(1152 + 8 * k + 4, size | endian);
  }
};

TEST_F(ExportWaitGpuTest, PendingRangesAreFoundByPageAndWindow) {
  Export(kA, 0x2000);
  Export(kB, 0x2000);
  const uint32_t open = State().slot;
  struct Case {
    const char* name;
    uint32_t address, length, slots;
    bool window;  // wholly inside one export
  } cases[] = {
      {"first byte", kA, 1, 1u << open, true},
      {"last byte", kA + 0x1FFF, 1, 1u << open, true},
      {"one past the end", kA + 0x2000, 4, 0, false},
      {"straddles the end", kA + 0x1FFC, 8, 1u << open, false},
      {"second page of the crossing export", 0x00410800, 4, 1u << open, true},
      {"first page of the crossing export", 0x0040F800, 4, 1u << open, true},
      {"virtual view of the same bytes", 0xA0000000u + kA + 16, 16, 1u << open, true},
      {"empty range", kA, 0, 0, false},
      {"below", kA - 16, 16, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.slots, PendingExportSlots(c.address, c.length));
    uint32_t slot = 9;
    uint64_t offset = 0;
    EXPECT_EQ(c.window, FindExportWindow(c.address, c.length, slot, offset));
    if (c.window) EXPECT_EQ(open, slot);
  }
}

TEST_F(ExportWaitGpuTest, EachInputThatReadsAPendingExportHasItsReason) {
  Export(kA, 0x2000);
  const uint32_t open = State().slot;
  // The index buffer object (guest virtual) and a texture over the export.
  const uint32_t object = 0x40020000;
  guest::Memory().Store32(object + 24, kA + 0x100);
  guest::Memory().Store32(object + 28, 64);
  struct Case {
    const char* name;
    void (*set)(ExportWaitGpuTest&, DrawCall&, VertexDeclarationRecord&, ShaderCacheEntry&, ShaderCacheEntry&, uint32_t&);
    ExportRead reason;
  } cases[] = {
      {"nothing overlaps", [](ExportWaitGpuTest& t, DrawCall&, VertexDeclarationRecord&, ShaderCacheEntry&, ShaderCacheEntry&, uint32_t&) {
         t.Fetch(94, kA + 0x4000, 0x100, 2);
       }, ExportRead::kNone},
      {"stream inside the export, converted on the GPU",
       [](ExportWaitGpuTest& t, DrawCall&, VertexDeclarationRecord&, ShaderCacheEntry&, ShaderCacheEntry&, uint32_t&) {
         t.Fetch(94, kA, 0x1000, 2);
       }, ExportRead::kNone},
      {"stream across the export's end",
       [](ExportWaitGpuTest& t, DrawCall&, VertexDeclarationRecord&, ShaderCacheEntry&, ShaderCacheEntry&, uint32_t&) {
         t.Fetch(94, kA + 0x1800, 0x1000, 2);
       }, ExportRead::kVertexStream},
      {"stream inside the export in endian 8in16",
       [](ExportWaitGpuTest& t, DrawCall&, VertexDeclarationRecord&, ShaderCacheEntry&, ShaderCacheEntry&, uint32_t&) {
         t.Fetch(94, kA, 0x1000, 1);
       }, ExportRead::kVertexStream},
      {"inline stream 0 over the export",
       [](ExportWaitGpuTest& t, DrawCall& call, VertexDeclarationRecord& d, ShaderCacheEntry&, ShaderCacheEntry&, uint32_t&) {
         static const uint8_t bytes[64] = {};
         call.up_vertices = bytes;
         d.elements[0].bytes[1] = 0;  // stream 0
         t.Fetch(95, kA + 0x1800, 0x1000, 2);
       }, ExportRead::kNone},
      {"fetch inside the export",
       [](ExportWaitGpuTest& t, DrawCall&, VertexDeclarationRecord&, ShaderCacheEntry& vs, ShaderCacheEntry&, uint32_t&) {
         vs.memoryFetchSlots = 1u << 3;
         t.Fetch(67, kA + 0x200, 0x200, 2);
       }, ExportRead::kNone},
      {"fetch across the export's end",
       [](ExportWaitGpuTest& t, DrawCall&, VertexDeclarationRecord&, ShaderCacheEntry& vs, ShaderCacheEntry&, uint32_t&) {
         vs.memoryFetchSlots = 1u << 3;
         t.Fetch(67, kA + 0x1F00, 0x200, 2);
       }, ExportRead::kVertexFetch},
      {"indices in the export",
       [](ExportWaitGpuTest& t, DrawCall& call, VertexDeclarationRecord&, ShaderCacheEntry&, ShaderCacheEntry&, uint32_t&) {
         call.indexed = 1;
         t.Word(12612, object);
       }, ExportRead::kIndices},
      {"inline indices",
       [](ExportWaitGpuTest& t, DrawCall& call, VertexDeclarationRecord&, ShaderCacheEntry&, ShaderCacheEntry&, uint32_t&) {
         static const uint8_t indices[6] = {};
         call.indexed = 1;
         call.up_indices = indices;
         t.Word(12612, object);
       }, ExportRead::kNone},
      {"pixel shader texture over the export",
       [](ExportWaitGpuTest& t, DrawCall&, VertexDeclarationRecord&, ShaderCacheEntry&, ShaderCacheEntry& ps, uint32_t&) {
         ps.textureFetchConstants = 1u << 2;
         // 2D, 64 x 64, 8_8_8_8, linear, base page at the export.
         t.Word(1152 + 24 * 2, 2u | 2u << 22);
         t.Word(1152 + 24 * 2 + 4, 6u | (kA >> 12) << 12);
         t.Word(1152 + 24 * 2 + 8, 63u | 63u << 13);
         t.Word(1152 + 24 * 2 + 20, 1u << 9);
       }, ExportRead::kTexture},
      {"exports past the open slot's capacity",
       [](ExportWaitGpuTest&, DrawCall&, VertexDeclarationRecord&, ShaderCacheEntry&, ShaderCacheEntry&, uint32_t& length) {
         length = static_cast<uint32_t>(std::min(State().memexport_buffer_size[State().slot], State().memexport_readback_size[State().slot]));
       }, ExportRead::kCapacity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_.assign(kDeviceImageBytes, 0);
    DrawCall call;
    call.count = 3;
    VertexDeclarationRecord declaration;
    GuestVertexElement e{};
    morvex::util::StoreBE16(e.bytes, 1);
    StoreBE32(e.bytes + 4, FetchDeclType(38, false, false));
    declaration.elements = {e};
    ShaderCacheEntry vs_entry{}, ps_entry{};
    uint32_t export_length = 0;
    c.set(*this, call, declaration, vs_entry, ps_entry, export_length);
    BuildDeclarationLayout(declaration);
    ShaderRecord vs, ps;
    vs.host.entry = &vs_entry;
    ps.host.entry = &ps_entry;
    const uint32_t strides[16] = {16, 16};
    MemExportStream st;
    st.address = 0x00800000;
    st.length = export_length;
    const ExportWait w = FindMemExportWaitLocked(State(), image_.data(), call, vs, &ps, declaration, strides, &st, export_length ? 1 : 0);
    EXPECT_STREQ(kReadNames[static_cast<uint32_t>(c.reason)], kReadNames[static_cast<uint32_t>(w.reason)]);
    EXPECT_EQ(c.reason == ExportRead::kNone ? 0u : 1u << open, w.slots);
  }
}

// Waiting for the open slot submits its list, waits and writes the export
// back: the guest bytes after the wait are the ones the export was seeded
// with, not those the CPU wrote meanwhile.
TEST_F(ExportWaitGpuTest, AWaitForTheOpenSlotWritesItsExportsBack) {
  Fill(kA, 0x2000, 0x11110000);
  Export(kA, 0x2000);
  Fill(kA, 0x2000, 0x22220000);
  DrawCall call;
  call.count = 3;
  call.indexed = 1;
  const uint32_t object = 0x40020000;
  guest::Memory().Store32(object + 24, kA + 0x100);
  guest::Memory().Store32(object + 28, 64);
  Word(12612, object);
  VertexDeclarationRecord declaration;
  BuildDeclarationLayout(declaration);
  ShaderRecord vs;
  const uint64_t lists = State().lists_opened;
  WaitForMemExportsLocked(State(), image_.data(), call, vs, nullptr, declaration, nullptr, nullptr, 0);
  EXPECT_FALSE(MemExportsPendingLocked());
  EXPECT_EQ(lists + 1, State().lists_opened) << "the open list was submitted and a new one begun";
  const uint8_t* g = Guest(kA, 0x2000);
  for (uint32_t i = 0; i < 0x800; i += 0x7F) EXPECT_EQ(0x11110000u + i, LoadBE32(g + 4 * i)) << "word " << i;
}

// A new export over a pending one starts from that one's results where
// they overlap (the latest of two, newest first) and from guest memory
// elsewhere.
TEST_F(ExportWaitGpuTest, ANewExportIsSeededWithTheLatestOverlappingResults) {
  Fill(kA, 0x3000, 0x11110000);
  Export(kA, 0x1000);  // holds 0x1111.... over [kA, kA + 0x1000)
  Fill(kA, 0x3000, 0x22220000);
  Export(kA + 0x800, 0x1000);  // 0x1111 over its first half, 0x2222 over the rest
  Fill(kA, 0x3000, 0x33330000);
  Export(kA + 0x400, 0x1800);  // newest wins: 0x1111 for [0x400, 0x800), then the second export's, then guest
  Fill(kA, 0x3000, 0x44440000);
  detail::SubmitAndWaitLocked(State());
  detail::CompleteMemExportsLocked(State().slot);
  // The exports land in order, so guest memory shows the last one over the
  // bytes it covers and the earlier ones elsewhere.
  std::vector<uint32_t> want(0x3000 / 4);
  for (uint32_t i = 0; i < want.size(); ++i) {
    const uint32_t b = 4 * i;
    if (b < 0x400) want[i] = 0x11110000 + i;            // first export only
    else if (b < 0x800) want[i] = 0x11110000 + i;       // third, seeded from the first
    else if (b < 0x1000) want[i] = 0x11110000 + i;      // third, from the second, seeded from the first
    else if (b < 0x1800) want[i] = 0x22220000 + i;      // third, from the second's guest bytes
    else if (b < 0x1C00) want[i] = 0x33330000 + i;      // third, from guest memory
    else want[i] = 0x44440000 + i;                      // never exported
  }
  const uint8_t* g = Guest(kA, 0x3000);
  for (uint32_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], LoadBE32(g + 4 * i)) << "byte " << 4 * i;
}

// An export that does not fit grows the open slot's export and readback
// buffers while an earlier export of the slot is pending: its results
// still reach guest memory.
TEST_F(ExportWaitGpuTest, GrowingTheBuffersKeepsThePendingResults) {
  Fill(kA, 0x1000, 0x11110000);
  Export(kA, 0x1000);
  const uint32_t open = State().slot;
  const uint64_t before = std::min(State().memexport_buffer_size[open], State().memexport_readback_size[open]);
  Fill(kA, 0x1000, 0x22220000);
  Export(0x01000000, static_cast<uint32_t>(before));
  EXPECT_GT(State().memexport_buffer_size[open], before);
  EXPECT_GT(State().memexport_readback_size[open], before);
  detail::SubmitAndWaitLocked(State());
  detail::CompleteMemExportsLocked(open);
  const uint8_t* g = Guest(kA, 0x1000);
  for (uint32_t i = 0; i < 0x400; i += 0x3F) EXPECT_EQ(0x11110000u + i, LoadBE32(g + 4 * i)) << "word " << i;
}

// Fetch constants whose data a pending export holds: slot and offset in
// its buffer; never for the inline vertices of fetch 95.
TEST_F(ExportWaitGpuTest, FetchesFindTheirDataInTheExportWindow) {
  Export(kA + 0x1000, 0x100);
  Export(kA, 0x2000);  // newer, over the first
  const uint32_t open = State().slot;
  static const uint8_t inline_vertices[16] = {};
  DrawCall inline_call;
  inline_call.up_vertices = inline_vertices;
  struct Case {
    const char* name;
    uint32_t k, address, size;
    const DrawCall* call;
    bool found;
    uint64_t offset;  // from the newer export's region
  } cases[] = {
      {"inside the newer export", 64, kA + 0x1040, 0x40, nullptr, true, 0x1040},
      {"from its start", 70, kA, 0x2000, nullptr, true, 0},
      {"one word past its end", 70, kA, 0x2004, nullptr, false, 0},
      {"fetch 95 of a draw without inline vertices", 95, kA + 0x100, 0x100, nullptr, true, 0x100},
      {"fetch 95 of an inline-vertex draw", 95, kA + 0x100, 0x100, &inline_call, false, 0},
      {"no data", 80, kA, 0, nullptr, false, 0},
  };
  uint32_t region = 0;
  uint64_t region_offset = 0;
  ASSERT_TRUE(FindExportWindow(kA, 4, region, region_offset));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_.assign(kDeviceImageBytes, 0);
    Fetch(c.k, c.address, c.size, 2);
    const DrawCall* call = c.call;
    uint32_t slot = 9;
    uint64_t offset = 0;
    EXPECT_EQ(c.found, FetchFromExportWindow(image_.data(), call, c.k, slot, offset));
    if (c.found) {
      EXPECT_EQ(open, slot);
      EXPECT_EQ(region_offset + c.offset, offset);
    }
  }
}

}  // namespace
}  // namespace norvi::gpu::testing
