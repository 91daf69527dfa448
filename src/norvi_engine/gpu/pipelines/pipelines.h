// Host graphics pipelines by pipeline key: the look-up (last key, the
// optional two-way memo, the key map), the build from a key, the draw
// pipeline layout every draw shares, and the two blend helpers the key
// builder calls.
//
// Threads: GetPipelineLocked and the counters run on the render thread with
// the renderer state mutex; Build is re-entrant (prebuild workers call it
// without the mutex); BuildDrawLayout runs at device creation.
#pragma once

#include <cstdint>
#include <memory>

#include "gpu/render/draw_translation.h"
#include "pipeline_key.h"

namespace plume {
class RenderPipeline;
}

namespace norvi::gpu {

struct VideoState;

// The pipeline of `key` (owned here), or null when building failed (such
// keys are not built again).
plume::RenderPipeline* GetPipelineLocked(const PipelineKey& key, const PipelineInputs& inputs);
// A new pipeline for `key`, or null.
std::unique_ptr<plume::RenderPipeline> Build(const PipelineKey& key, const PipelineInputs& inputs);
// One layout with eight sets: 0, 1, 2 and 4 the texture table, 3 the
// sampler table, 5-7 one dynamic uniform buffer each; 24 bytes of push
// constants.
bool BuildDrawLayout(VideoState& state);

uint32_t BlendSkipMode(const PipelineKey& key);
uint32_t OutputTrimMask(const PipelineKey& key);

uint64_t PipelineLookupsLocked();
// {pipelines in the map, prebuilt unused, waiting for shaders, listed}.
MemoryCounts4 PipelineCountsLocked();

// Tests: drop every pipeline and memo.
void ResetPipelinesForTesting();

}  // namespace norvi::gpu
