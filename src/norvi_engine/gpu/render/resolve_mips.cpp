// Extra mip levels of resolve destinations made above 1:1 render scale: scratch targets, the mip pipelines per format, and the levels drawn and copied after a resolve.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "gpu/backend/bindless.h"
#include "gpu/backend/builtin_shaders.h"
#include "gpu/backend/gpu_profile.h"
#include "gpu/backend/render_interface.h"
#include "gpu/backend/video_state.h"
#include "gpu/render/draw_targets.h"
#include "gpu/render/resolves.h"
#include "rex/logging.h"

namespace norvi::gpu {

namespace {

using plume::RenderFormat;
using plume::RenderTextureLayout;

// Draws the extra levels of a resolve destination from its level 0 into scratch targets, then
// copies them back. UpdateResolveMipsLocked drives this: it gets a pipeline for the texture's
// format and a scratch target per level size, finishes its draws while the texture is readable,
// and only then moves the texture to a copy layout for the copies. Pipelines, scratch targets and
// failed formats are cached in one shared Unit until DropResolveMipObjectsLocked empties it. A
// scratch target's recorded layout carries over between calls, so a barrier on it must update that
// record.
struct Unit {
  std::unordered_map<uint64_t, std::unique_ptr<ScratchTarget>> scratch;
  std::unordered_map<uint32_t, std::unique_ptr<plume::RenderPipeline>> pipelines;
  std::unordered_map<uint32_t, bool> failed;
};

// Kept to the end of the process; the objects go at the device's teardown.
Unit& U() {
  static Unit* unit = new Unit;
  return *unit;
}

// Returns the cached pipeline for a format, creating it on first use. A failure is remembered, so
// that format gets null at once, without another attempt or log line, until the flags are cleared.
plume::RenderPipeline* MipPipelineLocked(VideoState& s, uint32_t format) {
  Unit& u = U();
  if (auto it = u.pipelines.find(format); it != u.pipelines.end()) return it->second.get();
  if (u.failed[format]) return nullptr;
  const TableSpec spec = TableSpecConstants(s);
  plume::RenderGraphicsPipelineDesc d;
  d.pipelineLayout = s.utility_layout.get();
  d.vertexShader = s.present_vs.get();
  d.pixelShader = s.texture_mip_ps.get();
  d.primitiveTopology = plume::RenderPrimitiveTopology::TRIANGLE_LIST;
  // With culling off, the winding of the three-vertex draw does not matter.
  d.cullMode = plume::RenderCullMode::NONE;
  d.specConstants = spec.constants;
  d.specConstantsCount = 2;
  d.renderTargetCount = 1;
  d.renderTargetFormat[0] = static_cast<RenderFormat>(format);
  std::unique_ptr<plume::RenderPipeline> p = s.device ? s.device->createGraphicsPipeline(d) : nullptr;
  if (!p || !GraphicsPipelineCreated(p.get())) {
    u.failed[format] = true;
    REX_ERROR(rex::LogGpu(), "Texture mip pipeline creation failed (format {})", format);
    return nullptr;
  }
  p->setName("norvi texture mip");
  return (u.pipelines[format] = std::move(p)).get();
}

}  // namespace

// Targets are shared by format and size, so their contents last only until the next user of the
// same key draws. On failure nothing is cached and the next call tries again.
ScratchTarget* GetScratchTarget(RenderFormat format, uint32_t width, uint32_t height) {
  Unit& u = U();
  // Height takes bits 0 to 19, width bits 20 to 39 and the format the bits above; a side of
  // 1048576 or more would spill into its neighbour and mix up keys.
  const uint64_t key = uint64_t{static_cast<uint32_t>(format)} << 40 | uint64_t{width} << 20 | height;
  if (auto it = u.scratch.find(key); it != u.scratch.end()) return it->second.get();
  VideoState& s = State();
  auto t = std::make_unique<ScratchTarget>();
  t->texture = s.device ? s.device->createTexture(plume::RenderTextureDesc::Texture2D(width, height, 1, format, plume::RenderTextureFlag::RENDER_TARGET))
                        : nullptr;
  if (!TextureMade(s.device.get(), t->texture.get())) {
    ReportDeviceLost(s.device.get());
    return nullptr;
  }
  t->texture->setName("norvi scratch target");
  const plume::RenderTexture* target = t->texture.get();
  plume::RenderFramebufferDesc fd;
  fd.colorAttachments = &target;
  fd.colorAttachmentsCount = 1;
  t->framebuffer = s.device->createFramebuffer(fd);
  if (!t->framebuffer) {
    Video::RetireLocked(std::move(t->texture));
    return nullptr;
  }
  t->width = width;
  t->height = height;
  // The layout is recorded only together with its barrier, so a later user can tell from it
  // whether a transition is still due.
  if (plume::RenderCommandList* list = Video::CommandListLocked()) {
    list->barriers(plume::RenderBarrierStage::GRAPHICS, {t->texture.get(), RenderTextureLayout::COLOR_WRITE});
    t->layout = static_cast<uint32_t>(RenderTextureLayout::COLOR_WRITE);
    list->discardTexture(t->texture.get());
  }
  return (u.scratch[key] = std::move(t)).get();
}

// rect is in scaled texels of level 0, which must already hold its new contents. The returns
// before the draws leave the extra levels as they were.
void UpdateResolveMipsLocked(HostTexture* t, const plume::RenderRect& rect) {
  VideoState& s = State();
  plume::RenderCommandList* list = Video::CommandListLocked();
  if (t == nullptr || t->extra_mips == 0 || !t->texture || !s.texture_mip_ps || list == nullptr) return;
  plume::RenderPipeline* pipeline = MipPipelineLocked(s, t->host_format);
  if (pipeline == nullptr) return;
  const RenderFormat format = static_cast<RenderFormat>(t->host_format);
  if (!t->level0_view) {
    // Level 0 as it is stored: the main view's mapping would be applied
    // twice, once here and once where the levels are sampled.
    t->level0_view = t->texture->createTextureView(plume::RenderTextureViewDesc::Texture2D(format, 1));
    if (!t->level0_view) return;
  }
  // Level 0 is read through a table of these draws' own: entries of the
  // shared table may be in copy layouts while they run.
  std::unique_ptr<plume::RenderDescriptorSet> set = s.device->createDescriptorSet(TextureSetDesc(s));
  if (!set) return;
  // FillTable starts at entry 1, so entry 0 is left for the level 0 view written next.
  if (!s.device->getCapabilities().descriptorIndexing) FillTable(s, set.get(), s.null_texture.get(), s.null_texture_view.get());
  set->setTexture(0, t->texture.get(), RenderTextureLayout::SHADER_READ, t->level0_view.get());
  static const uint32_t label = gpu_profile::Label("resolve host mip levels");
  gpu_profile::Mark(s, label);
  TransitionTextureLocked(t, RenderTextureLayout::SHADER_READ);
  // The region widened to whole texels of the smallest level.
  const int32_t align = 1 << t->extra_mips;
  const int32_t wide[4] = {rect.left & ~(align - 1), rect.top & ~(align - 1), (rect.right + align - 1) & ~(align - 1),
                           (rect.bottom + align - 1) & ~(align - 1)};
  // A drawn level waiting for its copy. Copies wait until the draws are done, because they need
  // the texture out of the layout the draws read it in.
  struct Drawn {
    ScratchTarget* target;
    plume::RenderRect region;
    uint32_t level;
  };
  std::vector<Drawn> drawn;
  for (uint32_t i = 1; i <= std::min(t->extra_mips, 3u); ++i) {
    const int32_t lw = static_cast<int32_t>(std::max(t->scaled_width >> i, 1u)), lh = static_cast<int32_t>(std::max(t->scaled_height >> i, 1u));
    const int32_t step = (1 << i) - 1;
    // The widened region can pass the level's edge, so it is cut to lw and lh. With a scaled width
    // of 1282 and two extra levels, a right edge of 1282 widens to 1284, which is 321 at level 2,
    // and is cut to 320.
    const plume::RenderRect region{std::min(wide[0] >> i, lw), std::min(wide[1] >> i, lh), std::min((wide[2] + step) >> i, lw),
                                   std::min((wide[3] + step) >> i, lh)};
    if (region.right <= region.left || region.bottom <= region.top) break;
    ScratchTarget* target = GetScratchTarget(format, static_cast<uint32_t>(lw), static_cast<uint32_t>(lh));
    // Stopping here still lets the levels already drawn be copied below.
    if (target == nullptr) break;
    // A target used by an earlier call was left in COPY_SOURCE by its copy.
    if (target->layout != static_cast<uint32_t>(RenderTextureLayout::COLOR_WRITE)) {
      list->barriers(plume::RenderBarrierStage::GRAPHICS, {target->texture.get(), RenderTextureLayout::COLOR_WRITE});
      target->layout = static_cast<uint32_t>(RenderTextureLayout::COLOR_WRITE);
    }
    list->setFramebuffer(target->framebuffer.get());
    // The viewport spans the whole level so that texels map to level 0 as in a full draw; the
    // scissor alone limits what is written.
    list->setViewports({0.0f, 0.0f, static_cast<float>(lw), static_cast<float>(lh), 0.0f, 1.0f});
    list->setScissors(region);
    list->setGraphicsPipelineLayout(s.utility_layout.get());
    list->setPipeline(pipeline);
    list->setGraphicsDescriptorSet(set.get(), 0);
    list->setGraphicsDescriptorSet(s.sampler_set.get(), 1);
    list->setGraphicsDescriptorSet(set.get(), 2);
    // Each level is a 2^i box of level 0: one rounding, not one per level.
    const UtilityPush push{{1.0f, 1.0f}, {0.0f, 0.0f}, 0, 0, static_cast<float>(1 << i), 0.0f};
    list->setGraphicsPushConstants(0, &push, 0, sizeof(push));
    list->drawInstanced(3, 1, 0, 0);
    drawn.push_back({target, region, i});
  }
  list->setFramebuffer(nullptr);
  // The recorded draws still refer to this table, so it must outlive the function.
  Video::RetireLocked(std::move(set));
  g_bound.framebuffer = nullptr;
  g_bound.pipeline = nullptr;
  g_bound.layout_bound = false;
  if (drawn.empty()) return;
  TransitionTextureLocked(t, RenderTextureLayout::COPY_DEST);
  const uint32_t mips = t->levels + t->extra_mips;
  for (const Drawn& d : drawn) {
    list->barriers(plume::RenderBarrierStage::COPY, {d.target->texture.get(), RenderTextureLayout::COPY_SOURCE});
    d.target->layout = static_cast<uint32_t>(RenderTextureLayout::COPY_SOURCE);
    // A scratch target has the full size of its level, so the same region serves as source box and
    // destination offset.
    const plume::RenderBox box{d.region.left, d.region.top, 0, d.region.right, d.region.bottom, 1};
    list->copyTextureRegion(plume::RenderTextureCopyLocation::Subresource(t->texture.get(), d.level % mips),
                            plume::RenderTextureCopyLocation::Subresource(d.target->texture.get(), 0), static_cast<uint32_t>(d.region.left),
                            static_cast<uint32_t>(d.region.top), 0, &box);
  }
  TransitionTextureLocked(t, RenderTextureLayout::SHADER_READ);
}

// Objects are destroyed here directly, not through RetireLocked, so the device must be done with
// them. Clearing the failure flags lets each format be tried again.
void DropResolveMipObjectsLocked() {
  Unit& u = U();
  u.scratch.clear();
  u.pipelines.clear();
  u.failed.clear();
}

}  // namespace norvi::gpu
