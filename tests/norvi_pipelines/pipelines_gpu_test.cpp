// Pipelines of the test title's shaders on both software drivers, built
// from a table of keys with the build's SPIR-V package; the validation log
// stays empty. Two draws recorded by hand read back what a key must give:
// no colour written without a pixel shader, and the back face's own stencil
// reference. One case writes the list of the title's vs_basic/ps_basic keys
// the program run reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_set>
#include <string>
#include <vector>

#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/d3d/shader_library.h"
#include "gpu/render/draw_binding.h"
#include "gpu/render/format_tables.h"
#include "gpu_environment.h"
#include "host_vertex_layout.h"
#include "pipeline_list.h"
#include "pipelines.h"
#include "rex/cvar.h"
#include "spirv_library.h"
#include "spirv_package_reader.h"
#include "vertex_element_fixture.h"
#include "xenos_asm/corpus.h"

REX_DECLARE_FLAG_STRING(norvi_spirv_package);

namespace norvi::gpu::testing {
namespace {

using plume::RenderFormat;

constexpr uint32_t F(RenderFormat f) { return static_cast<uint32_t>(f); }

struct TitleShader {
  std::string name;
  const ShaderCacheEntry* entry = nullptr;
};

// The test title's shaders by corpus name, from the containers the title
// packs; those that read the fetch-data or export buffers (sets 8 and 9,
// or vertex inputs past the 23 locations a host layout feeds, which their
// fetches by address stand in for) are left out.
struct TitleShaders {
  std::vector<TitleShader> vs, ps;
  std::vector<std::string> left_out;
};

// Whether an instruction of the module's code reads a variable of set 8 or
// 9 (the common header declares both in every shader; only some use them).
bool UsesSetsPastTheDrawLayout(const std::vector<uint8_t>& spirv) {
  std::vector<uint32_t> words(spirv.size() / 4);
  std::memcpy(words.data(), spirv.data(), words.size() * 4);
  constexpr uint32_t kOpName = 5, kOpEntryPoint = 15, kOpVariable = 59, kOpDecorate = 71, kDescriptorSet = 34;
  std::vector<uint32_t> ids;
  for (size_t i = 5; i < words.size();) {
    const uint32_t wc = words[i] >> 16, op = words[i] & 0xFFFF;
    if (wc == 0 || i + wc > words.size()) break;
    if (op == kOpDecorate && wc >= 4 && words[i + 2] == kDescriptorSet && words[i + 3] >= 8) ids.push_back(words[i + 1]);
    i += wc;
  }
  for (size_t i = 5; i < words.size();) {
    const uint32_t wc = words[i] >> 16, op = words[i] & 0xFFFF;
    if (wc == 0 || i + wc > words.size()) break;
    if (op != kOpName && op != kOpEntryPoint && op != kOpDecorate && op != kOpVariable) {
      for (size_t w = i + 1; w < i + wc; ++w) {
        if (std::find(ids.begin(), ids.end(), words[w]) != ids.end()) return true;
      }
    }
    i += wc;
  }
  return false;
}

// Whether the module reads an Input variable at a location past 22.
bool ReadsInputsPastTheHostLayout(const std::vector<uint8_t>& spirv) {
  std::vector<uint32_t> words(spirv.size() / 4);
  std::memcpy(words.data(), spirv.data(), words.size() * 4);
  constexpr uint32_t kOpVariable = 59, kOpDecorate = 71, kLocation = 30, kInput = 1;
  std::vector<uint32_t> past, inputs;
  for (size_t i = 5; i < words.size();) {
    const uint32_t wc = words[i] >> 16, op = words[i] & 0xFFFF;
    if (wc == 0 || i + wc > words.size()) break;
    if (op == kOpDecorate && wc >= 4 && words[i + 2] == kLocation && words[i + 3] > 22) past.push_back(words[i + 1]);
    if (op == kOpVariable && wc >= 4 && words[i + 3] == kInput) inputs.push_back(words[i + 2]);
    i += wc;
  }
  for (uint32_t id : past) {
    if (std::find(inputs.begin(), inputs.end(), id) != inputs.end()) return true;
  }
  return false;
}

TitleShaders LoadTitleShaders() {
  TitleShaders out;
  const SpirvPackageView& package = SpirvPackage();
  for (const xenos_asm::CorpusShader& c : xenos_asm::Corpus()) {
    const xenos_asm::Assembled a = xenos_asm::Assemble(c.desc);
    const uint64_t hash = HashShaderContainer(a.bytes.data());
    const ShaderCacheEntry* entry = FindShaderEntry(hash);
    const morvex::shader_package::PackageEntry* packaged = package.Find(hash);
    if (entry == nullptr || packaged == nullptr) {
      ADD_FAILURE() << c.name << " is not in the title's table and package";
      continue;
    }
    std::vector<uint8_t> spirv;
    EXPECT_TRUE(DecompressPackagedSpirv(package, *packaged, spirv)) << c.name;
    if (UsesSetsPastTheDrawLayout(spirv) || (!c.desc.pixel && ReadsInputsPastTheHostLayout(spirv))) {
      out.left_out.push_back(c.name);
      continue;
    }
    (c.desc.pixel ? out.ps : out.vs).push_back({c.name, entry});
  }
  return out;
}

// The declaration vs_basic reads: position 32_32_32_FLOAT, texcoord
// 32_32_FLOAT, a D3DCOLOR; 24 bytes a vertex in stream 0.
HostVertexLayout BasicLayout() {
  const GuestVertexElement elements[3] = {
      VertexElement(0, 0, VertexType(57, false, false, 0, 1, 2, 5), 0, 0),
      VertexElement(0, 12, VertexType(37, false, false, 0, 1, 4, 5), 5, 0),
      VertexElement(0, 20, VertexType(6, false, false, 2, 1, 0, 3), 10, 0),
  };
  return BuildHostVertexLayout(elements, 3);
}

// One colour target, no blending (one, add, zero), all channels written.
PipelineKey BaseKey(const ShaderCacheEntry* vs, const ShaderCacheEntry* ps) {
  PipelineKey k;
  k.vs_entry = reinterpret_cast<uint64_t>(vs);
  k.ps_entry = reinterpret_cast<uint64_t>(ps);
  k.layout_hash = 0x5EED;
  k.topology = 4;
  k.color_formats[0] = F(RenderFormat::R8G8B8A8_UNORM);
  k.target_count = 1;
  k.sample_count = 1;
  for (uint32_t& b : k.blend_controls) b = 0x00010001;
  k.write_mask = 0xF;
  return k;
}

// Depth control: bit 0 stencil, 1 test, 2 write, 4-6 function, 7 back face
// of its own; front function / fail / pass / depth fail at 8 / 11 / 14 /
// 17, back at 20 / 23 / 26 / 29.
constexpr uint32_t kAlways = 7, kReplace = 2, kIncrement = 4, kLessEqual = 3;
constexpr uint32_t DepthControl(bool stencil, bool test, bool write, uint32_t function, bool two_sided, uint32_t front_pass,
                                uint32_t back_pass) {
  return (stencil ? 1u : 0u) | (test ? 2u : 0u) | (write ? 4u : 0u) | function << 4 | (two_sided ? 0x80u : 0u) | kAlways << 8 |
         front_pass << 14 | kAlways << 20 | back_pass << 26;
}

// The expansion stages a case draws through; a device that has not built
// them (SwiftShader: neither geometry nor tessellation shaders; lavapipe:
// geometry shaders too small for the varyings) must lack what they need.
enum class Expansion { kNone, kRectanglesByGeometry, kRectanglesByTessellation, kPointsByGeometry, kPointsByTessellation };

struct KeyCase {
  const char* name;
  std::function<void(PipelineKey&)> edit;
  bool without_ps = false;
  Expansion expansion = Expansion::kNone;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

const KeyCase kKeyCases[] = {
    {"TriangleList", [](PipelineKey&) {}},
    // Points without an expansion stage: single pixels.
    {"PointList", [](PipelineKey& k) { k.topology = 1; }},
    {"LineList", [](PipelineKey& k) { k.topology = 2; }},
    {"LineStrip", [](PipelineKey& k) { k.topology = 3; }},
    {"TriangleStrip", [](PipelineKey& k) { k.topology = 5; }},
    {"FourTargets",
     [](PipelineKey& k) {
       k.target_count = 4;
       k.color_formats[1] = F(RenderFormat::R16G16B16A16_FLOAT);
       k.color_formats[2] = F(RenderFormat::R32_FLOAT);
       k.color_formats[3] = F(RenderFormat::B8G8R8A8_UNORM);
       k.write_mask = 0x1F8F;
       // Target 0 source alpha / one-minus-source-alpha, target 3 additive.
       k.blend_controls[0] = 6 | 7 << 8 | 1 << 16;
       k.blend_controls[3] = 1 | 1 << 8 | 1 << 16 | 1 << 24;
     }},
    {"DepthWithTwoSidedStencil",
     [](PipelineKey& k) {
       k.depth_format = F(RenderFormat::D32_FLOAT_S8_UINT);
       k.depth_control = DepthControl(true, true, true, kLessEqual, true, kReplace, kIncrement);
       k.stencil_front = 0x11 | 0xFF << 8 | 0xFF << 16;
       k.stencil_back = 0x22 | 0x0F << 8 | 0xF0 << 16;
     }},
    {"CullFront", [](PipelineKey& k) { k.cull = 1; }},
    {"CullBackClockwise", [](PipelineKey& k) { k.cull = 2 | 4; }},
    {"CullBothIsNone", [](PipelineKey& k) { k.cull = 3; }},
    {"ConstantBlendFactors",
     [](PipelineKey& k) {
       // Constant colour / one-minus-constant-alpha, subtract; alpha
       // constant-alpha / one-minus-constant-colour, reverse subtract.
       k.blend_controls[0] = 12 | 1 << 5 | 15 << 8 | 14 << 16 | 2 << 21 | 13 << 24;
     }},
    {"AlphaToCoverage",
     [](PipelineKey& k) {
       k.alpha_to_coverage = 1;
       k.sample_count = 4;
     }},
    {"NoPixelShader",
     [](PipelineKey& k) {
       k.depth_format = F(RenderFormat::D32_FLOAT_S8_UINT);
       k.depth_control = DepthControl(false, true, true, kLessEqual, false, 0, 0);
     },
     true},
    {"RectanglesNeither", [](PipelineKey& k) { k.rect_path = 0; }},
    {"RectanglesByGeometry", [](PipelineKey& k) { k.rect_path = 1; }, false, Expansion::kRectanglesByGeometry},
    {"RectanglesByTessellation", [](PipelineKey& k) { k.rect_path = 1; }, false, Expansion::kRectanglesByTessellation},
    {"PointsByGeometry",
     [](PipelineKey& k) {
       k.topology = 1;
       k.point_path = 1;
     },
     false, Expansion::kPointsByGeometry},
    {"PointsByTessellation",
     [](PipelineKey& k) {
       k.topology = 1;
       k.point_path = 1;
     },
     false, Expansion::kPointsByTessellation},
};

// Whether the renderer built the case's stages; when it did not, the
// device must be one that cannot take them.
bool ExpansionBuilt(Expansion e) {
  const VideoState& s = State();
  const plume::RenderDeviceCapabilities& caps = s.device->getCapabilities();
  switch (e) {
    case Expansion::kNone:
      return true;
    case Expansion::kRectanglesByGeometry:
    case Expansion::kPointsByGeometry: {
      const bool built = e == Expansion::kRectanglesByGeometry ? s.rectangle_list_gs != nullptr : s.point_sprite_gs != nullptr;
      if (!built) {
        EXPECT_FALSE(caps.geometryShader && caps.maxGeometryInputComponents >= 95 && caps.maxGeometryOutputComponents >= 95)
            << "geometry shaders fit the varyings but none was built";
      }
      return built;
    }
    case Expansion::kRectanglesByTessellation:
    case Expansion::kPointsByTessellation: {
      const bool gs = e == Expansion::kRectanglesByTessellation ? s.rectangle_list_gs != nullptr : s.point_sprite_gs != nullptr;
      const bool pair = e == Expansion::kRectanglesByTessellation ? s.rectangle_list_hs && s.rectangle_list_ds
                                                                  : s.point_sprite_hs && s.point_sprite_ds;
      // The tessellation pair stands in for geometry shaders only.
      if (gs) {
        EXPECT_FALSE(pair);
        return false;
      }
      if (!pair) EXPECT_FALSE(caps.tessellation) << "tessellation shaders exist but no pair was built";
      return pair;
    }
  }
  return false;
}

// The environment is made once per process, with the build's package.
GpuEnvironment& Environment() {
  norvi_spirv_package() = MORVEX_TITLE_PACKAGE_PATH;
  return GpuEnvironment::Get();
}

class PipelineGpuTest : public ::testing::Test {
 protected:
  void Open() {
    ASSERT_TRUE(Environment().ok()) << "host device set-up failed";
    lock_ = std::unique_lock<std::mutex>(State().mutex);
    shaders_ = LoadTitleShaders();
    ASSERT_FALSE(shaders_.vs.empty());
    ASSERT_FALSE(shaders_.ps.empty());
    layout_ = BasicLayout();
  }
  void TearDown() override {
    if (lock_.owns_lock()) {
      if (State().list != nullptr) detail::SubmitAndWaitLocked(State());
      lock_.unlock();
    }
    EXPECT_EQ("", GpuEnvironment::Get().ValidationLog());
  }
  plume::RenderShader* Host(const ShaderCacheEntry* entry) {
    if (entry == nullptr) return nullptr;
    auto& made = host_[entry];
    if (!made) made = CreateCachedShader(State().device.get(), *entry);
    EXPECT_NE(nullptr, made) << std::hex << entry->hash;
    return made.get();
  }
  std::unique_ptr<plume::RenderPipeline> Make(const PipelineKey& key) {
    return Build(key, PipelineInputs{Host(key.vs()), Host(key.ps()), &layout_});
  }
  const TitleShader& Named(const std::vector<TitleShader>& list, const std::string& name) {
    for (const TitleShader& s : list) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << name << " missing";
    return list.front();
  }

