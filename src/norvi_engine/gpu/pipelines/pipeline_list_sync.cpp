// The present task's once-a-frame sync of the pipeline list, in a unit of
// its own: tests that watch the frame upkeep link an observing double of
// it instead (tests/support).
#include "gpu/render/draw_translation.h"
#include "pipeline_prebuild.h"

namespace norvi::gpu {

void SyncPipelineListLocked() { PipelineListLocked().Sync(); }

}  // namespace norvi::gpu
