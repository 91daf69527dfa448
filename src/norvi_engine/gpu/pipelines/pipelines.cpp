/*
 * Turns a pipeline key into a host pipeline and keeps the result. A look-up goes from the last key
 * to the two-way memo to the key map; on a miss it takes the pipeline of a prebuild job or calls
 * Build, stores the outcome and appends keys no job had to the pipeline list. The map owns the
 * pipelines, while the last key and the memo hold bare pointers into it, so they must be dropped
 * whenever the map is. Build touches none of that state, which lets prebuild workers run it at the
 * same time. BuildDrawLayout has to succeed before Build can produce anything.
 */
#include "pipelines.h"

#include <fmt/format.h>
#include <rex/logging.h>
#include <xxhash.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gpu/backend/bindless.h"
#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/render/format_tables.h"
#include "gpu/runtime_exports.h"
#include "gpu/stats/stats_report.h"
#include "gpu/tuning.h"
#include "host_vertex_layout.h"
#include "pipeline_prebuild.h"
#include "plume/plume_render_interface.h"

namespace norvi::gpu {

namespace {

using plume::RenderBlend;
using plume::RenderFormat;

// The whole key is kept because the map is indexed by hash alone, and two keys may share a hash.
struct CachedPipeline {
  PipelineKey key;
  std::unique_ptr<plume::RenderPipeline> pipeline;  // null: building failed
};

struct MemoWay {
  PipelineKey key;
  plume::RenderPipeline* pipeline = nullptr;
  // Prebuild epoch at the time the way was filled; only a way of kind 1 is passed over when it no
  // longer matches.
  uint64_t epoch = 0;
  uint8_t kind = 0;  // 0 plain, 1 fallback while a specialised build is pending, 2 fallback after it failed
};

// Render thread, state mutex.
struct Library {
  PipelineKey last_key;
  // Null means nothing is remembered, so `last_key` counts only while this is set.
  plume::RenderPipeline* last = nullptr;
  // Allocated by the first Remember that runs with the memo on; null until then.
  std::unique_ptr<MemoWay[][2]> memo;
  // One node per hash. A pipeline stays at its address when a node grows or the map rehashes,
  // since only the owning pointer moves.
  std::unordered_map<uint64_t, std::vector<CachedPipeline>> map;
  uint64_t lookups = 0;
  uint64_t pipelines = 0;
  // Limits the failure messages, not the builds.
  uint32_t failures = 0;
};
Library g_lib;

// Must stay a power of two, because MemoSet picks a set by masking with kMemoSets - 1.
constexpr uint32_t kMemoSets = 512;

// Reads eight key bytes at byte offset `o`. The copy avoids alignment and aliasing trouble; `o` +
// 8 must not pass the end of the key.
uint64_t K(const PipelineKey& key, size_t o) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&key) + o, 8);
  return v;
}
uint32_t U(const PipelineKey& key, size_t o) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&key) + o, 4);
  return v;
}

// Cheap mix of selected key words, used for placement only. Keys that differ elsewhere may land in
// the same set, which costs a memo miss but never a wrong answer, as the look-up compares the
// whole key. The fixed offsets have to follow any change to the key's layout.
uint32_t MemoSet(const PipelineKey& key) {
  const uint64_t h = K(key, 0) * 0x9E3779B97F4A7C15ull ^ K(key, 8) * 0xC2B2AE3D27D4EB4Full ^ K(key, 16) ^ K(key, 24) << 17 ^
                     K(key, 32) >> 3 ^ K(key, 40) << 29 ^ K(key, 48) ^ K(key, 56) >> 11 ^
                     (K(key, 56) & 0xFFFFFFFFull) << 7 ^ U(key, 140) * 0xFF51AFD7ED558CCDull;
  const uint64_t g = uint64_t{U(key, 180)} << 40 ^ uint64_t{U(key, 76)} << 23 ^ h;
  return static_cast<uint32_t>(g >> 31 ^ g >> 47 ^ h) & (kMemoSets - 1);
}

bool MemoOn() { return quelm::norvi_gpu::Latched().pipeline_memo != 0; }