  std::unique_lock<std::mutex> lock_;
  TitleShaders shaders_;
  HostVertexLayout layout_;
  std::map<const ShaderCacheEntry*, std::unique_ptr<plume::RenderShader>> host_;
};

class PipelineMatrixGpuTest : public PipelineGpuTest, public ::testing::WithParamInterface<KeyCase> {};

// Every vertex shader with a pixel shader and every pixel shader with a
// vertex shader (in turn), under the case's key.
TEST_P(PipelineMatrixGpuTest, EveryShaderPairBuilds) {
  const KeyCase& c = GetParam();
  Open();
  if (!ExpansionBuilt(c.expansion)) return;
  // The fetch-data and export users, and nothing else, are left out.
  for (const std::string& name : shaders_.left_out) EXPECT_NE(std::string::npos, name.find("vs_")) << name;
  const size_t pairs = std::max(shaders_.vs.size(), shaders_.ps.size());
  for (size_t i = 0; i < pairs; ++i) {
    const TitleShader& vs = shaders_.vs[i % shaders_.vs.size()];
    const TitleShader& ps = shaders_.ps[i % shaders_.ps.size()];
    PipelineKey k = BaseKey(vs.entry, c.without_ps ? nullptr : ps.entry);
    c.edit(k);
    EXPECT_NE(nullptr, Make(k)) << vs.name << " + " << (c.without_ps ? "no pixel shader" : ps.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, PipelineMatrixGpuTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Every colour target format the guest has that the device renders, one
// target and four, blended.
TEST_F(PipelineGpuTest, PipelineForEveryColourFormatTheDeviceRenders) {
  Open();
  const TitleShader& vs = Named(shaders_.vs, "vs_basic");
  const TitleShader& ps = Named(shaders_.ps, "ps_basic");
  std::vector<uint32_t> formats;
  for (uint32_t guest = 0; guest < 16; ++guest) {
    const RenderFormat f = ColorTargetFormat(guest);
    if (f == RenderFormat::UNKNOWN || !State().device->getFormatSupport(f).renderTarget) continue;
    if (std::find(formats.begin(), formats.end(), F(f)) == formats.end()) formats.push_back(F(f));
  }
  ASSERT_GE(formats.size(), 4u);
  for (uint32_t f : formats) {
    for (uint32_t targets : {1u, 4u}) {
      PipelineKey k = BaseKey(vs.entry, ps.entry);
      k.target_count = targets;
      for (uint32_t t = 0; t < targets; ++t) {
        k.color_formats[t] = f;
        k.blend_controls[t] = 6 | 7 << 8 | 1 << 16;
      }
      k.write_mask = targets == 4 ? 0xFFFF : 0xF;
      EXPECT_NE(nullptr, Make(k)) << "format " << f << ", " << targets << " targets";
    }
  }
}

// A render target and a depth-stencil target of W x H, drawn by hand with
// the draw layout and read back.
class PipelineDrawGpuTest : public PipelineGpuTest {
 protected:
  static constexpr uint32_t W = 16, H = 8;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Open());
    VideoState& s = State();
    plume::RenderDevice* d = s.device.get();
    colour_ = d->createTexture(plume::RenderTextureDesc::Texture2D(W, H, 1, RenderFormat::R8G8B8A8_UNORM,
                                                                   plume::RenderTextureFlag::RENDER_TARGET));
    depth_ = d->createTexture(plume::RenderTextureDesc::Texture2D(W, H, 1, RenderFormat::D32_FLOAT_S8_UINT,
                                                                  plume::RenderTextureFlag::DEPTH_TARGET));
    const plume::RenderTexture* c = colour_.get();
    plume::RenderFramebufferDesc fd;
    fd.colorAttachments = &c;
    fd.colorAttachmentsCount = 1;
    fd.depthAttachment = depth_.get();
    framebuffer_ = d->createFramebuffer(fd);
    ASSERT_NE(nullptr, framebuffer_);
    // Vertex constants c0-c3 the identity (vs_basic transforms by them);
    // shared constants zero (no screen-space pass).
    constants_ = d->createBuffer(plume::RenderBufferDesc::UploadBuffer(8192, plume::RenderBufferFlag::CONSTANT));
    auto* words = static_cast<float*>(constants_->map());
    std::memset(words, 0, 8192);
    for (int i = 0; i < 4; ++i) words[i * 4 + i] = 1.0f;
    plume::RenderDescriptorRange range{plume::RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER, 1, 0, nullptr};
    plume::RenderDescriptorSetDesc desc;
    desc.descriptorRanges = &range;
    desc.descriptorRangesCount = 1;
    constant_set_ = d->createDescriptorSet(desc);
    constant_set_->setBuffer(0, constants_.get(), 4096);
    zeros_ = d->createBuffer(plume::RenderBufferDesc::UploadBuffer(256, plume::RenderBufferFlag::VERTEX));
    std::memset(zeros_->map(), 0, 256);
    ASSERT_TRUE(Video::EnsureCommandListLocked());
  }
  // Triangles of (x, y, z) clip-space corners into the cleared targets.
  void Draw(const plume::RenderPipeline* pipeline, const std::vector<std::array<float, 3>>& corners) {
    VideoState& s = State();
    vertices_ = s.device->createBuffer(plume::RenderBufferDesc::UploadBuffer(24 * corners.size(), plume::RenderBufferFlag::VERTEX));
    auto* v = static_cast<uint8_t*>(vertices_->map());
    for (size_t i = 0; i < corners.size(); ++i) {
      std::memset(v + 24 * i, 0, 24);
      std::memcpy(v + 24 * i, corners[i].data(), 12);
    }
    plume::RenderCommandList* list = s.list;
    list->barriers(plume::RenderBarrierStage::GRAPHICS, {colour_.get(), plume::RenderTextureLayout::COLOR_WRITE});
    list->barriers(plume::RenderBarrierStage::GRAPHICS, {depth_.get(), plume::RenderTextureLayout::DEPTH_WRITE});
    list->setFramebuffer(framebuffer_.get());
    const float clear[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    list->clearColor(0, clear);
    list->clearDepthStencil(true, true, 1.0f, 0x5A, nullptr, 0);
    list->setGraphicsPipelineLayout(s.draw_layout.get());
    for (uint32_t index : {0u, 1u, 2u, 4u}) list->setGraphicsDescriptorSet(s.texture_set.get(), index);
    list->setGraphicsDescriptorSet(s.sampler_set.get(), 3);
    const uint32_t vertex_at = 0, shared_at = 4096;
    list->setGraphicsDescriptorSetDynamic(constant_set_.get(), 5, &vertex_at, 1);
    list->setGraphicsDescriptorSetDynamic(constant_set_.get(), 6, &vertex_at, 1);
    list->setGraphicsDescriptorSetDynamic(constant_set_.get(), 7, &shared_at, 1);
    list->setPipeline(pipeline);
    list->setViewports(plume::RenderViewport{0, 0, W, H, 0, 1});
    list->setScissors(plume::RenderRect{0, 0, W, H});
    const plume::RenderVertexBufferView views[2] = {{vertices_.get(), 0, 24 * corners.size()}, {zeros_.get(), 0, 256}};
    const plume::RenderInputSlot slots[2] = {{0, 24}, {kZeroStreamSlot, 0}};
    list->setVertexBuffers(0, views, 2, slots);
    list->drawInstanced(static_cast<uint32_t>(corners.size()), 1, 0, 0);
    list->setFramebuffer(nullptr);
  }
  std::vector<uint8_t> Read(plume::RenderTexture* t, RenderFormat footprint, uint32_t texel) {
    VideoState& s = State();
    auto buffer = s.device->createBuffer(plume::RenderBufferDesc::ReadbackBuffer(uint64_t{W} * H * texel));
    s.list->barriers(plume::RenderBarrierStage::COPY, {t, plume::RenderTextureLayout::COPY_SOURCE});
    s.list->copyTextureRegion(plume::RenderTextureCopyLocation::PlacedFootprint(buffer.get(), footprint, W, H, 1, W, 0),
                              plume::RenderTextureCopyLocation::Subresource(t));
    detail::SubmitAndWaitLocked(s);
    EXPECT_TRUE(Video::EnsureCommandListLocked());
    const auto* p = static_cast<const uint8_t*>(buffer->map());
    return std::vector<uint8_t>(p, p + uint64_t{W} * H * texel);
  }

  std::unique_ptr<plume::RenderTexture> colour_, depth_;
  std::unique_ptr<plume::RenderFramebuffer> framebuffer_;
  std::unique_ptr<plume::RenderBuffer> constants_, zeros_, vertices_;
  std::unique_ptr<plume::RenderDescriptorSet> constant_set_;
};

TEST_F(PipelineDrawGpuTest, PipelineWithoutPixelShaderWritesDepthAndNoColour) {
  PipelineKey k = BaseKey(Named(shaders_.vs, "vs_basic").entry, nullptr);
  k.depth_format = F(RenderFormat::D32_FLOAT_S8_UINT);
  k.depth_control = DepthControl(false, true, true, kAlways, false, 0, 0);
  auto pipeline = Make(k);
  ASSERT_NE(nullptr, pipeline);
  // One triangle over the whole target at depth 0.25.
  Draw(pipeline.get(), {{-1, -1, 0.25f}, {3, -1, 0.25f}, {-1, 3, 0.25f}});
  const std::vector<uint8_t> colour = Read(colour_.get(), RenderFormat::R8G8B8A8_UNORM, 4);
  const std::vector<uint8_t> depth = Read(depth_.get(), RenderFormat::D32_FLOAT, 4);
  for (uint32_t i = 0; i < W * H; ++i) {
    // The clear colour (0.25, 0.5, 0.75, 1) as unorm bytes.
    EXPECT_EQ(64, colour[4 * i]) << i;
    EXPECT_EQ(128, colour[4 * i + 1]) << i;
    EXPECT_EQ(191, colour[4 * i + 2]) << i;
    EXPECT_EQ(255, colour[4 * i + 3]) << i;
    float z;
    std::memcpy(&z, &depth[4 * i], 4);
    EXPECT_EQ(0.25f, z) << i;
  }
}

// Vulkan's facing rule: a = -1/2 sum(x_i y_i+1 - x_i+1 y_i) in framebuffer
// coordinates (y down), positive for a counter-clockwise front face. The
// title's vertex shaders are compiled with the y axis inverted
// (-fvk-invert-y), so a clip-space y lands at framebuffer (1 - y) / 2.
bool FrontFacing(const std::array<float, 3>& a, const std::array<float, 3>& b, const std::array<float, 3>& c) {
  constexpr float W = 16, H = 8;
  auto fx = [](float x) { return (x + 1) * 0.5f * W; };
  auto fy = [](float y) { return (1 - y) * 0.5f * H; };
  const float xs[3] = {fx(a[0]), fx(b[0]), fx(c[0])}, ys[3] = {fy(a[1]), fy(b[1]), fy(c[1])};
  float area = 0;
  for (int i = 0; i < 3; ++i) area += xs[i] * ys[(i + 1) % 3] - xs[(i + 1) % 3] * ys[i];
  return -0.5f * area > 0;
}

TEST_F(PipelineDrawGpuTest, PipelineStencilsBackFacesWithTheBackReference) {
  PipelineKey k = BaseKey(Named(shaders_.vs, "vs_basic").entry, nullptr);
  k.depth_format = F(RenderFormat::D32_FLOAT_S8_UINT);
  // Stencil on, two-sided, both faces always pass and replace; no depth test.
  k.depth_control = DepthControl(true, false, false, 0, true, kReplace, kReplace);
  k.stencil_front = 0x11 | 0xFF << 8 | 0xFF << 16;
  k.stencil_back = 0x22 | 0xFF << 8 | 0xFF << 16;
  auto pipeline = Make(k);
  ASSERT_NE(nullptr, pipeline);
  // The left half in one winding, the right half in the other.
  const std::array<float, 3> l0{-1, -1, 0}, l1{0, -1, 0}, l2{-1, 1, 0}, l3{0, 1, 0};
  const std::array<float, 3> r0{0, -1, 0}, r1{1, -1, 0}, r2{0, 1, 0}, r3{1, 1, 0};
  const std::vector<std::array<float, 3>> corners = {l0, l1, l2, l2, l1, l3, r0, r2, r1, r1, r2, r3};
  ASSERT_NE(FrontFacing(l0, l1, l2), FrontFacing(r0, r2, r1));
  const uint8_t left = FrontFacing(l0, l1, l2) ? 0x11 : 0x22;
  const uint8_t right = FrontFacing(r0, r2, r1) ? 0x11 : 0x22;
  Draw(pipeline.get(), corners);
  const std::vector<uint8_t> stencil = Read(depth_.get(), RenderFormat::R8_UINT, 1);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) EXPECT_EQ(x < W / 2 ? left : right, stencil[y * W + x]) << x << "," << y;
  }
}

// One rectangle (first, second, third corner) drawn at depth 0.25 with the
// rectangle path: where the renderer expands rectangles its fourth corner is
// second + third - first, so the depth covers the parallelogram; without an
// expansion stage (SwiftShader) the three corners are one triangle.
TEST_F(PipelineDrawGpuTest, PipelineRectanglePathCoversTheFourthCorner) {
  const VideoState& s = State();
  const bool expands = s.rectangle_list_gs != nullptr || (s.rectangle_list_hs != nullptr && s.rectangle_list_ds != nullptr);
  EXPECT_EQ(expands, s.device->getCapabilities().tessellation || s.device->getCapabilities().geometryShader);
  PipelineKey k = BaseKey(Named(shaders_.vs, "vs_basic").entry, nullptr);
  k.depth_format = F(RenderFormat::D32_FLOAT_S8_UINT);
  k.depth_control = DepthControl(false, true, true, kAlways, false, 0, 0);
  k.rect_path = expands ? 1 : 0;
  auto pipeline = Make(k);
  ASSERT_NE(nullptr, pipeline);
  // A slanted rectangle whose fourth corner (0.75, 0.5) no triangle of the
  // three reaches.
  const std::array<float, 3> first{-0.75f, -0.5f, 0.25f}, second{0.25f, -0.5f, 0.25f}, third{-0.25f, 0.5f, 0.25f};
  Draw(pipeline.get(), {first, second, third});
  const std::vector<uint8_t> depth = Read(depth_.get(), RenderFormat::D32_FLOAT, 4);
  // The pixel centre as first + a (second - first) + b (third - first), in
  // clip space (framebuffer y = (1 - y) / 2 H, the title's inverted y).
  uint32_t covered = 0, far_side = 0;
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const float cx = (x + 0.5f) / W * 2 - 1, cy = 1 - (y + 0.5f) / H * 2;
      const float ux = second[0] - first[0], uy = second[1] - first[1], vx = third[0] - first[0], vy = third[1] - first[1];
      const float det = ux * vy - uy * vx, px = cx - first[0], py = cy - first[1];
      const float a = (px * vy - py * vx) / det, b = (ux * py - uy * px) / det;
      constexpr float e = 1e-3f;
      const float inner = expands ? std::min({a, b, 1 - a, 1 - b}) : std::min({a, b, 1 - a - b});
      if (std::abs(inner) < e) continue;  // on an edge: either rule holds
      float z;
      std::memcpy(&z, &depth[4 * (y * W + x)], 4);
      EXPECT_EQ(inner > 0 ? 0.25f : 1.0f, z) << x << "," << y;
      if (inner > 0) ++covered;
      if (inner > 0 && a + b > 1) ++far_side;
    }
  }
  EXPECT_GT(covered, 8u);
  EXPECT_EQ(expands, far_side > 0);
}

// The title's vs_basic / ps_basic keys, as the program's first frames
// would list them, into a folder of this driver's own for the program run.
TEST_F(PipelineGpuTest, PipelineListOfTheTitlesBasicPair) {
  Open();
  const TitleShader& vs = Named(shaders_.vs, "vs_basic");
  const TitleShader& ps = Named(shaders_.ps, "ps_basic");
  const char* driver = std::getenv("MORVEX_TEST_DRIVER");
  const std::filesystem::path dir = std::filesystem::path(MORVEX_TITLE_LIST_DIR) / (driver != nullptr ? driver : "default");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  PipelineKey list_key = BaseKey(vs.entry, ps.entry);
  list_key.depth_format = F(RenderFormat::D32_FLOAT_S8_UINT);
  list_key.depth_control = DepthControl(false, true, true, kLessEqual, false, 0, 0);
  PipelineKey strip = list_key;
  strip.topology = 5;
  {
    PipelineList list;
    list.Reset(dir / "pipeline_list.bin", true);
    for (const PipelineKey& k : {list_key, strip}) {
      ASSERT_NE(nullptr, Make(k));
      list.Append(k, HashPipelineKey(k), layout_);
    }
    EXPECT_FALSE(list.disabled());
  }
  // What the program reads back: both keys, with their shaders.
  std::vector<std::unique_ptr<PrebuildJob>> jobs;
  std::unordered_set<uint64_t> listed;
  ASSERT_TRUE(LoadList(dir / "pipeline_list.bin", jobs, listed));
  ASSERT_EQ(2u, jobs.size());
  EXPECT_EQ(vs.entry, jobs[0]->key.vs());
  EXPECT_EQ(ps.entry, jobs[0]->key.ps());
  EXPECT_EQ(5u, jobs[1]->key.topology);
}

}  // namespace
}  // namespace norvi::gpu::testing
