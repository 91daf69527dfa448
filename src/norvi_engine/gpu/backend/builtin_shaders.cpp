// Built-in shaders and utility pipelines: the embedded SPIR-V, the utility layouts and the set-up steps.
#include "gpu/backend/builtin_shaders.h"

#include <array>

#include "gpu/backend/bindless.h"
#include "gpu/draw_timing.h"
#include "rex/logging.h"

// SPIR-V compiled from gpu/shaders at build time.
#include "shaders/depth_resolve_frag.h"
#include "shaders/depth_resolve_ms_frag.h"
#include "shaders/point_sprite_geom.h"
#include "shaders/point_sprite_tesc.h"
#include "shaders/point_sprite_tese.h"
#include "shaders/present_frag.h"
#include "shaders/present_vert.h"
#include "shaders/rectangle_list_geom.h"
#include "shaders/rectangle_list_tesc.h"
#include "shaders/rectangle_list_tese.h"
#include "shaders/resolve_copy_frag.h"
#include "shaders/stream_convert_comp.h"
#include "shaders/target_readback_comp.h"
#include "shaders/texture_mip_frag.h"

namespace norvi::gpu {
namespace {

// Keeps the embedded SPIR-V in a table indexed by BuiltinShader and builds the utility layouts and
// pipelines from it. BuildUtilityLayout comes first: it creates the bindless tables, whose sizes
// then reach the shaders as specialization constants. BuildPresentPipeline follows, since
// BuildDepthResolvePipelines reuses its vertex shader. These three steps report failure to the
// caller, while the expansion, stream conversion and readback steps return nothing and leave null
// objects behind when something cannot be made.
template <size_t N>
HostShaderBlob Spirv(const uint32_t (&words)[N]) {
  HostShaderBlob b;
  b.spirv = words;
  // The parameter is a reference to an array, so this is the full size in bytes: 100 words give
  // 400.
  b.spirv_size = sizeof(words);
  return b;
}

struct BlobTable {
  std::array<HostShaderBlob, static_cast<size_t>(BuiltinShader::kCount)> blobs;
  std::array<bool, static_cast<size_t>(BuiltinShader::kCount)> replaced{};
};

// Built on first use, and by the language's rules only once even with concurrent callers. The
// reference is mutable so that SetBuiltinBlobForTesting can swap entries.
BlobTable& Blobs() {
  static BlobTable t = [] {
    BlobTable b;
    // The order must follow BuiltinShader and kNames, as lookups go by position alone. A forgotten
    // entry would still compile and leave an empty blob at the end.
    b.blobs = {Spirv(present_vert), Spirv(present_frag), Spirv(resolve_copy_frag), Spirv(depth_resolve_frag),
               Spirv(depth_resolve_ms_frag), Spirv(texture_mip_frag), Spirv(rectangle_list_geom), Spirv(rectangle_list_tesc),
               Spirv(rectangle_list_tese), Spirv(point_sprite_geom), Spirv(point_sprite_tesc), Spirv(point_sprite_tese),
               Spirv(stream_convert_comp), Spirv(target_readback_comp)};
    return b;
  }();
  return t;
}

constexpr const char* kNames[] = {"present_vs", "present_ps", "resolve_copy_ps", "depth_resolve_ps", "depth_resolve_ms_ps",
                                  "texture_mip_ps", "rectangle_list_gs", "rectangle_list_hs", "rectangle_list_ds",
                                  "point_sprite_gs", "point_sprite_hs", "point_sprite_ds", "stream_convert_cs",
                                  "target_readback_cs"};
// Checks the number of names, not their order: two swapped names would still compile.
static_assert(std::size(kNames) == static_cast<size_t>(BuiltinShader::kCount));

// Reads the table at the time of the call, so a blob swapped in for testing affects only shaders
// loaded afterwards. The result can be null, and callers decide whether that is fatal.
std::unique_ptr<plume::RenderShader> Load(VideoState& s, BuiltinShader which) {
  return CreateHostShader(s.device.get(), BuiltinBlob(which), BuiltinName(which));
}

// The description points into `spec`, so the caller must keep it alive until the pipeline is
// created; a temporary would dangle. Target count and formats are left to the caller.
plume::RenderGraphicsPipelineDesc UtilityPipeline(VideoState& s, const TableSpec& spec, plume::RenderShader* vs, plume::RenderShader* ps) {
  plume::RenderGraphicsPipelineDesc d;
  d.pipelineLayout = s.utility_layout.get();
  d.vertexShader = vs;
  d.pixelShader = ps;
  d.primitiveTopology = plume::RenderPrimitiveTopology::TRIANGLE_LIST;
  d.cullMode = plume::RenderCullMode::NONE;
  d.specConstants = spec.constants;
  d.specConstantsCount = 2;
  return d;
}

}  // namespace

HostShaderBlob BuiltinBlob(BuiltinShader which) { return Blobs().blobs[static_cast<size_t>(which)]; }
const char* BuiltinName(BuiltinShader which) { return kNames[static_cast<size_t>(which)]; }

void SetBuiltinBlobForTesting(BuiltinShader which, const HostShaderBlob* blob) {
  // Copied on the first call, before that call's write below, so it holds the embedded blobs.
  // Moving this after the assignment would save a replacement as the original.
  static const BlobTable originals = Blobs();
  const size_t i = static_cast<size_t>(which);
  // A null blob restores the embedded one. Only the reference to the words is stored, so a
  // replacement's words must outlive every later load.
  Blobs().blobs[i] = blob ? *blob : originals.blobs[i];
}

// Valid only after the tables are sized. The texture count must stay first, because the readback
// pipeline passes just that one constant.
TableSpec TableSpecConstants(const VideoState& s) {
  TableSpec t;
  t.constants[0] = {kSpecTextureCount, s.texture_table_size};
  t.constants[1] = {kSpecSamplerCount, s.sampler_table_size};
  return t;
}

bool BuildUtilityLayout(VideoState& s) {
  if (!BuildBindlessTables(s)) return false;
  // The texture table is bound twice here, as sets 0 and 2, which stays within the four bindings
  // it was sized for. Both descriptions point at the same range, which works because their size is
  // the same.
  const plume::RenderDescriptorSetDesc sets[3] = {TextureSetDesc(s), SamplerSetDesc(s), TextureSetDesc(s)};
  plume::RenderPushConstantRange push;
  push.binding = 0;
  push.set = 2;
  push.offset = 0;
  push.size = sizeof(UtilityPush);
  push.stageFlags = plume::RenderShaderStageFlag::VERTEX | plume::RenderShaderStageFlag::PIXEL;
  plume::RenderPipelineLayoutDesc desc;
  desc.pushConstantRanges = &push;
  desc.pushConstantRangesCount = 1;
  desc.descriptorSetDescs = sets;
  desc.descriptorSetDescsCount = 3;
  s.utility_layout = s.device->createPipelineLayout(desc);
  if (!s.utility_layout) {
    REX_ERROR(rex::LogGpu(), "Utility pipeline layout creation failed");
    return false;
  }
  return true;
}

// Needs the utility layout. The vertex shader stays in the state because the depth resolve
// pipelines use it too.
bool BuildPresentPipeline(VideoState& s) {
  s.present_vs = Load(s, BuiltinShader::kPresentVs);
  s.present_ps = Load(s, BuiltinShader::kPresentPs);
  if (!s.present_vs || !s.present_ps) return false;
  const TableSpec spec = TableSpecConstants(s);
  plume::RenderGraphicsPipelineDesc d = UtilityPipeline(s, spec, s.present_vs.get(), s.present_ps.get());
  d.renderTargetCount = 1;
  // Must match the format of the target this pipeline draws into.
  d.renderTargetFormat[0] = plume::RenderFormat::B8G8R8A8_UNORM;
  s.present_pipeline = s.device->createGraphicsPipeline(d);
  if (!s.present_pipeline) {
    REX_ERROR(rex::LogGpu(), "Present pipeline creation failed");
    return false;
  }
  s.present_pipeline->setName("norvi present");
  return true;
}

// Index 0 of each pipeline pair reads a single-sampled source and index 1 a multisampled one.
// Needs present_vs to be loaded already. A failed resolve_copy_ps is not reported here, so its
// users have to check it.
bool BuildDepthResolvePipelines(VideoState& s) {
  s.resolve_copy_ps = Load(s, BuiltinShader::kResolveCopyPs);
  s.depth_resolve_ps = Load(s, BuiltinShader::kDepthResolvePs);
  s.depth_resolve_ms_ps = Load(s, BuiltinShader::kDepthResolveMsPs);
  static const char* kNamesFull[2] = {"norvi depth resolve", "norvi depth resolve (msaa)"};
  static const char* kNamesDepthOnly[2] = {"norvi depth resolve, depth only", "norvi depth resolve, depth only (msaa)"};
  const TableSpec spec = TableSpecConstants(s);
  for (int i = 0; i < 2; ++i) {
    plume::RenderShader* ps = i == 0 ? s.depth_resolve_ps.get() : s.depth_resolve_ms_ps.get();
    if (ps == nullptr) return false;
    plume::RenderGraphicsPipelineDesc d = UtilityPipeline(s, spec, s.present_vs.get(), ps);
    d.renderTargetCount = 2;
    d.renderTargetFormat[0] = plume::RenderFormat::R32_FLOAT;
    d.renderTargetFormat[1] = plume::RenderFormat::R8G8B8A8_UNORM;
    s.depth_resolve_pipelines[i] = s.device->createGraphicsPipeline(d);
    if (!s.depth_resolve_pipelines[i]) {
      REX_ERROR(rex::LogGpu(), "Depth resolve pipeline creation failed");
      return false;
    }
    s.depth_resolve_pipelines[i]->setName(kNamesFull[i]);
    // The second variant keeps both targets and their formats but writes nothing to target 1, so
    // it can run with the same attachments and leave that target's contents alone.
    d.renderTargetBlend[1].renderTargetWriteMask = 0;
    s.depth_only_resolve_pipelines[i] = s.device->createGraphicsPipeline(d);
    // The depth-only variant is optional: on failure its entry stays null and the step still
    // succeeds.
    if (s.depth_only_resolve_pipelines[i]) s.depth_only_resolve_pipelines[i]->setName(kNamesDepthOnly[i]);
  }
  return true;
}

// Chooses how rectangle lists and point sprites are expanded: geometry shaders if they fit the
// device's limits, else tessellation, else no expansion. The choice is left in the state as which
// shaders are non-null.
void BuildRectangleListShader(VideoState& s) {
  const plume::RenderDeviceCapabilities& caps = s.device->getCapabilities();
  // Tells apart a device that has geometry shaders with too few components from one that has none;
  // both go on to the fallbacks below.
  if (caps.geometryShader && !GeometryExpansionFits(caps)) {
    REX_INFO(rex::LogGpu(), "Geometry shaders take {} input and {} output components, rectangle and point expansion needs {}",
             caps.maxGeometryInputComponents, caps.maxGeometryOutputComponents, kExpansionVaryingComponents);
  }
  if (GeometryExpansionFits(caps)) {
    s.rectangle_list_gs = Load(s, BuiltinShader::kRectangleListGs);
    s.point_sprite_gs = Load(s, BuiltinShader::kPointSpriteGs);
    return;
  }
  // RectFallbackPlain turns off tessellation for rectangles only; point sprites below still use
  // it.
  if (caps.tessellation && !morvex::norvi_timing::RectFallbackPlain()) {
    s.rectangle_list_hs = Load(s, BuiltinShader::kRectangleListHs);
    s.rectangle_list_ds = Load(s, BuiltinShader::kRectangleListDs);
    // Tessellation needs both stages, so a half-loaded pair is dropped. That lets a test of the
    // hull shader alone stand for the pair, as the log choice below does.
    if (!s.rectangle_list_hs || !s.rectangle_list_ds) {
      s.rectangle_list_hs.reset();
      s.rectangle_list_ds.reset();
    }
  }
  if (caps.tessellation) {
    s.point_sprite_hs = Load(s, BuiltinShader::kPointSpriteHs);
    s.point_sprite_ds = Load(s, BuiltinShader::kPointSpriteDs);
    if (!s.point_sprite_hs || !s.point_sprite_ds) {
      s.point_sprite_hs.reset();
      s.point_sprite_ds.reset();
    }
  }
  const bool rect = s.rectangle_list_hs != nullptr;
  const bool point = s.point_sprite_hs != nullptr;
  if (rect || point) {
    REX_INFO(rex::LogGpu(), "No geometry shader support; rectangle lists are drawn by {}, point sprites by {}",
             rect ? "tessellation (rectangle_list_hs/ds)" : "triangle lists", point ? "tessellation (point_sprite_hs/ds)" : "points");
  } else {
    REX_WARN(rex::LogGpu(), "No geometry shader or tessellation support; rectangle lists are drawn as triangle lists and point sprites as points");
  }
}

// Failure only costs a warning and leaves the pipeline null, so users must check it before
// dispatching.
void BuildStreamConvertPipeline(VideoState& s) {
  // Three buffers in one range; CreateStreamConvertSet repeats this description and has to change
  // with it, or its sets no longer match the layout.
  plume::RenderDescriptorRange range{plume::RenderDescriptorRangeType::READ_WRITE_BYTE_ADDRESS_BUFFER, 3, 0, nullptr};
  plume::RenderDescriptorSetDesc set;
  set.descriptorRanges = &range;
  set.descriptorRangesCount = 1;
  plume::RenderPushConstantRange push{0, 1, 0, sizeof(StreamConvertPush), plume::RenderShaderStageFlag::COMPUTE};
  plume::RenderPipelineLayoutDesc desc;
  desc.pushConstantRanges = &push;
  desc.pushConstantRangesCount = 1;
  desc.descriptorSetDescs = &set;
  desc.descriptorSetDescsCount = 1;
  s.stream_convert_layout = s.device->createPipelineLayout(desc);
  s.stream_convert_cs = Load(s, BuiltinShader::kStreamConvertCs);
  if (s.stream_convert_layout && s.stream_convert_cs) {
    plume::RenderComputePipelineDesc d;
    d.pipelineLayout = s.stream_convert_layout.get();
    d.computeShader = s.stream_convert_cs.get();
    d.threadGroupSizeX = 64;
    s.stream_convert_pipeline = s.device->createComputePipeline(d);
  }
  // Covers a missing layout, a missing shader and a failed creation alike, since each leaves the
  // pipeline null.
  if (s.stream_convert_pipeline) {
    s.stream_convert_pipeline->setName("norvi stream convert");
  } else {
    REX_WARN(rex::LogGpu(), "Stream conversion pipeline creation failed; draws reading memexport results as vertices wait for them");
  }
}

// Set 0 is the bindless texture table, so the source is picked by index, and set 1 is one writable
// buffer. Needs the tables to be sized already.
void BuildTargetReadbackPipeline(VideoState& s) {
  plume::RenderDescriptorRange range{plume::RenderDescriptorRangeType::READ_WRITE_BYTE_ADDRESS_BUFFER, 1, 0, nullptr};
  plume::RenderDescriptorSetDesc words;
  words.descriptorRanges = &range;
  words.descriptorRangesCount = 1;
  const plume::RenderDescriptorSetDesc sets[2] = {TextureSetDesc(s), words};
  plume::RenderPushConstantRange push{0, 2, 0, sizeof(TargetReadbackPush), plume::RenderShaderStageFlag::COMPUTE};
  plume::RenderPipelineLayoutDesc desc;
  desc.pushConstantRanges = &push;
  desc.pushConstantRangesCount = 1;
  desc.descriptorSetDescs = sets;
  desc.descriptorSetDescsCount = 2;
  s.target_readback_layout = s.device->createPipelineLayout(desc);
  s.target_readback_cs = Load(s, BuiltinShader::kTargetReadbackCs);
  if (s.target_readback_layout && s.target_readback_cs) {
    const TableSpec spec = TableSpecConstants(s);
    plume::RenderComputePipelineDesc d;
    d.pipelineLayout = s.target_readback_layout.get();
    d.computeShader = s.target_readback_cs.get();
    d.threadGroupSizeX = 8;
    d.threadGroupSizeY = 8;
    d.specConstants = spec.constants;
    // Passes only the texture count, the first constant, because this layout binds no sampler
    // table.
    d.specConstantsCount = 1;
    s.target_readback_pipeline = s.device->createComputePipeline(d);
  }
  if (s.target_readback_pipeline) {
    s.target_readback_pipeline->setName("norvi target readback");
  } else {
    REX_WARN(rex::LogGpu(), "Render target readback pipeline creation failed; photos stay black");
  }
}

namespace detail {

// Makes a new set on each call, owned by the caller, with its buffers still to be written. The
// local range only has to live through the creation call.
std::unique_ptr<plume::RenderDescriptorSet> CreateStreamConvertSet(VideoState& s) {
  plume::RenderDescriptorRange range{plume::RenderDescriptorRangeType::READ_WRITE_BYTE_ADDRESS_BUFFER, 3, 0, nullptr};
  plume::RenderDescriptorSetDesc set;
  set.descriptorRanges = &range;
  set.descriptorRangesCount = 1;
  return s.device->createDescriptorSet(set);
}

std::unique_ptr<plume::RenderDescriptorSet> CreateTargetReadbackSet(VideoState& s) {
  // Must match the one-buffer set in BuildTargetReadbackPipeline, where it is bound as set 1,
  // after the texture table.
  plume::RenderDescriptorRange range{plume::RenderDescriptorRangeType::READ_WRITE_BYTE_ADDRESS_BUFFER, 1, 0, nullptr};
  plume::RenderDescriptorSetDesc set;
  set.descriptorRanges = &range;
  set.descriptorRangesCount = 1;
  return s.device->createDescriptorSet(set);
}

}  // namespace detail
}  // namespace norvi::gpu
