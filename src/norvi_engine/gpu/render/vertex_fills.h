// Deferred vertex work: stream conversions and plain copies queued by the
// draws of a batch and performed together before the GPU reads them (every
// submit and kick flush), so a stream drawn several times is converted
// once; the flush also feeds the stream cache its sightings.
//
// Render thread, renderer state mutex held. Destinations are upload-ring
// ranges of the open frame, valid until that ring is rewound.
#pragma once

#include <cstdint>

#include "gpu/d3d/host_vertex_layout.h"
#include "gpu/render/stream_cache.h"

namespace norvi::gpu {

struct PendingStreamFill {
  HostVertexStream stream;
  const uint8_t* source = nullptr;
  uint32_t stride = 0;  // guest bytes per vertex
  uint32_t count = 0;
  uint32_t endian = 0;
  uint8_t* destination = nullptr;
  StreamKey key;
  bool may_copy = false;  // its cache entry was not volatile when queued
};

struct PendingCopy {
  const uint8_t* source = nullptr;
  uint8_t* destination = nullptr;
  uint64_t length = 0;
};

void QueueStreamFillLocked(PendingStreamFill fill);
void QueueCopyLocked(const PendingCopy& copy);
// Advances with every flush: memos of this flush's conversions compare it.
uint64_t FlushSerialLocked();
uint64_t FetchCopySerialLocked();

// Performs the queued conversions and copies; conversions of streams seen
// unchanged at three flushes become copies in `cache`. The renderer's
// FlushVertexFillsLocked runs it over the renderer's cache.
void FlushVertexFills(StreamCache& cache);

}  // namespace norvi::gpu