// Blend state of one target from its guest blend control word:
// colour source/destination factors bits 0-4 / 8-12, operation 5-7; alpha
// factors 16-20 / 24-28, operation 21-23.
plume::RenderBlendDesc BlendDesc(uint32_t control, uint32_t mask) {
  // Each half is tested as 13 bits: source factor 1, operation 0, destination factor 0. The word
  // 0x00010001 therefore turns blending off, while 0x00010501 has destination factor 5 in the
  // colour half and keeps it on.
  plume::RenderBlendDesc b;
  b.srcBlend = ConvertBlendFactor(control & 0x1F);
  b.blendOp = ConvertBlendOp(control >> 5 & 7);
  b.dstBlend = ConvertBlendFactor(control >> 8 & 0x1F);
  b.srcBlendAlpha = ConvertBlendFactor(control >> 16 & 0x1F);
  b.blendOpAlpha = ConvertBlendOp(control >> 21 & 7);
  b.dstBlendAlpha = ConvertBlendFactor(control >> 24 & 0x1F);
  // One, add, zero in both halves writes the source: no blending.
  b.blendEnabled = !((control & 0x1FFF) == 1 && (control >> 16 & 0x1FFF) == 1);
  b.renderTargetWriteMask = static_cast<uint8_t>(mask & 0xF);
  return b;
}

// Formats a target cannot blend on this device get blending off, said
// once per format.
void KeepBlendable(plume::RenderDevice* device, RenderFormat format, plume::RenderBlendDesc& b) {
  // Without a device the support is unknown and the state is left as it is.
  if (!b.blendEnabled || device == nullptr || device->getFormatSupport(format).blend) return;
  b.blendEnabled = false;
  // Builds may run on several workers at once, so the list of formats already reported has its own
  // lock.
  static std::mutex mutex;
  static std::vector<RenderFormat> warned;
  std::lock_guard lock(mutex);
  if (std::find(warned.begin(), warned.end(), format) != warned.end()) return;
  warned.push_back(format);
  REX_WARN(rex::LogGpu(), "Render target format {} cannot blend on this device: its draws are not blended",
           static_cast<uint32_t>(format));
}

uint32_t CountInputs(const PipelineInputs& in) {
  return in.layout != nullptr ? static_cast<uint32_t>(in.layout->inputs.size()) : 0;
}

void ReportFailure(const PipelineKey& key, uint64_t hash, const PipelineInputs& inputs) {
  // After a device loss no pipeline can be made, so the key is not blamed for it and the failure
  // is not counted.
  if (ReportDeviceLost(Video::Device())) return;
  // The first 32 failures are logged; later ones are only counted.
  if (g_lib.failures++ >= 32) return;
  const ShaderCacheEntry* vs = key.vs();
  const ShaderCacheEntry* ps = key.ps();
  REX_ERROR(rex::LogGpu(),
            "Pipeline creation failed (key {:016X}): VS {:016X} (spec constants {:X}), PS {:016X} (spec constants {:X}), "
            "{} targets [{} {} {} {}], depth format {}, {} samples, {} input elements, topology {}",
            hash, vs != nullptr ? vs->hash : 0, vs != nullptr ? vs->reservedWord : 0, ps != nullptr ? ps->hash : 0,
            ps != nullptr ? ps->reservedWord : 0, key.target_count, key.color_formats[0], key.color_formats[1],
            key.color_formats[2], key.color_formats[3], key.depth_format, key.sample_count, CountInputs(inputs),
            key.topology);
}

void Remember(const PipelineKey& key, plume::RenderPipeline* pipeline) {
  // Failed keys are not remembered here. Their null entry in the map answers them instead.
  if (pipeline == nullptr) return;
  g_lib.last_key = key;
  g_lib.last = pipeline;
  if (MemoOn()) {
    if (!g_lib.memo) g_lib.memo.reset(new MemoWay[kMemoSets][2]);
    MemoWay* ways = g_lib.memo[MemoSet(key)];
    // The newest pipeline enters way 0 and pushes the former one to way 1, whose old content is
    // forgotten by the memo but still owned by the map.
    ways[1] = ways[0];
    ways[0] = MemoWay{key, pipeline, PrebuildEpochLocked(), 0};
  }
}

}  // namespace

