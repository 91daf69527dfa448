// Deferred texture fills: level conversions queued by uploads and run
// together before the GPU reads them (FlushTextureFillsLocked, before every
// submission and kick).
//
// Render thread, renderer state mutex held. Destinations are upload-ring
// ranges of the open frame, valid until that ring is rewound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/render/format_tables.h"
#include "gpu/render/texture_level_layout.h"
#include "gpu/render/texture_read.h"

namespace norvi::gpu {

// A level (one layer) to read from guest memory at the flush.
struct PendingFill {
  TextureFormatInfo info;
  TextureFetch fetch;
  LevelSource source;
  uint32_t blocks_across = 0, block_rows = 0, depth = 0;
  uint8_t* destination = nullptr;
  uint32_t row_pitch = 0, slice_pitch = 0;
};

void QueueTextureFillLocked(const PendingFill& fill);
size_t PendingTextureFillsLocked();
// Forgets the queued fills unread (device teardown: their ring goes).
void DropTextureFillsLocked();

}  // namespace norvi::gpu
