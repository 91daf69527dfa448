// Placeholders of the draw-translation and guest services the renderer foundation and the hooks call.
//
// A target of its own that the program links until the draw translation
// replaces it; each does what its callers rely on and no more. Nothing here
// is weak: a second definition of any of these names fails the link.
#include "gpu/render/draw_translation.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "draw_observer.h"
#include "gpu/render/graphics_options.h"
#include "gpu/backend/video_state.h"
#include "gpu/draw_types.h"
#include "rex/cvar.h"
#include "rex/logging.h"
#include "shader_cache.h"
#include "shader_library.h"


namespace norvi::gpu {


namespace {
std::atomic<uint64_t> g_chain_seq{0};
DrawObserver g_observer;

// Index 0 of RenderScale: the game's own resolution.
constexpr uint32_t kNativeScale = 0;
std::atomic<uint32_t> g_latched_scale{kNativeScale};

// Guest threads append, the texture frame takes the list.
std::mutex g_note_mutex;
std::vector<uint32_t> g_texture_notes;

// Owned by the render thread, under the renderer state mutex.
struct RenderSide {
  uint64_t texture_frame = 0;
  uint64_t stream_frame = 0;
  std::vector<uint32_t> drained_notes;
  std::vector<ClearRect> tiles;
  TilingExtent extent;
  uint64_t framebuffer_epoch = 1;
  uint32_t replay_predication = 0xFFFFFFFFu;
};
RenderSide g_render_side;
}  // namespace

void SetDrawObserverForTesting(DrawObserver observer) { g_observer = std::move(observer); }

void ObserveServiceForTesting(ServiceCall call, uint32_t guest_address) {
  if (g_observer.service) g_observer.service(call, guest_address);
}

namespace {
void Observe(ServiceCall call, uint32_t guest_address = 0) { ObserveServiceForTesting(call, guest_address); }
}  // namespace

namespace detail {
void FinishRecordingLocked(VideoState&) {}
void CompleteMemExportsLocked(uint32_t) {}
void ReleaseCacheCopiesLocked(uint32_t) {}
}  // namespace detail

bool FrontBufferWrittenLocked(uint32_t) { return false; }
PresentImage FrontBufferImageLocked(uint32_t guest_address) {
  Observe(ServiceCall::kFrontBufferImage, guest_address);
  return PresentImage{};
}
void FlushVertexFillsLocked() { Observe(ServiceCall::kFlushVertexFills); }
void FlushTextureFillsLocked() {}
uint64_t NextChainSeq() { return g_chain_seq.fetch_add(1, std::memory_order_relaxed) + 1; }
uint32_t SetReplayPredicationLocked(uint32_t predication) {
  const uint32_t previous = g_render_side.replay_predication;
  g_render_side.replay_predication = predication;
  return previous;
}
uint32_t ReplayPredicationLocked() { return g_render_side.replay_predication; }

void SurfaceMemoryLocked(uint64_t& count, uint64_t& bytes) { count = bytes = 0; }
MemoryCounts4 TextureMemoryLocked() { return {}; }
MemoryCounts4 StreamCacheMemoryLocked() { return {}; }
uint32_t ResolutionScale() { return g_latched_scale.load(std::memory_order_acquire); }

void ReleaseHostSurfaceLocked(uint32_t guest_address) { Observe(ServiceCall::kReleaseHostSurface, guest_address); }
void ReleaseHostTextureLocked(uint32_t guest_address) { Observe(ServiceCall::kReleaseHostTexture, guest_address); }

void NoteTextureUnlocked(uint32_t guest_address) {
  std::lock_guard<std::mutex> lock(g_note_mutex);
  g_texture_notes.push_back(guest_address);
}

std::vector<uint32_t> PendingTextureNotes() {
  std::lock_guard<std::mutex> lock(g_note_mutex);
  return g_texture_notes;
}

void AdvanceTextureFrameLocked() {
  Observe(ServiceCall::kTextureFrame);
  ++g_render_side.texture_frame;
  // The list is swapped out, not copied: a title unlocks hundreds of times
  // a frame and the guest threads must not wait on the render thread.
  g_render_side.drained_notes.clear();
  std::lock_guard<std::mutex> lock(g_note_mutex);
  g_render_side.drained_notes.swap(g_texture_notes);
}
uint64_t TextureFrameLocked() { return g_render_side.texture_frame; }
const std::vector<uint32_t>& DrainedTextureNotesLocked() { return g_render_side.drained_notes; }

void AdvanceStreamCacheFrameLocked() {
  Observe(ServiceCall::kStreamCacheFrame);
  ++g_render_side.stream_frame;
}
uint64_t StreamCacheFrameLocked() { return g_render_side.stream_frame; }

void LatchResolutionScaleLocked() {
  Observe(ServiceCall::kLatchResolutionScale);
  g_latched_scale.store(kNativeScale, std::memory_order_release);
  // The picture options change with every latch of the scale.
  LatchGraphicsOptionsLocked();
}

void SetTilesLocked(const ClearRect* rects, uint32_t count) {
  if (rects == nullptr) count = 0;
  g_render_side.tiles.assign(rects, rects + count);
}

void SetTilingExtentLocked(uint32_t width, uint32_t height) {
  TilingExtent& e = g_render_side.extent;
  if (e.width != width || e.height != height) ++g_render_side.framebuffer_epoch;
  e = {width, height};
}
const std::vector<ClearRect>& TilesLocked() { return g_render_side.tiles; }
TilingExtent TilingExtentLocked() { return g_render_side.extent; }
uint64_t FramebufferEpochLocked() { return g_render_side.framebuffer_epoch; }


void DrawStateLocked(const uint8_t* image, const DrawCall& call, const ReplayConstants* constants) {
  if (g_observer.draw) g_observer.draw(image, call, constants);
}
void ClearStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, const float* colour, float depth,
                                  uint32_t stencil) {
  if (g_observer.clear) g_observer.clear(image, flags, rect, colour, depth, stencil);
}
void ResolveStateLocked(const uint8_t* image, uint32_t flags, const ClearRect* rect, uint32_t dest, const uint8_t* fetch, int32_t x,
                                    int32_t y, uint32_t level, uint32_t slice, const float* colour, float depth, uint32_t stencil) {
  if (g_observer.resolve) g_observer.resolve(image, flags, rect, dest, fetch, x, y, level, slice, colour, depth, stencil);
}

// No declaration cache exists yet.
void ForgetVertexDeclarationLocked(uint32_t) {}

}  // namespace norvi::gpu
