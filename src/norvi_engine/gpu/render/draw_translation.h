// The draw-translation and guest services the renderer foundation and the hooks call.
//
// Defined by the target draw_translation_placeholder until the draw
// translation and the title interface's guest services land; the comments
// below say what the placeholders do. Every operation whose name ends in
// Locked needs the renderer state mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/d3d/draw_call.h"

namespace norvi::gpu {

struct VideoState;
struct PresentImage;

// Draw translation.
bool BuildDrawLayout(VideoState& state);
void StartPipelinePrebuild();
void StopPipelinePrebuild();
namespace detail {
void FinishRecordingLocked(VideoState& state);
void CompleteMemExportsLocked(uint32_t slot);
void ReleaseCacheCopiesLocked(uint32_t slot);
}  // namespace detail
bool FrontBufferWrittenLocked(uint32_t guest_address);
PresentImage FrontBufferImageLocked(uint32_t guest_address);
void FlushVertexFillsLocked();
void FlushTextureFillsLocked();
uint64_t NextChainSeq();
// The predication (2 bits per tile) the draws of a replay are made under;
// answers the one in force before. All ones outside replays.
uint32_t SetReplayPredicationLocked(uint32_t predication);
uint32_t ReplayPredicationLocked();

struct MemoryCounts4 {
  uint64_t a = 0, b = 0, c = 0, d = 0;
};
void SurfaceMemoryLocked(uint64_t& count, uint64_t& bytes);
MemoryCounts4 TextureMemoryLocked();      // textures, bytes, resolve targets, their bytes
MemoryCounts4 StreamCacheMemoryLocked();  // pool bytes, used bytes, streams, index ranges
MemoryCounts4 PipelineCountsLocked();     // built, prebuilt unused, waiting, listed
uint64_t ShaderCacheHostBytes();
uint32_t ResolutionScale();
namespace RenderScale {
inline constexpr uint32_t kNumerators[] = {1, 3, 2, 5, 3};
inline constexpr uint32_t kDenominators[] = {1, 2, 1, 2, 1};
}  // namespace RenderScale

// Host objects per guest address, texture notes, tiling and per-frame
// upkeep. The texture, surface and stream caches and the pipeline list are
// not built yet: these keep what the hooks hand over and count frames, so
// the hooks' paths end here and the caches can take them over.
//
// Release of the host surface / host texture made for a guest address. No
// host surfaces or textures are made yet, so there is nothing to release.
void ReleaseHostSurfaceLocked(uint32_t guest_address);
void ReleaseHostTextureLocked(uint32_t guest_address);
// Any thread, also with address 0 (every unlock notes). Takes the
// texture-note mutex, which is never held while another lock is taken.
void NoteTextureUnlocked(uint32_t guest_address);
// The notes taken since the last texture frame, in order (takes the
// texture-note mutex).
std::vector<uint32_t> PendingTextureNotes();
// Frame counter and upkeep: takes the pending notes. Their host copies
// would be refreshed here; none exist yet, so the notes are only kept as
// the last frame's list. (The periodic GPU memory check has no textures to
// look at yet either.)
void AdvanceTextureFrameLocked();
uint64_t TextureFrameLocked();
// The notes the latest texture frame took (valid until the next frame).
const std::vector<uint32_t>& DrainedTextureNotesLocked();
// Stream cache frame counter (no streams are cached yet).
void AdvanceStreamCacheFrameLocked();
uint64_t StreamCacheFrameLocked();
// Latches the render scale the next frames use, and the graphics options
// with it. There is no scale setting yet: the latched scale is 0, the
// game's own (read by ResolutionScale).
void LatchResolutionScaleLocked();
// Once a frame, after the present: the pipeline list's fsync, at most once
// a second while new records were written.
void SyncPipelineListLocked();
// Predicated tiling: the tile rectangles (a copy; none for null) and the
// extent. A change of the extent advances the framebuffer epoch (starts at
// 1), which memos of framebuffers compare.
struct TilingExtent {
  uint32_t width = 0, height = 0;
};
void SetTilesLocked(const ClearRect* rects, uint32_t count);
void SetTilingExtentLocked(uint32_t width, uint32_t height);
const std::vector<ClearRect>& TilesLocked();
TilingExtent TilingExtentLocked();
uint64_t FramebufferEpochLocked();


}  // namespace norvi::gpu
