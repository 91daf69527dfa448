// Least forms of the draw-translation and guest services the renderer foundation and the hooks call.
#include "gpu/render/least_services.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "gpu/backend/bindless.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "gpu/render/draw_observer.h"
#include "rex/cvar.h"
#include "rex/logging.h"

REX_FLAG_BOOL(quelm_norvi_callbacks_fast, true, "Quelm/Enhancements", "Skip the guest callback and deferred-draw checks while nothing is pending")

namespace norvi::gpu {

// Every definition below is weak: the draw translation and the title
// interface's guest services replace them as they land.
#define NORVI_LEAST __attribute__((weak))

// Starts at 0 so that a hook can tell a flag still unread from one read as off; HookFastPathsInit
// stores 1 or -1 and does not put 0 back.
NORVI_LEAST std::atomic<int32_t> g_hook_fast_paths{0};

// Reads the flag anew on each call, so a changed setting reaches the hooks after another call and
// not before.
NORVI_LEAST bool HookFastPathsInit() {
  const bool on = quelm_norvi_callbacks_fast();
  g_hook_fast_paths.store(on ? 1 : -1, std::memory_order_release);
  return on;
}

namespace {
// The last number handed out. NextChainSeq adds one to the value it fetched, so the first caller
// gets 1.
std::atomic<uint64_t> g_chain_seq{0};
// Has no lock of its own: setting it must not overlap a draw, clear or resolve, which test the
// callback and then call it.
DrawObserver g_observer;

// Index 0 of RenderScale: the game's own resolution.
constexpr uint32_t kNativeScale = 0;
// An index into the RenderScale tables, not a factor: index 0 stands for 1/1.
std::atomic<uint32_t> g_latched_scale{kNativeScale};

// Guest threads append, the texture frame takes the list.
std::mutex g_note_mutex;
// Kept in order of arrival, duplicates included; guarded by g_note_mutex.
std::vector<uint32_t> g_texture_notes;

// Owned by the render thread, under the renderer state mutex.
struct RenderSide {
  uint64_t texture_frame = 0;
  uint64_t stream_frame = 0;
  std::vector<uint32_t> drained_notes;
  std::vector<ClearRect> tiles;
  TilingExtent extent;
  uint64_t framebuffer_epoch = 1;
};
RenderSide g_render_side;
}  // namespace

void SetDrawObserverForTesting(DrawObserver observer) { g_observer = std::move(observer); }

NORVI_LEAST bool GameShadersBuiltIn() { return false; }

// Creates the one pipeline layout the draws share and leaves it in `draw_layout`. The descriptions
// below point at each other's locals, so the layout has to be created before this function
// returns.
NORVI_LEAST bool BuildDrawLayout(VideoState& s) {
  // Sets 0, 1, 2 and 4: the texture table; set 3: the sampler table; sets 5
  // to 7: one dynamic uniform buffer each.
  plume::RenderDescriptorRange ubo{plume::RenderDescriptorRangeType::DYNAMIC_CONSTANT_BUFFER, 1, 0, nullptr};
  plume::RenderDescriptorSetDesc ubo_set;
  ubo_set.descriptorRanges = &ubo;
  ubo_set.descriptorRangesCount = 1;
  const plume::RenderDescriptorSetDesc tex = TextureSetDesc(s);
  // The copied set keeps its range count but points at this single local range, so the texture
  // description must have exactly one range. The same holds for the sampler set below.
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
  // Tessellation stages are added only where the device tessellates without geometry shaders, and
  // the geometry stage is removed where it is not supported. A device with neither is left with
  // vertex and pixel.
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
    // With a limit of 4, sets 0 to 3 stay and the text names sets 4 to 7, hence the same number
    // twice.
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
NORVI_LEAST void StartPipelinePrebuild() {}
NORVI_LEAST void StopPipelinePrebuild() {}

namespace detail {
NORVI_LEAST void FinishRecordingLocked(VideoState&) {}
// The definition in mem_export.cpp is not weak, so it takes this one's place when both are linked.
NORVI_LEAST void CompleteMemExportsLocked(uint32_t) {}
NORVI_LEAST void ReleaseCacheCopiesLocked(uint32_t) {}
}  // namespace detail

NORVI_LEAST bool FrontBufferWrittenLocked(uint32_t) { return false; }
NORVI_LEAST PresentImage FrontBufferImageLocked(uint32_t) { return PresentImage{}; }
NORVI_LEAST void FlushVertexFillsLocked() {}
NORVI_LEAST void FlushTextureFillsLocked() {}
// Relaxed order is enough for distinct, rising numbers; the call orders no other memory between
// threads.
NORVI_LEAST uint64_t NextChainSeq() { return g_chain_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

NORVI_LEAST void SurfaceMemoryLocked(uint64_t& count, uint64_t& bytes) { count = bytes = 0; }
NORVI_LEAST MemoryCounts4 TextureMemoryLocked() { return {}; }
NORVI_LEAST MemoryCounts4 StreamCacheMemoryLocked() { return {}; }
NORVI_LEAST MemoryCounts4 PipelineCountsLocked() { return {}; }
NORVI_LEAST uint64_t ShaderCacheHostBytes() { return 0; }
// The acquire load pairs with the release store in LatchResolutionScaleLocked and needs no mutex.
NORVI_LEAST uint32_t ResolutionScale() { return g_latched_scale.load(std::memory_order_acquire); }

NORVI_LEAST void ReleaseHostSurfaceLocked(uint32_t) {}
NORVI_LEAST void ReleaseHostTextureLocked(uint32_t) {}

// Takes only the note mutex, so a guest thread does not wait for the renderer state mutex here.
NORVI_LEAST void NoteTextureUnlocked(uint32_t guest_address) {
  std::lock_guard<std::mutex> lock(g_note_mutex);
  g_texture_notes.push_back(guest_address);
}

// Hands out a copy and leaves the notes in place for the next AdvanceTextureFrameLocked.
NORVI_LEAST std::vector<uint32_t> PendingTextureNotes() {
  std::lock_guard<std::mutex> lock(g_note_mutex);
  return g_texture_notes;
}

NORVI_LEAST void AdvanceTextureFrameLocked() {
  ++g_render_side.texture_frame;
  // The list is swapped out, not copied: a title unlocks hundreds of times
  // a frame and the guest threads must not wait on the render thread.
  g_render_side.drained_notes.clear();
  // Held for the swap alone. The list cleared above becomes the one guest threads append to, so
  // its capacity is used again, and notes arriving from here on belong to the next frame.
  std::lock_guard<std::mutex> lock(g_note_mutex);
  g_render_side.drained_notes.swap(g_texture_notes);
}
NORVI_LEAST uint64_t TextureFrameLocked() { return g_render_side.texture_frame; }
// The contents last until the next AdvanceTextureFrameLocked, which clears the list behind the
// reference.
NORVI_LEAST const std::vector<uint32_t>& DrainedTextureNotesLocked() { return g_render_side.drained_notes; }

NORVI_LEAST void AdvanceStreamCacheFrameLocked() { ++g_render_side.stream_frame; }
NORVI_LEAST uint64_t StreamCacheFrameLocked() { return g_render_side.stream_frame; }

// Stores the native index whatever resolution is configured.
NORVI_LEAST void LatchResolutionScaleLocked() { g_latched_scale.store(kNativeScale, std::memory_order_release); }

NORVI_LEAST void SyncPipelineListLocked() {}

NORVI_LEAST void SetTilesLocked(const ClearRect* rects, uint32_t count) {
  // With a null list the count must be zero too, so that assign gets an empty range instead of
  // reading from null.
  if (rects == nullptr) count = 0;
  g_render_side.tiles.assign(rects, rects + count);
}

NORVI_LEAST void SetTilingExtentLocked(uint32_t width, uint32_t height) {
  TilingExtent& e = g_render_side.extent;
  // Only a real change of size raises the epoch: setting the same extent twice in a row raises it
  // once at most, and SetTilesLocked does not touch it.
  if (e.width != width || e.height != height) ++g_render_side.framebuffer_epoch;
  e = {width, height};
}
NORVI_LEAST const std::vector<ClearRect>& TilesLocked() { return g_render_side.tiles; }
NORVI_LEAST TilingExtent TilingExtentLocked() { return g_render_side.extent; }
NORVI_LEAST uint64_t FramebufferEpochLocked() { return g_render_side.framebuffer_epoch; }

NORVI_LEAST void FlushRecordedVertices(uint32_t) {}
NORVI_LEAST void RunReadyCallbacks() {}
NORVI_LEAST CommandBufferUsage CommandBufferMemoryUsage() { return {}; }

// Without an observer the draw has no effect; with one, the pointers are passed straight on.
NORVI_LEAST void DrawStateLocked(const uint8_t* image, const DrawCall& call, const ReplayConstants* constants) {
  if (g_observer.draw) g_observer.draw(image, call, constants);
}
// The unnamed arguments do not reach the observer.
NORVI_LEAST void ClearStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, const float* colour, float, uint32_t) {
  if (g_observer.clear) g_observer.clear(image, flags, rect, colour);
}
NORVI_LEAST void ResolveStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, uint32_t dest, const uint8_t* fetch, int32_t, int32_t, uint32_t,
                        uint32_t, const float*, float, uint32_t) {
  if (g_observer.resolve) g_observer.resolve(image, flags, rect, dest, fetch);
}

}  // namespace norvi::gpu
