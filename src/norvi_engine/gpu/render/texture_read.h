// Reading one texture level from guest physical memory into host texels:
// untile (or walk linear rows), apply the fetch constant's endian swap,
// then copy, decode or convert each block row into the destination.
//
// The source is a span of guest physical memory that ends where physical
// memory ends: bytes past its end read as zero, so a texture running off
// the end of memory never reads another view. Any thread; the caller owns
// the destination.
#pragma once

#include <cstdint>

#include "gpu/guest/guest_memory.h"
#include "gpu/render/format_tables.h"
#include "gpu/render/texture_level_layout.h"

namespace norvi::gpu {

// Where a level (one layer of it) starts and how its blocks are laid out.
struct LevelSource {
  guest::GuestSpan source;   // from the level's first byte to the end of physical memory
  uint32_t pitch = 0;        // blocks per row of the stored surface
  uint32_t rows = 0;         // block rows per slice of the stored surface
  uint32_t x = 0, y = 0;     // blocks: the level's place inside a packed tail
  uint32_t z = 0;            // slices
};

// The source of `layer` (of `layers`) of `level`: the layout's page,
// offset and slice size, its pitch and rows in blocks and its tail offsets.
LevelSource LevelSourceFor(const guest::GuestMemory& memory, const TextureFetch& fetch, uint32_t level,
                           uint32_t layer, uint32_t layers);

// Reads `blocks_across` x `block_rows` blocks of `depth` slices. Block row r
// of slice s goes to destination + slice_pitch * s + row_pitch * r; the
// destination must hold depth x slice_pitch bytes, and row_pitch at least
// blocks_across x info.host_bytes.
void ReadLevel(const TextureFormatInfo& info, const TextureFetch& fetch, const LevelSource& level,
               uint32_t blocks_across, uint32_t block_rows, uint32_t depth, uint8_t* destination,
               uint32_t row_pitch, uint32_t slice_pitch);

}  // namespace norvi::gpu