// Runs the cheap checks first and fills them again on a hit further down. The caller gets a
// borrowed pointer, valid until the map is cleared.
plume::RenderPipeline* GetPipelineLocked(const PipelineKey& key, const PipelineInputs& inputs) {
  ++g_lib.lookups;
  if (g_lib.last != nullptr && g_lib.last_key == key) return g_lib.last;
  if (MemoOn() && g_lib.memo) {
    MemoWay* ways = g_lib.memo[MemoSet(key)];
    const uint64_t epoch = PrebuildEpochLocked();
    for (int w = 0; w < 2; ++w) {
      const MemoWay& way = ways[w];
      // Skips an empty way, another key, and a kind 1 way stored before a further prebuild job
      // finished, since that job may have made something better.
      if (way.pipeline == nullptr || !(way.key == key) || (way.kind == 1 && way.epoch != epoch)) continue;
      if (way.kind != 0) quelm::norvi_gpu::CountBoolSpec(quelm::norvi_gpu::kBoolSpecGeneric);
      // Moving the hit to way 0 leaves the less recently used key in way 1, where the next
      // Remember of this set overwrites it.
      if (w == 1) std::swap(ways[0], ways[1]);
      g_lib.last_key = key;
      g_lib.last = ways[0].pipeline;
      return g_lib.last;
    }
  }
  const uint64_t hash = HashPipelineKey(key);
  // The hash only narrows the search. Each entry of the node is compared by its whole key.
  std::vector<CachedPipeline>& node = g_lib.map[hash];
  for (const CachedPipeline& c : node) {
    if (c.key == key) {
      // A stored null is returned as it is, so a key that failed once is not built again on every
      // draw.
      if (c.pipeline) Remember(key, c.pipeline.get());
      return c.pipeline.get();
    }
  }
  bool masked = false;
  for (int k = 0; k < 8; ++k) masked |= key.bool_mask[k] != 0;
  if (masked) {
    // Specialised variants are not built ahead here: the generic pipeline
    // of the same key serves them.
    PipelineKey generic = key;
    // With both arrays zeroed the second call cannot take this branch again, so the recursion is
    // one level deep. The result is remembered under the generic key, not the masked one.
    std::memset(generic.bool_mask, 0, sizeof generic.bool_mask);
    std::memset(generic.bool_values, 0, sizeof generic.bool_values);
    quelm::norvi_gpu::CountBoolSpec(quelm::norvi_gpu::kBoolSpecGeneric);
    return GetPipelineLocked(generic, inputs);
  }
  bool had_job = false;
  std::unique_ptr<plume::RenderPipeline> pipeline = ClaimPrebuildJob(key, hash, inputs, had_job);
  // Null from the claim means either no job or a job that produced nothing. Both cases get one
  // direct build here.
  if (!pipeline) pipeline = Build(key, inputs);
  if (!pipeline) ReportFailure(key, hash, inputs);
  // A key that had a job came from the list already, so only new keys that built successfully are
  // appended.
  if (pipeline && !had_job && inputs.layout != nullptr) PipelineListLocked().Append(key, hash, *inputs.layout);
  plume::RenderPipeline* result = pipeline.get();
  // Stored even when null, which is what marks the key as failed. `result` was taken before the
  // move empties `pipeline`.
  node.push_back(CachedPipeline{key, std::move(pipeline)});
  if (result != nullptr) ++g_lib.pipelines;
  Remember(key, result);
  return result;
}

