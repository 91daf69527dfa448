// The draw-translation and guest services the renderer foundation and the hooks call.
//
// Every operation whose name ends in Locked needs the renderer state
// mutex.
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
MemoryCounts4 StreamCacheMemoryLocked();  // pool bytes, used bytes, streams, index ranges
MemoryCounts4 PipelineCountsLocked();     // built, prebuilt unused, waiting, listed
uint64_t ShaderCacheHostBytes();

// Stream and pipeline caches are not built yet: these keep what the hooks
// hand over and count frames, so the hooks' paths end here and the caches
// can take them over.
//
// The stream cache's per-frame upkeep and its frame counter; the drop
// releases every copy and pool buffer before the device goes.
void AdvanceStreamCacheFrameLocked();
uint64_t StreamCacheFrameLocked();
void DropStreamCacheLocked();
// Once a frame, after the present: the pipeline list's fsync, at most once
// a second while new records were written.
void SyncPipelineListLocked();
// Predicated tiling: the tile rectangles (a copy; none for null).
void SetTilesLocked(const ClearRect* rects, uint32_t count);
const std::vector<ClearRect>& TilesLocked();


}  // namespace norvi::gpu
