// The pipeline list's frame sync reported to the draw observer, for tests
// that check where the render thread reaches the frame upkeep. Linked as an
// object, so the renderer's own sync unit is never pulled in beside it.
#include "draw_observer.h"
#include "gpu/render/draw_translation.h"

namespace norvi::gpu {

void SyncPipelineListLocked() { ObserveServiceForTesting(ServiceCall::kSyncPipelineList, 0); }

}  // namespace norvi::gpu