// Translates the key into a pipeline description and asks the device for it. The description holds
// raw pointers to local vectors and to the input layout, so they must outlive the create call and
// must not grow once their data pointer is taken.
std::unique_ptr<plume::RenderPipeline> Build(const PipelineKey& key, const PipelineInputs& inputs) {
  if (const int delay = quelm::norvi_gpu::DiagBuildDelayMs(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // Counted before the checks below, so refused attempts are included.
  quelm::norvi_gpu::NotePipelineBuilt();
  // A null pixel shader is allowed: such a pipeline writes no colour. A missing vertex shader or
  // input layout is not.
  if (inputs.vs == nullptr || inputs.layout == nullptr || key.vs() == nullptr) return nullptr;
  VideoState& s = State();
  plume::RenderDevice* device = s.device.get();
  if (device == nullptr || !s.draw_layout) return nullptr;
  const auto& t = quelm::norvi_gpu::Latched();

  plume::RenderGraphicsPipelineDesc d;
  d.pipelineLayout = s.draw_layout.get();
  d.vertexShader = inputs.vs;
  d.pixelShader = inputs.ps;
  uint32_t topology = key.topology;
  // The geometry shader is preferred when it exists; otherwise the hull and domain pair does the
  // expansion. If both paths are set in the key, the rectangle path wins.
  if (key.rect_path != 0) {
    if (s.rectangle_list_gs) {
      d.geometryShader = s.rectangle_list_gs.get();
    } else {
      d.tessControlShader = s.rectangle_list_hs.get();
      d.tessEvaluationShader = s.rectangle_list_ds.get();
    }
  } else if (key.point_path != 0) {
    if (s.point_sprite_gs) {
      d.geometryShader = s.point_sprite_gs.get();
    } else {
      d.tessControlShader = s.point_sprite_hs.get();
      d.tessEvaluationShader = s.point_sprite_ds.get();
    }
  }
  d.primitiveTopology = static_cast<plume::RenderPrimitiveTopology>(topology);
  if (d.tessControlShader != nullptr) {
    // A rectangle is one patch of its three corners, a point one of one.
    d.primitiveTopology = plume::RenderPrimitiveTopology::PATCH_LIST;
    d.patchControlPoints = key.rect_path != 0 ? 3 : 1;
  }

  // Culling: bit 0 alone culls front faces, bit 1 alone back faces; bit 2
  // makes clockwise faces the front.
  const uint32_t cull = key.cull & 3;
  // Point sprites leave the description's default cull mode in place, so the key's cull bits do
  // not act on the expanded quads.
  if (key.point_path == 0) {
    d.cullMode = cull == 1 ? plume::RenderCullMode::FRONT : cull == 2 ? plume::RenderCullMode::BACK : plume::RenderCullMode::NONE;
  }
  d.frontFace = key.cull & 4 ? plume::RenderFrontFace::CLOCKWISE : plume::RenderFrontFace::COUNTER_CLOCKWISE;

  // Depth and stencil from the guest depth control word: bit 1 test, bit 2
  // write, bits 4-6 function; bit 0 stencil, bit 7 a back face of its own.
  const uint32_t dc = key.depth_control;
  // Without a depth target the depth and stencil fields keep the description's defaults, whatever
  // the control word says.
  if (key.depth_format != 0) {
    d.depthTargetFormat = static_cast<RenderFormat>(key.depth_format);
    d.depthEnabled = (dc & 2) != 0;
    d.depthWriteEnabled = (dc & 4) != 0;
    d.depthFunction = ConvertCompareFunction(dc >> 4 & 7);
    // A test with function 7 that writes nothing changes nothing, so it is switched off. The word
    // 0x72 is such a case: bit 1 set, bit 2 clear, bits 4-6 all set.
    if (d.depthEnabled && !d.depthWriteEnabled && (dc >> 4 & 7) == 7) d.depthEnabled = false;
    d.stencilEnabled = (dc & 1) != 0;
    // A face takes twelve bits from `ops_at`: function, fail, pass and depth fail, three bits
    // each. The front face uses bits 8-19, the back face 20-31. `word` holds the reference in bits
    // 0-7, the read mask in 8-15 and the write mask in 16-23.
    auto face = [&](uint32_t ops_at, uint32_t word) {
      plume::RenderStencilFaceDesc f;
      f.function = ConvertCompareFunction(dc >> ops_at & 7);
      f.failOp = ConvertStencilOp(dc >> (ops_at + 3) & 7);
      f.passOp = ConvertStencilOp(dc >> (ops_at + 6) & 7);
      f.depthFailOp = ConvertStencilOp(dc >> (ops_at + 9) & 7);
      f.reference = static_cast<uint8_t>(word);
      f.readMask = static_cast<uint8_t>(word >> 8);
      f.writeMask = static_cast<uint8_t>(word >> 16);
      return f;
    };
    d.stencilFront = face(8, key.stencil_front);
    // The back face's reference and masks are the key's back word.
    d.stencilBack = dc & 0x80 ? face(20, key.stencil_back) : d.stencilFront;
  }

  d.renderTargetCount = std::min<uint32_t>(key.target_count, 4);
  for (uint32_t i = 0; i < d.renderTargetCount; ++i) {
    d.renderTargetFormat[i] = static_cast<RenderFormat>(key.color_formats[i]);
    // The write mask packs four bits per target, so target 2 uses bits 8-11. BlendDesc drops the
    // bits of the targets above.
    d.renderTargetBlend[i] = BlendDesc(key.blend_controls[i], key.write_mask >> (4 * i));
    // Without a pixel shader the targets' colour would be undefined.
    if (inputs.ps == nullptr) d.renderTargetBlend[i].renderTargetWriteMask = 0;
    // Runs last, as it needs both the format and the finished blend state of the target.
    KeepBlendable(device, d.renderTargetFormat[i], d.renderTargetBlend[i]);
  }
  d.multisampling.sampleCount = key.sample_count;
  // With a single sample and alpha_to_mask_test on, the host's alpha to coverage stays off;
  // otherwise the key decides.
  d.alphaToCoverageEnabled = key.alpha_to_coverage != 0 && !(key.sample_count == 1 && t.alpha_to_mask_test);

  std::vector<plume::RenderInputSlot> slots;
  // Tessellated draws advance the guest streams per instance, so all vertices of one instance read
  // the same elements.
  const auto rate = key.tessellated != 0 ? plume::RenderInputSlotClassification::PER_INSTANCE_DATA
                                         : plume::RenderInputSlotClassification::PER_VERTEX_DATA;
  for (uint32_t i = 0; i < 16; ++i) {
    const HostVertexStream& st = inputs.layout->streams[i];
    // The slot index is the stream number, so unused streams leave gaps and the other slots keep
    // their numbers.
    if (st.used) slots.push_back({i, st.stride, rate});
  }
  // Stride 0 makes every vertex read the same bytes from this slot.
  slots.push_back({kZeroStreamSlot, 0, plume::RenderInputSlotClassification::PER_VERTEX_DATA});
  d.inputSlots = slots.data();
  d.inputSlotsCount = static_cast<uint32_t>(slots.size());
  d.inputElements = inputs.layout->inputs.data();
  d.inputElementsCount = static_cast<uint32_t>(inputs.layout->inputs.size());

  std::vector<plume::RenderSpecConstant> spec;
  // The shaders size their bindless arrays by the tables in force.
  spec.push_back({800, s.texture_table_size});
  // From here on a constant is mostly pushed only when it differs from the case the shader
  // assumes; one left out keeps the default compiled into the module.
  spec.push_back({801, s.sampler_table_size});
  for (uint32_t k = 0; k < 8; ++k) {
    for (uint32_t b = 0; b < 32; ++b) {
      // The constant's number encodes the word and the bit: word 2, bit 5 is constant 1069. Bits
      // outside the mask are not fixed.
      if (key.bool_mask[k] >> b & 1) spec.push_back({1000 + 32 * k + b, key.bool_values[k] >> b & 1});
    }
  }
  if (key.blend_skip != 0) spec.push_back({900, key.blend_skip});
  if (key.output_trim != 0) {
    spec.push_back({901, key.output_trim});
    if (t.diag_trim_poison) spec.push_back({902, 1});
  }
  if (key.alpha_function != 0) spec.push_back({903, key.alpha_function});
  if (key.tessellated == 0 && t.tess_spec) spec.push_back({904, 1});
  // Here the value pushed is 0, and it is pushed when the option is off.
  if (!quelm::norvi_gpu::EarlyHoistOn()) spec.push_back({907, 0});
  if (const int mode = quelm::norvi_gpu::TxqMode(); mode != 1) spec.push_back({908, static_cast<uint32_t>(mode)});
  if (inputs.ps != nullptr) {
    // The mask 0x1FF spans a face's three operations: bits 11-19 for the front and, when bit 7
    // gives the back face its own state, bits 23-31. All zero counts as no stencil write.
    const bool stencil_writes = (dc & 1) && (key.stencil_front >> 16 & 0xFF) != 0 &&
                                ((dc >> 11 & 0x1FF) != 0 || ((dc & 0x80) && (dc >> 23 & 0x1FF) != 0));
    if (quelm::norvi_gpu::EarlyZOn() && !d.depthWriteEnabled && !stencil_writes) spec.push_back({909, 1});
    // A set feature bit in the key withholds the matching constant even when the option is on.
    if (quelm::norvi_gpu::Gpr32On() && !(key.features & 2)) spec.push_back({910, 1});
    if (quelm::norvi_gpu::LightBranchOn() && !(key.features & 1)) spec.push_back({911, 1});
    if (quelm::norvi_gpu::NullPsOn()) spec.push_back({912, 1});
  }
  // Outside the pixel shader block, so it also applies to pipelines without one.
  if (quelm::norvi_gpu::SkinOnceOn() && !(key.features & 4)) spec.push_back({913, 1});
  d.specConstants = spec.data();
  d.specConstantsCount = static_cast<uint32_t>(spec.size());

  std::unique_ptr<plume::RenderPipeline> pipeline = device->createGraphicsPipeline(d);
  // Has to come before setName, which needs a pipeline to exist.
  if (!GraphicsPipelineMade(device, pipeline.get())) return nullptr;
  pipeline->setName(fmt::format("vs_{:016x} ps_{:016x}", key.vs()->hash, key.ps() != nullptr ? key.ps()->hash : 0));
  return pipeline;
}

bool BuildDrawLayout(VideoState& s) {
  // Sets 0, 1, 2 and 4: the texture table; set 3: the sampler table; sets 5
  // to 7: one dynamic uniform buffer each.
  plume::RenderDescriptorRange ubo{plume::RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER, 1, 0, nullptr};
  plume::RenderDescriptorSetDesc ubo_set;
  ubo_set.descriptorRanges = &ubo;
  ubo_set.descriptorRangesCount = 1;
  const plume::RenderDescriptorSetDesc tex = TextureSetDesc(s);
  // The set is pointed at a local copy of its first range, which lives until the layout is
  // created. The sampler set below is treated alike.
  plume::RenderDescriptorRange tex_range = tex.descriptorRanges[0];
  plume::RenderDescriptorSetDesc tex_set = tex;
  tex_set.descriptorRanges = &tex_range;
  const plume::RenderDescriptorSetDesc smp = SamplerSetDesc(s);
  plume::RenderDescriptorRange smp_range = smp.descriptorRanges[0];
  plume::RenderDescriptorSetDesc smp_set = smp;
  smp_set.descriptorRanges = &smp_range;
  // The position in the array is the set number the shaders use, so the order is fixed.
  const plume::RenderDescriptorSetDesc sets[8] = {tex_set, tex_set, tex_set, smp_set, tex_set, ubo_set, ubo_set, ubo_set};
  const plume::RenderDeviceCapabilities& caps = s.device->getCapabilities();
  plume::RenderPushConstantRange push;
  push.size = 24;
  push.stageFlags = plume::RenderShaderStageFlag::VERTEX | plume::RenderShaderStageFlag::GEOMETRY | plume::RenderShaderStageFlag::PIXEL;
  // The tessellation stages see the push constants only where they do the rectangle and point
  // expansion in place of the geometry shader.
  if (caps.tessellation && !GeometryExpansionFits(caps)) {
    push.stageFlags |= plume::RenderShaderStageFlag::TESSELLATION_CONTROL | plume::RenderShaderStageFlag::TESSELLATION_EVALUATION;
  }
  plume::RenderPipelineLayoutDesc desc;
  desc.pushConstantRanges = &push;
  desc.pushConstantRangesCount = 1;
  desc.descriptorSetDescs = sets;
  desc.descriptorSetDescsCount = 8;
  // `desc` holds a pointer to `push`, so clearing the flag here still takes effect at the create
  // call below.
  if (!caps.geometryShader) push.stageFlags &= ~plume::RenderShaderStageFlag::GEOMETRY;
  s.draw_layout = s.device->createPipelineLayout(desc);
  if (!s.draw_layout) {
    REX_ERROR(rex::LogGpu(), "Draw pipeline layout creation failed");
    return false;
  }
  return true;
}

// Tells whether a source of zeros leaves the target unchanged under the key's blending. 1 means
// that source alpha 0 is enough, 2 that the source colour has to be zero as well, 0 that neither
// is known to hold. Build hands a nonzero answer to the shaders as a constant.
uint32_t BlendSkipMode(const PipelineKey& key) {
  if (key.ps() == nullptr || key.target_count != 1 || key.alpha_to_coverage != 0) return 0;
  // Bit 0 is stencil and bit 2 depth write: such a pixel can matter even when its colour changes
  // nothing.
  if (key.depth_format != 0 && (key.depth_control & 5) != 0) return 0;
  switch (static_cast<RenderFormat>(key.color_formats[0])) {
    case RenderFormat::R16G16B16A16_UNORM:
    case RenderFormat::R8G8B8A8_UNORM:
    case RenderFormat::B8G8R8A8_UNORM:
    case RenderFormat::R16G16_UNORM:
    case RenderFormat::R8G8_UNORM:
    case RenderFormat::R16_UNORM:
    case RenderFormat::R8_UNORM:
      break;
    default:
      return 0;
  }
  const uint32_t mask = key.write_mask & 0xF;
  const plume::RenderBlendDesc b = BlendDesc(key.blend_controls[0], mask);
  if (!b.blendEnabled || mask == 0) return 0;
  // At source alpha 0 both factors are 1, so the target's value passes through whole.
  auto dest_keeps = [](RenderBlend f) { return f == RenderBlend::ONE || f == RenderBlend::INV_SRC_ALPHA; };
  if (mask & 8) {
    if (b.blendOpAlpha != plume::RenderBlendOperation::ADD || !dest_keeps(b.dstBlendAlpha)) return 0;
  }
  // Only alpha is written, and the test above has shown that it is kept.
  if ((mask & 7) == 0) return 1;
  if (b.blendOp != plume::RenderBlendOperation::ADD) return 0;
  const bool src_fades = b.srcBlend == RenderBlend::ZERO || b.srcBlend == RenderBlend::SRC_ALPHA ||
                         b.srcBlend == RenderBlend::SRC_ALPHA_SAT;
  // Source alpha with inverse source alpha ends here: at alpha 0 the sum is source * 0 + target *
  // 1. With factor one for the source, the colour still adds at alpha 0, so that pair goes on to
  // the switch and gives 2.
  if (src_fades && dest_keeps(b.dstBlend)) return 1;
  switch (b.dstBlend) {
    case RenderBlend::ONE:
    case RenderBlend::INV_SRC_COLOR:
    case RenderBlend::INV_SRC_ALPHA:
      return 2;
    default:
      return 0;
  }
}

// A set bit marks an output channel whose value has no effect, four bits per target. One R8G8B8A8
// target with all channels written gives 0xFFF0: nothing trimmed in target 0, everything in the
// three absent ones.
uint32_t OutputTrimMask(const PipelineKey& key) {
  if (key.ps() == nullptr) return 0;
  if (key.target_count == 0) return 0xFFFF;
  uint32_t trim = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t t = 0xF;
    if (i < key.target_count) {
      uint32_t channels = 0xF;
      switch (static_cast<RenderFormat>(key.color_formats[i])) {
        case RenderFormat::R32G32_FLOAT:
        case RenderFormat::R16G16_FLOAT:
        case RenderFormat::R16G16_UNORM:
        case RenderFormat::R8G8_UNORM:
          channels = 3;
          break;
        case RenderFormat::R32_FLOAT:
        case RenderFormat::R16_FLOAT:
        case RenderFormat::R16_UNORM:
        case RenderFormat::R8_UNORM:
          channels = 1;
          break;
        default:
          break;
      }
      const uint32_t mask = key.write_mask >> (4 * i) & 0xF;
      // Keeps the channels that the format has and the mask writes, then inverts. R8G8 with mask
      // 0xF gives 0xC, so blue and alpha can go.
      t = (channels & mask) ^ 0xF;
      const plume::RenderBlendDesc b = BlendDesc(key.blend_controls[i], mask);
      auto alpha_factor = [](RenderBlend f) {
        return f == RenderBlend::SRC_ALPHA || f == RenderBlend::INV_SRC_ALPHA || f == RenderBlend::SRC_ALPHA_SAT;
      };
      // Alpha can steer the colour blend without being stored, so it must survive: the 0xC of a
      // two-channel target becomes 4.
      if (b.blendEnabled && (mask & 7) != 0 && (alpha_factor(b.srcBlend) || alpha_factor(b.dstBlend))) t &= ~8u;
      // Coverage is taken from the alpha of target 0, even if that alpha is not written.
      if (i == 0 && key.alpha_to_coverage != 0) t &= ~8u;
    }
    trim |= t << (4 * i);
  }
  return trim;
}

uint64_t PipelineLookupsLocked() { return g_lib.lookups; }

MemoryCounts4 PipelineCountsLocked() {
  const PrebuildCounts p = PrebuildCountsLocked();
  MemoryCounts4 c;
  c.a = g_lib.pipelines;
  c.b = p.holding;
  c.c = p.waiting;
  c.d = p.all;
  return c;
}

// The last key and the memo are dropped together with the map they point into. Pipelines handed
// out earlier are destroyed here, so no caller may still hold one.
void ResetPipelinesForTesting() {
  g_lib.last = nullptr;
  g_lib.last_key = PipelineKey{};
  g_lib.memo.reset();
  g_lib.map.clear();
  g_lib.lookups = 0;
  g_lib.pipelines = 0;
  g_lib.failures = 0;
}

}  // namespace norvi::gpu
