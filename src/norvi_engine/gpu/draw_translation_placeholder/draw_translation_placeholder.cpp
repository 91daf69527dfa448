// Placeholders of the draw-translation and guest services the renderer foundation and the hooks call.
//
// A target of its own that the program links until the draw translation
// replaces it; each does what its callers rely on and no more. Nothing here
// is weak: a second definition of any of these names fails the link.
#include "gpu/render/draw_translation.h"

#include <atomic>
#include <utility>

#include "draw_observer.h"
#include "gpu/render/graphics_options.h"
#include "gpu/backend/bindless.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "shader_cache.h"
#include "shader_library.h"


namespace norvi::gpu {


namespace {
DrawObserver g_observer;

// Owned by the render thread, under the renderer state mutex.
struct RenderSide {
};
RenderSide g_render_side;
}  // namespace

void SetDrawObserverForTesting(DrawObserver observer) { g_observer = std::move(observer); }
const DrawObserver& DrawObserverForTesting() { return g_observer; }

namespace {
void Observe(ServiceCall call, uint32_t guest_address = 0) {
  if (g_observer.service) g_observer.service(call, guest_address);
}
}  // namespace

bool BuildDrawLayout(VideoState& s) {
  // Sets 0, 1, 2 and 4: the texture table; set 3: the sampler table; sets 5
  // to 7: one dynamic uniform buffer each.
  plume::RenderDescriptorRange ubo{plume::RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER, 1, 0, nullptr};
  plume::RenderDescriptorSetDesc ubo_set;
  ubo_set.descriptorRanges = &ubo;
  ubo_set.descriptorRangesCount = 1;
  const plume::RenderDescriptorSetDesc tex = TextureSetDesc(s);
  plume::RenderDescriptorRange tex_range = tex.descriptorRanges[0];
  plume::RenderDescriptorSetDesc tex_set = tex;
  tex_set.descriptorRanges = &tex_range;
  const plume::RenderDescriptorSetDesc smp = SamplerSetDesc(s);
  plume::RenderDescriptorRange smp_range = smp.descriptorRanges[0];
  plume::RenderDescriptorSetDesc smp_set = smp;
  smp_set.descriptorRanges = &smp_range;
  const plume::RenderDescriptorSetDesc sets[8] = {tex_set, tex_set, tex_set, smp_set, tex_set, ubo_set, ubo_set, ubo_set};
  const plume::RenderDeviceCapabilities& caps = s.device->getCapabilities();
  plume::RenderPushConstantRange push;
  push.size = 24;
  push.stageFlags = plume::RenderShaderStageFlag::VERTEX | plume::RenderShaderStageFlag::GEOMETRY | plume::RenderShaderStageFlag::PIXEL;
  if (caps.tessellation && !caps.geometryShader) {
    push.stageFlags |= plume::RenderShaderStageFlag::TESSELLATION_CONTROL | plume::RenderShaderStageFlag::TESSELLATION_EVALUATION;
  }
  if (!caps.geometryShader) push.stageFlags &= ~plume::RenderShaderStageFlag::GEOMETRY;
  plume::RenderPipelineLayoutDesc desc;
  desc.pushConstantRanges = &push;
  desc.pushConstantRangesCount = 1;
  desc.descriptorSetDescs = sets;
  desc.descriptorSetDescsCount = 8;
  if (caps.maxBoundDescriptorSets < 8) {
    // A device that binds fewer sets gets the leading ones; pipelines that
    // need the rest fail at their creation and their draws are left out.
    desc.descriptorSetDescsCount = caps.maxBoundDescriptorSets;
    REX_WARN(rex::LogGpu(), "Draw pipeline layout: the device binds at most {} descriptor sets; sets {} to 7 are left out",
             caps.maxBoundDescriptorSets, caps.maxBoundDescriptorSets);
  }
  s.draw_layout = s.device->createPipelineLayout(desc);
  if (!s.draw_layout) {
    REX_ERROR(rex::LogGpu(), "Draw pipeline layout creation failed");
    return false;
  }
  return true;
}

// No pipeline list is kept yet: nothing to prebuild.
void StartPipelinePrebuild() {}
void StopPipelinePrebuild() {}

namespace detail {
void CompleteMemExportsLocked(uint32_t) {}
}  // namespace detail

void FlushVertexFillsLocked() { Observe(ServiceCall::kFlushVertexFills); }
void FlushTextureFillsLocked() {}

MemoryCounts4 PipelineCountsLocked() { return {}; }
uint64_t ShaderCacheHostBytes() { return 0; }

void SyncPipelineListLocked() { Observe(ServiceCall::kSyncPipelineList); }



void DrawStateLocked(const uint8_t* image, const DrawCall& call, const ReplayConstants* constants) {
  if (g_observer.draw) g_observer.draw(image, call, constants);
}

// No pipeline prebuild and no declaration cache exist yet.
void PipelineShaderLoaded(const ShaderCacheEntry*) {}
void ForgetVertexDeclarationLocked(uint32_t) {}

}  // namespace norvi::gpu
