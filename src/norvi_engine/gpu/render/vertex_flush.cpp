// The renderer's deferred vertex fills, performed over its stream cache (a unit of its own: test doubles stand in for it).
#include "gpu/render/draw_translation.h"
#include "gpu/render/stream_cache.h"
#include "gpu/render/vertex_fills.h"

namespace norvi::gpu {

void FlushVertexFillsLocked() { FlushVertexFills(StreamCacheLocked()); }

}  // namespace norvi::gpu
