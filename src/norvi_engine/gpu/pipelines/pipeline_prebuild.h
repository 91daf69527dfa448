// Pipeline prebuild: the jobs read from the pipeline list, the workers that
// build a job's pipeline once the title has created both its shaders, and
// the list writer the pipelines append new keys to.
//
// Threads: one prebuild mutex covers the jobs, queues, the created-entry
// set, the waiting lists and the prebuild shaders. PipelineShaderLoaded
// runs on guest threads and the render thread; the Locked functions and the
// list writer belong to the render thread (renderer state mutex held);
// workers build without either mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline_key.h"
#include "pipeline_list.h"

namespace plume {
class RenderPipeline;
class RenderShader;
}  // namespace plume

namespace norvi::gpu {

// What the workers call; by default the renderer's shader library and
// pipeline build. Tests install their own before starting.
struct PrebuildServices {
  std::unique_ptr<plume::RenderShader> (*make_shader)(const ShaderCacheEntry& entry) = nullptr;
  std::unique_ptr<plume::RenderPipeline> (*build)(const PipelineKey& key, const PipelineInputs& inputs) = nullptr;
  unsigned workers = 0;  // 0: from the processor count
};
void SetPrebuildServicesForTesting(const PrebuildServices& services);

// Hands the jobs to the prebuild (replacing earlier ones); starts the
// workers when jobs arrive and none run.
void QueuePrebuildJobs(std::vector<std::unique_ptr<PrebuildJob>> jobs);

// A draw's claim of the job of `key` (the last one listed with that key):
// a job not started is marked done and built here from `inputs`; a running
// one is waited for; a done one gives up its pipeline. `had_job` is false
// when no job has the key (null is answered then).
std::unique_ptr<plume::RenderPipeline> ClaimPrebuildJob(const PipelineKey& key, uint64_t hash,
                                                        const PipelineInputs& inputs, bool& had_job);

// +1 per finished job (acquire load).
uint64_t PrebuildEpochLocked();

struct PrebuildCounts {
  uint64_t holding = 0;  // jobs holding a pipeline no draw took yet
  uint64_t waiting = 0;  // jobs not started, waiting for their shaders
  uint64_t all = 0;
};
PrebuildCounts PrebuildCountsLocked();

// The list writer (render thread).
PipelineList& PipelineListLocked();

// Tests: after StopPipelinePrebuild, forget the jobs and allow a new start.
void ResetPrebuildForTesting();

}  // namespace norvi::gpu
